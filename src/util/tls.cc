// Client certificate, CA pool and key directory of the engine's TLS clients.
#include "util/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/file.h"
#include "core/fmt.h"
#include "core/path.h"
#include "pkg/monitor/log.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "tovu_adapt/gcrypto/gcrypto.h"

namespace util {

namespace {

// Guards g_crypto and g_crypto_created, which change together. It is not recursive, so it must not
// be held while calling NewCryptoInstance.
std::mutex g_crypto_mu;
std::shared_ptr<gcrypto::Engine> g_crypto;  // set once created
bool g_crypto_created = false;

// Makes a path absolute against the working directory, so that SetupTLSClientEnv can compare
// directories as text.
core::Result<std::string> Abs(const std::string& p) {
  if (core::path::IsAbs(p)) return core::path::Clean(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return core::Errorf("getwd: %s", core::ErrnoText(errno));
  return core::path::Join(cwd, p);
}

core::Error CheckFileSize(const std::string& path) {
  // Opening the file, rather than only asking for its status, also makes a file that this process
  // may not read fail here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::Sys("open", path, errno);
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // Saved at once because close may overwrite errno. A file of exactly the maximum size passes the
  // test below.
  int e = errno;
  ::close(fd);
  if (rc != 0) return core::Error::Sys("stat", path, e);
  if (st.st_size > kMaxTLSFileSize) return core::Errorf("the size of file %s is greater than 100M", path);
  return core::Error();
}

core::Error StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Error::Sys("stat", path, errno);
  return core::Error();
}

// One PEM block: its type, whether it carries headers, its decoded bytes.
struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::string bytes;
};

std::vector<PemBlock> PemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A result other than 1 means the end of the input or a damaged block alike: the blocks read
    // so far are kept and the rest is dropped without an error.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    PemBlock b;
    b.type = name;
    b.has_headers = header != nullptr && header[0] != '\0';
    b.bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    // PEM_read_bio allocates all three buffers for the caller, so they are freed in every round
    // once copied. The data is wiped first because a block can hold a private key.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    blocks.push_back(std::move(b));
  }
  // The read that ended the loop leaves an entry in the thread's OpenSSL error queue, where a
  // later call's error check could mistake it for its own failure.
  ERR_clear_error();
  BIO_free(bio);
  return blocks;
}

std::shared_ptr<X509> ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, hence the local p. Malformed input gives null, and
  // each caller decides whether that is an error.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (cert == nullptr) return nullptr;
  return std::shared_ptr<X509>(cert, X509_free);
}

// The name of a signature algorithm as the warnings print it; "0" for an
// algorithm that is not known.
struct SigAlgo {
  int nid;
  const char* name;
  bool weak;
};
constexpr SigAlgo kSigAlgos[] = {
    {NID_md2WithRSAEncryption, "MD2-RSA", true},
    {NID_md5WithRSAEncryption, "MD5-RSA", true},
    {NID_sha1WithRSAEncryption, "SHA1-RSA", true},
    {NID_sha1WithRSA, "SHA1-RSA", true},
    {NID_sha256WithRSAEncryption, "SHA256-RSA", false},
    {NID_sha384WithRSAEncryption, "SHA384-RSA", false},
    {NID_sha512WithRSAEncryption, "SHA512-RSA", false},
    {NID_rsassaPss, "RSA-PSS", false},
    {NID_dsaWithSHA1, "DSA-SHA1", true},
    {NID_dsa_with_SHA256, "DSA-SHA256", false},
    {NID_ecdsa_with_SHA1, "ECDSA-SHA1", true},
    {NID_ecdsa_with_SHA256, "ECDSA-SHA256", false},
    {NID_ecdsa_with_SHA384, "ECDSA-SHA384", false},
    {NID_ecdsa_with_SHA512, "ECDSA-SHA512", false},
    {NID_ED25519, "Ed25519", false},
};

