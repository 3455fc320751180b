// The cluster store over TLS against a real etcd cluster that asks for client
// certificates: good settings work, wrong ones are refused, and each member
// is verified against its own host (member i listens on 127.0.0.<i+1> with a
// certificate for that address only; member 0's also names localhost).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "test_support.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "util/tls/test_pki.h"

using dstest::TestRecord;

namespace {

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(
    new etcdtest::EtcdEnvironment(etcdtest::ServerOptions{.tls = true, .members = 3, .distinct_hosts = true}));
auto* const g_log = ::testing::AddGlobalTestEnvironment(new dstest::LogEnvironment());

etcdtest::EtcdServer& Server() { return etcdtest::EtcdEnvironment::server(); }

std::string Enc(const std::string& key_file) { return key_file + ".enc"; }

// The client keys are stored encrypted with the key chain, whose key
// material lies beside them.
class TLSStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    aeswithkey::Init();
    std::string dir = Server().dir() + "/tls";
    keytest::CopyKeys("keys_default", dir);
    ASSERT_TRUE(testpki::EncryptFile(dir, Server().client_key_file(), Enc(Server().client_key_file())));
    ASSERT_TRUE(testpki::EncryptFile(dir, Server().other_client_key_file(), Enc(Server().other_client_key_file())));
  }
};

configs::DatastoreConfig TLSConfig() {
  configs::DatastoreConfig c;
  c.Type = "etcd";
  c.Version = "V3";
  c.Endpoints = {Server().endpoint()};
  c.TLSEnable = true;
  c.CAFile = Server().ca_file();
  c.CertFile = Server().client_cert_file();
  c.KeyFile = Enc(Server().client_key_file());
  return c;
}

datastore::StoreOptions Quick() {
  datastore::StoreOptions o;
  o.dial_timeout = std::chrono::seconds(3);
  return o;
}

TEST_F(TLSStore, WorksWithTheServersCAAndAClientCertificate) {
  for (std::string server_name : {"", "localhost", "127.0.0.1"}) {
    auto cfg = TLSConfig();
    cfg.ServerName = server_name;
    auto s = datastore::NewDatastoreWithOptions(&cfg, etcdtest::UniqueName("tls"), 0, Quick());
    ASSERT_TRUE(s.ok()) << server_name << ": " << s.err().message();
    TestRecord r("nodeA", "gold", "secret");
    ASSERT_FALSE((*s)->PutObjectAtomic(&r)) << server_name;
    TestRecord back;
    ASSERT_FALSE((*s)->GetObject(r.RelKey(), back));
    EXPECT_EQ(back.Data, "secret");
    (*s)->Close();
  }
}

TEST_F(TLSStore, RefusesWhatCannotBeVerifiedOrIsMissing) {
  std::string dir = Server().dir() + "/tls";
  std::string no_certs = dir + "/empty-ca.crt";
  std::ofstream(no_certs) << "this file holds no certificate\n";
  struct Case {
    std::string what;
    std::function<void(configs::DatastoreConfig&)> change;
    std::string want;  // exact text, or empty for "any dial failure"
    // no server that answers: unavailable; a file named that is not there:
    // not found; every other refusal is the configuration's
    core::ErrorKind kind = core::ErrorKind::kInvalid;
  } cases[] = {
      {"a CA that signed nothing of the server", [](auto& c) { c.CAFile = Server().other_ca_file(); },
       "[etcd]  context deadline exceeded", core::ErrorKind::kUnavailable},
      {"a client certificate the server does not trust",
       [](auto& c) {
         c.CertFile = Server().other_client_cert_file();
         c.KeyFile = Enc(Server().other_client_key_file());
       },
       "[etcd]  context deadline exceeded", core::ErrorKind::kUnavailable},
      {"a server name the certificate does not carry", [](auto& c) { c.ServerName = "wrong.example"; },
       "[etcd]  context deadline exceeded", core::ErrorKind::kUnavailable},
      {"plain connection to a TLS server", [](auto& c) { c.TLSEnable = false; }, "[etcd]  context deadline exceeded",
       core::ErrorKind::kUnavailable},
      {"no certificate file named", [](auto& c) { c.CertFile = ""; },
       "[etcd]  tls is enabled but the ca file, cert file or key file is not configured, refusing to connect"},
      {"no CA file named", [](auto& c) { c.CAFile = ""; },
       "[etcd]  tls is enabled but the ca file, cert file or key file is not configured, refusing to connect"},
      {"no key file named", [](auto& c) { c.KeyFile = ""; },
       "[etcd]  tls is enabled but the ca file, cert file or key file is not configured, refusing to connect"},
      {"an empty CA pool", [&](auto& c) { c.CAFile = no_certs; },
       "[etcd]  no valid certificate in ca file " + no_certs + ", refusing to connect"},
      {"a CA file that is not there", [&](auto& c) { c.CAFile = dir + "/missing.crt"; },
       "open " + dir + "/missing.crt: no such file or directory", core::ErrorKind::kNotFound},
      {"files in different directories", [&](auto& c) { c.CAFile = "/etc/ssl/certs/ca-certificates.crt"; },
       "path of ca/cert/key are not coincident,ca:/etc/ssl/certs,cert:" + dir + ",key:" + dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = TLSConfig();
    c.change(cfg);
    auto s = datastore::NewDatastoreWithOptions(&cfg, etcdtest::UniqueName("tlsbad"), 0, Quick());
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.err().message(), c.want) << c.what;
    EXPECT_EQ(static_cast<int>(s.err().kind()), static_cast<int>(c.kind)) << c.what;
  }
  // a key file that the key chain did not encrypt is refused too
  auto cfg = TLSConfig();
  cfg.KeyFile = Server().client_key_file();
  auto s = datastore::NewDatastoreWithOptions(&cfg, etcdtest::UniqueName("tlsplain"), 0, Quick());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.err().message(), "");
}

