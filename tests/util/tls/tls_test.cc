// TLS client set-up and the HTTP/HTTPS sender against local servers, with
// certificates made by the openssl command.
#include "util/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/monitor/log.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "tovu_adapt/aeswithkey/support.h"
#include "tovu_adapt/gcrypto/gcrypto.h"
#include "util/tls/test_https_server.h"
#include "util/tls/test_pki.h"

namespace {

using keytest::TempDir;

// Copies the value while holding the lock, because a concurrent change of the environment may
// invalidate the pointer from getenv. An unset variable and an empty one both give "".
std::string Env() {
  std::lock_guard<std::mutex> g(aeswithkey::CryptoPathMutex());
  const char* v = std::getenv("PAAS_CRYPTO_PATH");
  return v != nullptr ? v : "";
}

// The certificates are made once and shared by the whole suite, so tests must not change files in
// pki_. The crypto engine, the key directory variable and the logger belong to the process; SetUp
// and TearDown reset them so that no test depends on what ran before it.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TempDir();
    made_ = testpki::Make(pki_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here skips the test body, so when openssl fails each test reports this cause
    // instead of a confusing later error. TearDown still runs.
    ASSERT_TRUE(made_) << "openssl could not make the test certificates";
    gcrypto::ResetForTest();
    aeswithkey::Init();
    util::ResetCryptoInstanceForTest();
    keytest::SetCryptoPath("");
  }
  void TearDown() override {
    util::ResetCryptoInstanceForTest();
    keytest::SetCryptoPath("");
    monitor::ResetForTest();
  }
  static std::string P(const std::string& name) { return *pki_ / name; }
  static std::string CA() { return P("ca.pem"); }
  static std::string Cert() { return P("client.pem"); }
  // Encrypted with the key chain in the same directory. The plain text stays next to it as
  // client.key, which the tests compare against.
  static std::string Key() { return P("client.key.enc"); }

  // Starts the logger on a file of its own; returns its path.
  static std::string StartLog(const TempDir& dir) {
    monitor::ResetForTest();
    // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function that
    // returns a value. InitLogger returns an error object, so false means success.
    EXPECT_FALSE(monitor::InitLogger(dir.path(), "test.log", 6, false, {}));
    return dir / "test.log";
  }

  // By default the server demands a client certificate from the test CA. The key is server.key for
  // either certificate name, since server.pem and other-server.pem are issued from the same
  // signing request.
  testsrv::Server::Options ServerOptions(const std::string& cert = "server.pem") {
    testsrv::Server::Options o;
    o.tls = true;
    o.cert_file = P(cert);
    o.key_file = P("server.key");
    o.ca_file = CA();
    o.require_client_cert = true;
    return o;
  }

  static TempDir* pki_;
  static bool made_;
};
TempDir* TLSTest::pki_ = nullptr;
bool TLSTest::made_ = false;

TEST_F(TLSTest, SetupSetsTheKeyDirectoryAndCreatesTheEngineOnce) {
  TempDir logdir;
  std::string log = StartLog(logdir);
  ASSERT_FALSE(util::SetupTLSClientEnv(CA(), Cert(), Key()));
  EXPECT_EQ(Env(), pki_->path());
  EXPECT_NE(keytest::ReadFile(log).find("set PAAS_CRYPTO_PATH env:" + pki_->path() + ", err:<nil>"), std::string::npos)
      << keytest::ReadFile(log);
  // The decrypted file must equal the plain client.key, which shows that the engine was built from
  // the key chain in the directory of the three files.
  EXPECT_EQ(util::DecryptData(keytest::ReadFile(Key())).value(), keytest::ReadFile(P("client.key")));

  // Another directory: the variable changes with a warning, the engine stays.
  TempDir other;
  keytest::CopyKeys("keys_custom", other.path());
  // None of these three files exists, and the call still succeeds: set-up uses only the directory
  // they name.
  ASSERT_FALSE(util::SetupTLSClientEnv(other / "a", other / "b", other / "c"));
  EXPECT_EQ(Env(), other.path());
  EXPECT_NE(keytest::ReadFile(log).find("env PAAS_CRYPTO_PATH changed.old:" + pki_->path() + ", new:" + other.path()),
            std::string::npos);
  // The other directory holds a different key chain, keys_custom. The client key was encrypted
  // with keys_default, so decrypting it here shows that the first engine is still in use.
  EXPECT_EQ(util::DecryptData(keytest::ReadFile(Key())).value(), keytest::ReadFile(P("client.key")));
}