// Only logs: a weak signature or short key in a CA certificate does not keep it out of the pool.
void CheckCAWarning(std::string content) {
  for (const PemBlock& block : PemBlocks(content)) {
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    auto cert = ParseCertificate(block.bytes);
    if (!cert) continue;
    int nid = X509_get_signature_nid(cert.get());
    const SigAlgo* algo = nullptr;
    for (const auto& a : kSigAlgos) {
      if (a.nid == nid) algo = &a;
    }
    if (algo == nullptr) {
      // An algorithm absent from the table is reported too, with 0 in place of a name.
      monitor::Warningf("weak signature algorithm is used: %v", 0);
    } else if (algo->weak) {
      monitor::Warningf("weak signature algorithm is used: %v", algo->name);
    }
    // The key still belongs to the certificate and must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    ERR_clear_error();
    if (key == nullptr) continue;
    int type = EVP_PKEY_get_base_id(key);
    int bits = EVP_PKEY_get_bits(key);
    // The minimum depends on the key type: a 1024-bit RSA key or a 224-bit EC key is reported,
    // while 2048-bit RSA and 256-bit EC are not.
    bool short_key = (type == EVP_PKEY_RSA && bits < 2048) || (type == EVP_PKEY_EC && bits < 256) ||
                     (type == EVP_PKEY_ED25519 && EVP_PKEY_get_size(key) * 8 < 256);
    if (short_key) monitor::Warningf("publicKey's len is less then suggested minimum length");
  }
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio == nullptr) return out;
  if (PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so it has to be copied before BIO_free. A failed
    // write leaves the result empty.
    out.assign(data, static_cast<std::size_t>(len));
  }
  BIO_free(bio);
  return out;
}

// Supplies a zero-length password. Without a callback OpenSSL would prompt on the terminal for an
// encrypted key and block the process.
int NoPassword(char*, int, int, void*) { return 0; }

// The client certificate and key from their PEM texts.
core::Error X509KeyPair(const std::string& cert_pem, const std::string& key_pem, CertAndPool& out) {
  std::vector<std::shared_ptr<X509>> certs;
  // Separates input without any PEM block from input whose blocks are all of other types, as the
  // two get different messages.
  bool any_block = false;
  for (const PemBlock& block : PemBlocks(cert_pem)) {
    any_block = true;
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseCertificate(block.bytes);
    // Unlike the CA pool, which skips what it cannot parse, one malformed certificate here fails
    // the whole pair.
    if (!cert) return core::Error::New("x509: malformed certificate");
    certs.push_back(cert);
  }
  if (certs.empty()) {
    if (!any_block) return core::Error::New("tls: failed to find any PEM data in certificate input");
    return core::Error::New("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  bool key_block = false;
  for (const PemBlock& block : PemBlocks(key_pem)) {
    // Accepts "PRIVATE KEY" itself and any type ending in the 12 characters " PRIVATE KEY", such
    // as "RSA PRIVATE KEY" or "EC PRIVATE KEY".
    if (block.type == "PRIVATE KEY" ||
        (block.type.size() > 12 && block.type.compare(block.type.size() - 12, 12, " PRIVATE KEY") == 0)) {
      key_block = true;
    }
  }
  if (!key_block) return core::Error::New("tls: failed to find any PEM data in key input");
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassword, nullptr) : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  if (key == nullptr) return core::Error::New("tls: failed to parse private key");
  // Takes ownership before the match check, so that the early return below frees the key.
  std::shared_ptr<EVP_PKEY> pkey(key, EVP_PKEY_free);
  // The first certificate in the file must be the one that belongs to the key; those after it
  // become the chain.
  if (X509_check_private_key(certs[0].get(), key) != 1) {
    ERR_clear_error();
    return core::Error::New("tls: private key does not match public key");
  }
  // Assigned only after every check has passed. The PEM texts may be members of this same out, as
  // LoadCertAndCertPool passes them, so they must stay untouched here.
  out.cert = certs[0];
  out.cert_chain.assign(certs.begin() + 1, certs.end());
  out.key = pkey;
  return core::Error();
}

}  // namespace

core::Error NewCryptoInstance() {
  // Held across the creation, so concurrent callers end up with one engine. A failure leaves the
  // flag false, and the next call tries again.
  std::lock_guard<std::mutex> g(g_crypto_mu);
  if (g_crypto_created) return core::Error();
  auto engine = gcrypto::New(aeswithkey::kEngineName);
  if (!engine.ok()) return engine.err();
  g_crypto = engine.value();
  g_crypto_created = true;
  return core::Error();
}

core::Result<std::string> DecryptData(const std::string& cipher) {
  std::shared_ptr<gcrypto::Engine> engine;
  {
    std::lock_guard<std::mutex> g(g_crypto_mu);
    // The copied pointer keeps the engine alive after the lock is released, so decryption runs
    // without holding it, even if a reset drops the global one.
    engine = g_crypto;
  }
  if (!engine) {
    if (core::Error err = NewCryptoInstance()) return err;
    std::lock_guard<std::mutex> g(g_crypto_mu);
    engine = g_crypto;
  }
  return engine->Decrypt(0, cipher);
}