// A port on 127.0.0.<n> on which nothing listens.
std::string DeadEndpoint(int n) {
  std::string host = core::Sprintf("127.0.0.%d", n);
  return core::Sprintf("%s:%d", host, dstest::DeadPort(host));
}

TEST_F(TLSStore, EachEndpointIsVerifiedAgainstItsOwnHost) {
  struct Case {
    const char* what;
    std::vector<std::string> endpoints;
    std::string server_name;
    std::vector<std::string> in_use;  // the endpoints it may be on; none: no connection
  } cases[] = {
      {"a dead first endpoint of another host", {DeadEndpoint(1), Server().endpoint(1)}, "", {Server().endpoint(1)}},
      {"URLs",
       {"https://" + DeadEndpoint(1), "https://" + Server().endpoint(2)},
       "",
       {"https://" + Server().endpoint(2)}},
      // every member is verified: the store may be on whichever was ready first
      {"every member",
       {Server().endpoint(0), Server().endpoint(1), Server().endpoint(2)},
       "",
       {Server().endpoint(0), Server().endpoint(1), Server().endpoint(2)}},
      // a configured name holds for every endpoint: only the member whose
      // certificate carries it is reached
      {"a server name of the second member",
       {Server().endpoint(0), Server().endpoint(1)},
       "127.0.0.2",
       {Server().endpoint(1)}},
      {"a server name that no member carries", {Server().endpoint(1), Server().endpoint(2)}, "127.0.0.1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = TLSConfig();
    cfg.Endpoints = c.endpoints;
    cfg.ServerName = c.server_name;
    auto s = datastore::NewDatastoreWithOptions(&cfg, etcdtest::UniqueName("tlshosts"), 0, Quick());
    if (c.in_use.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.err().message(), "[etcd]  context deadline exceeded");
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.err().message();
    auto store = std::dynamic_pointer_cast<datastore::EtcdV3Storage>(*s);
    TestRecord r("nodeA", "hosts", c.what);
    ASSERT_FALSE(store->PutObjectAtomic(&r));
    const std::string on = store->Snap().client->CurrentEndpoint();
    EXPECT_NE(std::find(c.in_use.begin(), c.in_use.end(), on), c.in_use.end()) << on;
    // every member named answers through the same store
    if (c.in_use.size() > 1) {
      for (int m = 0; m < Server().members(); ++m) {
        ASSERT_FALSE(Server().StopMember(m));
        TestRecord back;
        bool read =
            dstest::Eventually([&] { return !store->GetObject(r.RelKey(), back); }, std::chrono::milliseconds(3000));
        ASSERT_FALSE(Server().RestartMember(m));
        EXPECT_TRUE(read) << "with member " << m << " stopped";
        EXPECT_NE(store->Snap().client->CurrentEndpoint(), Server().endpoint(m));
      }
    }
    store->Close();
  }
}

TEST_F(TLSStore, MovesToAMemberWithAnotherCertificate) {
  auto cfg = TLSConfig();
  cfg.Endpoints = {Server().endpoint(0), Server().endpoint(1), Server().endpoint(2)};
  auto s = datastore::NewDatastoreWithOptions(&cfg, etcdtest::UniqueName("tlsfailover"), 0, Quick());
  ASSERT_TRUE(s.ok()) << s.err().message();
  auto store = std::dynamic_pointer_cast<datastore::EtcdV3Storage>(*s);
  TestRecord r("nodeA", "failover", "kept");
  ASSERT_FALSE(store->PutObjectAtomic(&r));
  // the member in use stops: the store goes on with another one
  const std::string first = store->Snap().client->CurrentEndpoint();
  int in_use = 0;
  while (in_use < Server().members() && Server().endpoint(in_use) != first) ++in_use;
  ASSERT_LT(in_use, Server().members()) << first;
  ASSERT_FALSE(Server().StopMember(in_use));
  TestRecord back;
  bool read = dstest::Eventually([&] { return !store->GetObject(r.RelKey(), back); }, std::chrono::milliseconds(3000));
  ASSERT_FALSE(Server().RestartMember(in_use));
  ASSERT_TRUE(read);
  EXPECT_EQ(back.Data, "kept");
  EXPECT_NE(store->Snap().client->CurrentEndpoint(), first);
  store->Close();
}

// The cluster's certificates are renewed: the files at the configured paths
// are replaced by those of a new CA (the CA, the client certificate and its
// key), and etcd starts again with a server certificate of that CA. The
// store's client, made from the old files, cannot connect any more; the
// store's health check (at its production interval) brings in a client made
// from the files as they are now, without a new store.
TEST_F(TLSStore, ComesBackAfterTheCertificatesAreRenewedWithANewCA) {
  using namespace std::chrono_literals;
  auto started = etcdtest::EtcdServer::Start(etcdtest::ServerOptions{.tls = true});
  ASSERT_TRUE(started.ok()) << started.err().message();
  etcdtest::EtcdServer& etcd = **started;
  auto dir = etcd.MakeClientDir("renewed");
  ASSERT_TRUE(dir.ok()) << dir.err().message();
  keytest::CopyKeys("keys_default", *dir);
  auto install = [&](const std::string& ca, const std::string& cert, const std::string& key) {
    return testpki::InstallClientFiles(*dir, ca, cert, key);
  };
  ASSERT_TRUE(install(etcd.ca_file(), etcd.client_cert_file(), etcd.client_key_file()));
  configs::DatastoreConfig cfg;
  cfg.Type = "etcd";
  cfg.Version = "V3";
  cfg.Endpoints = {etcd.endpoint()};
  cfg.TLSEnable = true;
  cfg.CAFile = *dir + "/ca.crt";
  cfg.CertFile = *dir + "/client.crt";
  cfg.KeyFile = *dir + "/client.key.enc";
  auto made = datastore::NewDatastoreWithOptions(&cfg, etcdtest::UniqueName("tlsrenew"), 0, Quick());
  ASSERT_TRUE(made.ok()) << made.err().message();
  auto store = std::dynamic_pointer_cast<datastore::EtcdV3Storage>(*made);
  TestRecord r("nodeA", "renew", "before");
  ASSERT_FALSE(store->PutObjectAtomic(&r));
  const std::string client = store->CurrentClientIdentity();

  ASSERT_TRUE(install(etcd.other_ca_file(), etcd.other_client_cert_file(), etcd.other_client_key_file()));
  etcd.ServeWithOtherCA();
  ASSERT_FALSE(etcd.Restart());
  // the old client's handshakes fail: the store goes down
  ASSERT_TRUE(dstest::Eventually([&] { return !store->Health().up; }, 30000ms));

  ASSERT_TRUE(dstest::Eventually([&] { return store->Health().up; }, 60000ms)) << store->Health().cause.message();
  EXPECT_NE(store->CurrentClientIdentity(), client);
  EXPECT_NE(dstest::LogFile::Text().find("recreate etcd client " + store->CurrentClientIdentity() +
                                         " success in health check of store 0x"),
            std::string::npos);
  TestRecord back;
  ASSERT_FALSE(store->GetObject(r.RelKey(), back));
  EXPECT_EQ(back.Data, "before");
  back.Data = "after";
  EXPECT_FALSE(store->PutObjectAtomic(&back));
  EXPECT_FALSE(store->DeleteKeyExact(r.RelKey()));
  EXPECT_FALSE(store->Exist(r.RelKey()).value());
  // a watch opened on the new client gets its events
  TestRecord w("nodeA", "renew-watch", "one");
  ASSERT_FALSE(store->PutObjectAtomic(&w));
  auto ch = store->Watch(w, datastore::NewStopSignal());
  ASSERT_TRUE(ch.ok()) << ch.err().message();
  w.Data = "two";
  ASSERT_FALSE(store->PutObjectAtomic(&w));
  auto [got, closed] = (*ch)->RecvFor(15s);
  ASSERT_TRUE(got.has_value()) << "closed=" << closed;
  EXPECT_EQ(dynamic_cast<TestRecord*>(got->get())->Data, "two");
  store->Close();
}

}  // namespace