TEST_F(TLSTest, SetupRefusesFilesInDifferentDirectories) {
  keytest::SetCryptoPath("/kept");
  core::Error err = util::SetupTLSClientEnv("/a/ca.pem", "/b/cert.pem", "/b/key");
  // The message names the three directories and not the files: /a for the CA against /b for the
  // certificate and the key.
  EXPECT_EQ(err.message(), "path of ca/cert/key are not coincident,ca:/a,cert:/b,key:/b");
  // A refused set-up must leave the variable as it was.
  EXPECT_EQ(Env(), "/kept");
  // "/b/x/../ca.pem" and "/b/./key" both reduce to the directory /b, so the comparison must pass.
  // The call may still fail because /b has no key files, hence the check of the wording alone.
  err = util::SetupTLSClientEnv("/b/x/../ca.pem", "/b/cert.pem", "/b/./key");
  EXPECT_FALSE(err.contains("not coincident")) << err.message();
}

TEST_F(TLSTest, ConcurrentSetupsAndEngineCreations) {
  // Set-ups with two directories race with engines reading the variable;
  // every reader sees one whole value and the last writer wins.
  TempDir other;
  // Both directories hold the same key chain, so an engine can be created whichever of them a
  // reader finds in the variable.
  keytest::CopyKeys("keys_default", other.path());
  // SetUp left the variable empty; a reader that ran before the first set-up would fail without
  // this value.
  keytest::SetCryptoPath(pki_->path());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Threads 0, 2 and 4 run set-ups, while 1, 3 and 5 create engines from whatever the
        // variable holds at that moment.
        if (t % 2 == 0) {
          // With t = 2 the sum is a multiple of 4 at i = 2, 6, 10, 14 and 18, so each writer picks
          // the other directory 5 times out of 20 and keeps switching the value.
          const std::string dir = (t + i) % 4 == 0 ? other.path() : pki_->path();
          if (util::SetupTLSClientEnv(dir + "/ca.pem", dir + "/cert.pem", dir + "/key")) ++failures;
        } else {
          auto engine = aeswithkey::Initial();
          if (!engine.ok()) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Which set-up finishes last is not determined, so either directory is right; a mixture of the
  // two would fail.
  EXPECT_TRUE(Env() == other.path() || Env() == pki_->path()) << Env();
}

TEST_F(TLSTest, SetupRetriesAFailedEngineCreation) {
  TempDir dir;
  // The directory is still empty, so the engine cannot read root.key.
  core::Error err = util::SetupTLSClientEnv(dir / "ca.pem", dir / "cert.pem", dir / "key");
  EXPECT_EQ(err.message(), "Initial resetEngine read root material failed. open " + dir.path() +
                               "/root.key: no such file or directory");
  // The same paths are used again after the keys appear. The second call succeeds only if the
  // earlier failure was not remembered as a finished creation.
  keytest::CopyKeys("keys_default", dir.path());
  EXPECT_FALSE(util::SetupTLSClientEnv(dir / "ca.pem", dir / "cert.pem", dir / "key"));
}

TEST_F(TLSTest, DecryptDataCreatesTheEngineWhenNeeded) {
  keytest::SetCryptoPath(pki_->path());
  // No set-up ran in this test, so DecryptData has to create the engine itself from the variable.
  EXPECT_EQ(util::DecryptData(keytest::ReadFile(Key())).value(), keytest::ReadFile(P("client.key")));
  // Without this reset the engine from the first call would be used again and the missing
  // directory would go unnoticed.
  util::ResetCryptoInstanceForTest();
  keytest::SetCryptoPath("/nonexistent-quarn-keys");
  // The input "x" is no valid cipher text either, but the error is about root.key: creating the
  // engine comes before looking at the data.
  EXPECT_EQ(util::DecryptData("x").err().message(),
            "Initial resetEngine read root material failed. open /nonexistent-quarn-keys/root.key: no such file or "
            "directory");
}

TEST_F(TLSTest, LoadCertAndCertPool) {
  ASSERT_FALSE(util::SetupTLSClientEnv(CA(), Cert(), Key()));
  auto loaded = util::LoadCertAndCertPool(CA(), Cert(), Key());
  ASSERT_TRUE(loaded.ok()) << loaded.err().message();
  EXPECT_EQ(loaded->cert_pem, keytest::ReadFile(Cert()));
  // The key file on disk is encrypted, while key_pem holds the decrypted text.
  EXPECT_EQ(loaded->key_pem, keytest::ReadFile(P("client.key")));
  EXPECT_EQ(loaded->ca_pem, keytest::ReadFile(CA()));
  EXPECT_EQ(loaded->ca_certs.size(), 1u);
  EXPECT_NE(loaded->cert, nullptr);
  EXPECT_NE(loaded->key, nullptr);
  // client.pem contains a single certificate, which is returned in cert; the chain holds only what
  // follows it.
  EXPECT_TRUE(loaded->cert_chain.empty());

  // Relative paths are taken against the working directory.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(pki_->path().c_str()), 0);
  auto relative = util::LoadCertAndCertPool("ca.pem", "./client.pem", "client.key.enc");
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked, whatever that result is.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(relative.ok()) << relative.err().message();
}

TEST_F(TLSTest, LoadFailures) {
  ASSERT_FALSE(util::SetupTLSClientEnv(CA(), Cert(), Key()));
  TempDir dir;
  auto put = [&](const std::string& name, const std::string& data) {
    keytest::WriteFile(dir / name, data);
    return dir / name;
  };
  // Encrypts with the key chain that the engine uses, so decryption succeeds and the failure under
  // test comes afterwards, when the key is parsed or matched.
  auto encrypted = [&](const std::string& name, const std::string& plain) {
    std::string src = put(name + ".plain", plain);
    EXPECT_TRUE(testpki::EncryptFile(pki_->path(), src, dir / name));
    return dir / name;
  };
  // PEM text begins with '-', which is 45 in ASCII. The first byte is taken as the cipher version,
  // hence "Cipher Version 45" in the table below.
  std::string plain_key = put("plain.key", keytest::ReadFile(P("client.key")));
  std::string not_a_key = encrypted("junk.enc", "not a key at all");
  std::string server_key = encrypted("server.key.enc", keytest::ReadFile(P("server.key")));
  std::string missing = dir / "missing.pem";
  // Each case replaces one of the three files and keeps the other two good, so the message shows
  // which step refused it.
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string error;
  } cases[] = {
      {"missing CA", missing, Cert(), Key(), "open " + missing + ": no such file or directory"},
      {"missing cert", CA(), missing, Key(), "open " + missing + ": no such file or directory"},
      {"missing key", CA(), Cert(), missing, "open " + missing + ": no such file or directory"},
      {"plain key fails in the decryption", CA(), Cert(), plain_key, "Cipher Version 45 is not correct"},
      {"not a key", CA(), Cert(), not_a_key,
       "reading X509 key pair (" + Cert() + ", " + not_a_key + "), err: tls: failed to find any PEM data in key input"},
      {"key of another certificate", CA(), Cert(), server_key,
       "reading X509 key pair (" + Cert() + ", " + server_key + "), err: tls: private key does not match public key"},
      {"certificate file without certificate", CA(), put("empty.pem", "nothing"), Key(),
       "reading X509 key pair (" + (dir / "empty.pem") + ", " + Key() +
           "), err: tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    auto loaded = util::LoadCertAndCertPool(c.ca, c.cert, c.key);
    EXPECT_EQ(loaded.err().message(), c.error) << c.name;
  }
  // A CA file without a valid certificate gives an empty pool.
  auto empty_pool = util::LoadCertAndCertPool(
      put("junk-ca.pem", "junk\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), Cert(), Key());
  ASSERT_TRUE(empty_pool.ok()) << empty_pool.err().message();
  EXPECT_TRUE(empty_pool->ca_certs.empty());
  // The text of the pool is empty too: neither the junk line nor the undecodable block is carried
  // over from the file.
  EXPECT_EQ(empty_pool->ca_pem, "");
}

TEST_F(TLSTest, FileSizeLimit) {
  ASSERT_FALSE(util::SetupTLSClientEnv(CA(), Cert(), Key()));
  TempDir dir;
  std::string big = dir / "big";
  keytest::WriteFile(big, "");
  // 100 * 1024 * 1024 = 104857600. truncate extends the file with zero bytes and writes no data;
  // the zero at the start is what the decryption reports as version 0.
  ASSERT_EQ(::truncate(big.c_str(), 104857600), 0);
  // Exactly 100 MiB passes the size check (and fails later, in the decryption).
  EXPECT_EQ(util::LoadCertAndCertPool(CA(), Cert(), big).err().message(), "Cipher Version 0 is not correct");
  // One byte more than the limit.
  ASSERT_EQ(::truncate(big.c_str(), 104857601), 0);
  // Puts the large file in the place of the CA, the certificate and the key in turn; the limit
  // holds for each of them.
  for (int which = 0; which < 3; ++which) {
    auto loaded =
        util::LoadCertAndCertPool(which == 0 ? big : CA(), which == 1 ? big : Cert(), which == 2 ? big : Key());
    EXPECT_EQ(loaded.err().message(), "the size of file " + big + " is greater than 100M") << which;
  }
}

TEST_F(TLSTest, WeakCACertificatesOnlyWarn) {
  TempDir dir;
  // One certificate sets off both warnings: it is signed with SHA-1 and its RSA key has only 1024
  // bits.
  ASSERT_TRUE(testpki::Run(dir.path(),
                           "openssl req -x509 -newkey rsa:1024 -nodes -keyout weak.key -out weak.pem -days 2 "
                           "-subj /CN=weak -sha1\n"));
  std::string log = StartLog(dir);
  ASSERT_FALSE(util::SetupTLSClientEnv(CA(), Cert(), Key()));
  auto loaded = util::LoadCertAndCertPool(dir / "weak.pem", Cert(), Key());
  ASSERT_TRUE(loaded.ok()) << loaded.err().message();
  // The weak certificate is still in the pool; it is reported, not dropped.
  EXPECT_EQ(loaded->ca_certs.size(), 1u);
  std::string text = keytest::ReadFile(log);
  EXPECT_NE(text.find("weak signature algorithm is used: SHA1-RSA"), std::string::npos) << text;
  EXPECT_NE(text.find("publicKey's len is less then suggested minimum length"), std::string::npos) << text;
  // The good CA gives no warning.
  ASSERT_TRUE(util::LoadCertAndCertPool(CA(), Cert(), Key()).ok());
  // The log must be identical to the text read before the second load, so any new line fails the
  // test, not only a repeat of the two warnings.
  EXPECT_EQ(keytest::ReadFile(log), text);
}

TEST_F(TLSTest, HTTPSWithClientCertificate) {
  ASSERT_FALSE(util::SetupTLSClientEnv(CA(), Cert(), Key()));
  // The answer contains the common name from the client's certificate, so the body shows that the
  // certificate was presented and accepted.
  testsrv::Server server(ServerOptions(), [](const testsrv::Request& r) {
    return testsrv::Server::Response(200, "hello " + r.client_cn);
  });
  // Verified against the URL's host (an IP address of the certificate) and
  // against a given server name.
  for (const char* name : {"", "localhost"}) {
    auto resp = util::SendHTTPRequest("POST", server.url("/alarm?x=1"), CA(), Cert(), Key(), name,
                                      {{"content-type", "application/json"}}, "{\"a\":1}\n", 5);
    ASSERT_TRUE(resp.ok()) << resp.err().message();
    EXPECT_EQ((*resp)->StatusCode, 200);
    EXPECT_EQ((*resp)->ReadBody().value(), "hello quarn-client");
    (*resp)->Close();
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/alarm?x=1");
  // The header was passed as "content-type", and the test server keeps names as received, so the
  // sender itself put it into canonical form.
  EXPECT_EQ(reqs[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(reqs[0].headers["Host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].body, "{\"a\":1}\n");
}

TEST_F(TLSTest, HTTPSVerificationFailures) {
  ASSERT_FALSE(util::SetupTLSClientEnv(CA(), Cert(), Key()));
  testsrv::Server good(ServerOptions(), [](const testsrv::Request&) { return testsrv::Server::Response(200, "OK"); });
  // The certificate has the same names and key as the good one and differs only in its issuer, so
  // the unknown CA is the only reason to refuse it.
  auto opts = ServerOptions("other-server.pem");
  opts.key_file = P("server.key");
  testsrv::Server unknown(opts, [](const testsrv::Request&) { return testsrv::Server::Response(200, "OK"); });
  auto no_client = ServerOptions();
  // With a client certificate required, a client without one could be turned away by the server.
  // Here only the client's own check of the server can fail.
  no_client.require_client_cert = false;
  testsrv::Server open(no_client, [](const testsrv::Request&) { return testsrv::Server::Response(200, "OK"); });
  struct Case {
    const char* name;
    std::string url, key, server_name;
    std::string error_part;
  } cases[] = {
      {"wrong host name", good.url(), Key(), "wronghost",
       "tls: failed to verify certificate: x509: certificate is valid for localhost, not wronghost"},
      {"unknown CA", unknown.url(), Key(), "",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      // Files that cannot be loaded: no client certificate and the default
      // trust anchors, which do not hold the private CA.
      {"unloadable files", open.url(), P("missing.key"), "",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
  };
  for (const auto& c : cases) {
    auto resp = util::SendHTTPRequest("POST", c.url, CA(), Cert(), c.key, c.server_name, {}, "x", 5);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_EQ(resp.err().message(), "Post \"" + c.url + "\": " + c.error_part) << c.name;
  }
  // The client gives up during the handshake, so Serve returns before it reads or records
  // anything.
  EXPECT_TRUE(good.requests().empty());
  EXPECT_TRUE(unknown.requests().empty());
  EXPECT_TRUE(open.requests().empty());
}

TEST_F(TLSTest, ServerGoneWhileSendingIsAnError) {
  // The body is written after the server closed: an error, not a signal.
  ASSERT_FALSE(util::SetupTLSClientEnv(CA(), Cert(), Key()));
  auto opts = ServerOptions();
  // The server closes right after the handshake and never calls the handler, so the empty answer
  // below is not sent.
  opts.close_after_handshake = true;
  testsrv::Server server(opts, [](const testsrv::Request&) { return std::string(); });
  // 32 << 20 is 33554432 bytes. With a body of 32 MiB the client is still writing when the
  // connection closes.
  auto resp = util::SendHTTPRequest("POST", server.url(), CA(), Cert(), Key(), "", {}, std::string(32 << 20, 'x'), 10);
  ASSERT_FALSE(resp.ok());
  // Only the start of the message is compared, because the reason after it depends on the moment
  // at which the close is noticed.
  EXPECT_EQ(resp.err().message().rfind("Post \"" + server.url() + "\": ", 0), 0u) << resp.err().message();
}

TEST_F(TLSTest, PlainHTTPIgnoresTheTLSArguments) {
  // Default options leave tls false, so no context is created and requests come over a plain
  // socket.
  testsrv::Server server({}, [](const testsrv::Request& r) {
    if (r.target == "/chunked") {
      // Two chunks of 3 and 2 bytes give "abcde". The ";x=y" after the second size is a chunk
      // extension and must not end up in the body.
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
    }
    // Without Content-Length the body ends when the server closes the connection, which happens as
    // soon as Serve returns.
    if (r.target == "/close") return std::string("HTTP/1.0 201 Created\r\n\r\nuntil the end");
    if (r.target == "/continue") {
      // The interim 100 response must be skipped; the caller sees only the 202 that follows it.
      return std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok");
    }
    return testsrv::Server::Response(404, "no such page", "X-Multi: a\r\nx-multi: b\r\n");
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {{"/chunked", 200, "abcde"},
               {"/close", 201, "until the end"},
               {"/continue", 202, "ok"},
               {"/other", 404, "no such page"}};
  for (const auto& c : cases) {
    // None of these files exists. The request must succeed all the same, since an http URL needs
    // no certificate.
    auto resp = util::SendHTTPRequest("GET", server.url(c.path), "/no/ca", "/no/cert", "/no/key", "ignored", {}, "", 5);
    ASSERT_TRUE(resp.ok()) << resp.err().message();
    EXPECT_EQ((*resp)->StatusCode, c.status) << c.path;
    EXPECT_EQ((*resp)->ReadBody().value(), c.body) << c.path;
  }
  auto resp = util::SendHTTPRequest("GET", server.url("/other"), "", "", "", "", {}, "", 5);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->Status, "404 Status");
  // The server sent "X-Multi" and "x-multi"; both values are collected under the canonical name in
  // the order they arrived.
  EXPECT_EQ((*resp)->Header["X-Multi"], (std::vector<std::string>{"a", "b"}));
}

TEST_F(TLSTest, RequestErrors) {
  // A port that no one listens on: bound and closed again.
  int closed_port;
  {
    testsrv::Server s({}, [](const testsrv::Request&) { return std::string(); });
    // Read while the server exists. Its destructor closes the listening socket at the end of this
    // block, after which connections to the port are refused.
    closed_port = s.port();
  }
  std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    std::string method, url;
    std::string error;
  } cases[] = {
      {"POST", refused,
       "Post \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused"},
      {"PUT", "ftp://127.0.0.1/x", "Put \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"POST", "127.0.0.1:80/x", "parse \"127.0.0.1:80/x\": first path segment in URL cannot contain colon"},
      {"POST", "/relative", "Post \"/relative\": unsupported protocol scheme \"\""},
      {"POST", "localhost:80", "Post \"localhost:80\": unsupported protocol scheme \"localhost\""},
      {"POST", "http:///x", "Post \"http:///x\": http: no Host in request URL"},
      {"POST", "http://127.0.0.1:8x/", "parse \"http://127.0.0.1:8x/\": invalid port \":8x\" after host"},
      {"POST", "http://127.0.0.1/\n", "parse \"http://127.0.0.1/\\n\": net/url: invalid control character in URL"},
      {"POST", "://x", "parse \"://x\": missing protocol scheme"},
      {"BAD METHOD", "http://127.0.0.1/", "net/http: invalid method \"BAD METHOD\""},
  };
  for (const auto& c : cases) {
    auto resp = util::SendHTTPRequest(c.method, c.url, "", "", "", "", {}, "", 2);
    EXPECT_EQ(resp.err().message(), c.error) << c.url;
  }
}

TEST_F(TLSTest, TimeOutCoversTheWholeExchange) {
  testsrv::Server server({}, [](const testsrv::Request& r) {
    // Announces 100 bytes but sends the 7 of "partial" before the connection closes.
    if (r.target == "/slow-body") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    return testsrv::kHang;
  });
  // The server holds the request unanswered, so the limit of one second ends it. When the client
  // then closes, the server's only thread is free for the requests below.
  auto resp = util::SendHTTPRequest("POST", server.url("/hang"), "", "", "", "", {}, "x", 1);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.err().message(), "Post \"" + server.url("/hang") +
                                      "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // A body cut short by the server.
  auto cut = util::SendHTTPRequest("GET", server.url("/slow-body"), "", "", "", "", {}, "", 5);
  // The headers arrived whole, so the request itself succeeds and the missing bytes show only when
  // the body is read.
  ASSERT_TRUE(cut.ok()) << cut.err().message();
  EXPECT_EQ((*cut)->StatusCode, 200);
  EXPECT_EQ((*cut)->ReadBody().err().message(), "unexpected EOF");
  // ... and what arrived before the cut is kept
  auto kept = util::SendHTTPRequest("GET", server.url("/slow-body"), "", "", "", "", {}, "", 5);
  ASSERT_TRUE(kept.ok()) << kept.err().message();
  std::string body = "before:";
  EXPECT_EQ((*kept)->ReadBodyInto(body).message(), "unexpected EOF");
  // ReadBodyInto appends: the text already in the string stays in front of the received part, even
  // though the call returns an error.
  EXPECT_EQ(body, "before:partial");
}

}  // namespace