void ResetCryptoInstanceForTest() {
  std::lock_guard<std::mutex> g(g_crypto_mu);
  // Both must be cleared: with the flag still set, NewCryptoInstance would report success without
  // creating an engine.
  g_crypto.reset();
  g_crypto_created = false;
}

core::Error SetupTLSClientEnv(const std::string& ca_file, const std::string& cert_file, const std::string& key_file) {
  std::string dirs[3];
  const std::string* files[3] = {&ca_file, &cert_file, &key_file};
  for (int i = 0; i < 3; ++i) {
    auto abs = Abs(*files[i]);
    if (!abs.ok()) return abs.err();
    dirs[i] = core::path::Dir(*abs);
  }
  // One environment variable holds the directory for all three files, so /a/ca.crt together with
  // /b/tls.key is refused.
  if (dirs[0] != dirs[1] || dirs[1] != dirs[2]) {
    return core::Errorf("path of ca/cert/key are not coincident,ca:%s,cert:%s,key:%s", dirs[0], dirs[1], dirs[2]);
  }
  const std::string& dir = dirs[0];
  {
    std::lock_guard<std::mutex> g(aeswithkey::CryptoPathMutex());
    const char* env = std::getenv("PAAS_CRYPTO_PATH");
    // Copied because setenv may invalidate the pointer that getenv returned, and the old value is
    // still needed for the log.
    std::string old = env != nullptr ? env : "";
    if (old != dir) {
      core::Error err;
      if (::setenv("PAAS_CRYPTO_PATH", dir.c_str(), 1) != 0) err = core::Errorf("setenv: %s", core::ErrnoText(errno));
      if (!old.empty()) {
        monitor::Warningf("env PAAS_CRYPTO_PATH changed.old:%s, new:%s", old, dir);
      } else {
        monitor::Infof("set PAAS_CRYPTO_PATH env:%s, err:%+v", dir, err);
      }
      if (err) return err;
    }
  }
  // Runs after the variable is in place. An engine that already exists is kept, even when the
  // directory has just changed.
  return NewCryptoInstance();
}

core::Result<CertAndPool> LoadCertAndCertPool(const std::string& ca_file, const std::string& cert_file,
                                              const std::string& key_file) {
  auto ca = Abs(ca_file);
  if (!ca.ok()) return ca.err();
  auto cert = Abs(cert_file);
  if (!cert.ok()) return cert.err();
  auto key = Abs(key_file);
  if (!key.ok()) return key.err();
  // All three sizes are checked before anything is read, so an oversized file is never loaded into
  // memory.
  for (const std::string* p : {&*ca, &*cert, &*key}) {
    if (core::Error err = CheckFileSize(*p)) return err;
  }

  CertAndPool out;
  if (StatFile(*cert) || StatFile(*key)) return core::Errorf("not configured cert file or key file %s", *key);
  auto cipher = core::ReadFile(*key);
  if (!cipher.ok()) return cipher.err();
  // The key file holds ciphertext, unlike the certificate and CA files, which are used as read.
  auto key_pem = DecryptData(*cipher);
  if (!key_pem.ok()) return key_pem.err();
  out.key_pem = std::move(key_pem.value());
  auto cert_pem = core::ReadFile(*cert);
  if (!cert_pem.ok()) return cert_pem.err();
  out.cert_pem = std::move(cert_pem.value());
  if (core::Error err = X509KeyPair(out.cert_pem, out.key_pem, out)) {
    return core::Errorf("reading X509 key pair (%s, %s), err: %v", *cert, *key, err);
  }

  if (core::Error err = StatFile(*ca)) return err;
  auto ca_pem = core::ReadFile(*ca);
  if (!ca_pem.ok()) return core::Errorf("Could not read CA certificate: %v", ca_pem.err());
  CheckCAWarning(*ca_pem);
  for (const PemBlock& block : PemBlocks(*ca_pem)) {
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    auto c = ParseCertificate(block.bytes);
    if (!c) continue;
    // Encoded again from the parsed certificate, so text between the blocks is left out. This must
    // come before the move below, which empties c.
    out.ca_pem += ToPem(c.get());
    out.ca_certs.push_back(std::move(c));
  }
  return out;
}

}  // namespace util
