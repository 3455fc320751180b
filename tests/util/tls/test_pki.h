// Test certificates made with the openssl command in a temporary directory:
// a CA, a server certificate for localhost and 127.0.0.1, a client
// certificate, a second (unknown) CA with its own server certificate, and the
// key-chain files next to them, with the client key encrypted by the key chain.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "tovu_adapt/aeswithkey/support.h"

namespace testpki {

inline bool Run(const std::string& dir, const std::string& script) {
  keytest::WriteFile(dir + "/make.sh", "set -e\ncd \"$(dirname \"$0\")\"\n" + script);
  return testsupport::RunToEnd({"bash", dir + "/make.sh"}, true).status == 0;
}

// Encrypts a file with the key chain of dir (upper-case hexadecimal text).
inline bool EncryptFile(const std::string& dir, const std::string& from, const std::string& to) {
  std::string old;
  {
    std::lock_guard<std::mutex> g(aeswithkey::CryptoPathMutex());
    const char* env = std::getenv("PAAS_CRYPTO_PATH");
    old = env != nullptr ? env : "";
  }
  keytest::SetCryptoPath(dir);
  auto engine = aeswithkey::Initial();
  keytest::SetCryptoPath(old);
  if (!engine.ok()) return false;
  auto cipher = (*engine)->Encrypt(0, keytest::ReadFile(from));
  if (!cipher.ok()) return false;
  keytest::WriteFile(to, *cipher);
  return true;
}

// Puts a client's files in dir as a store's configuration names them: the
// CA as ca.crt, the certificate as client.crt and the key, encrypted with
// the key chain of dir, as client.key.enc (each replacing what was there).
inline bool InstallClientFiles(const std::string& dir, const std::string& ca, const std::string& cert,
                               const std::string& key) {
  const auto over = std::filesystem::copy_options::overwrite_existing;
  std::error_code ec;
  std::filesystem::copy_file(ca, dir + "/ca.crt", over, ec);
  if (!ec) std::filesystem::copy_file(cert, dir + "/client.crt", over, ec);
  return !ec && EncryptFile(dir, key, dir + "/client.key.enc");
}

// Makes everything in dir; false when a step failed.
inline bool Make(const std::string& dir) {
  const char* script = R"(ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=quarn-test-ca -sha256
openssl req -x509 $ec -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=quarn-other-ca -sha256
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > server.ext
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' > client.ext
openssl req $ec -keyout server.key -out server.csr -subj /CN=localhost
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile server.ext
openssl x509 -req -in server.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -out other-server.pem -days 2 -extfile server.ext
openssl req $ec -keyout client.key -out client.csr -subj /CN=quarn-client
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 -extfile client.ext
)";
  if (!Run(dir, script)) return false;
  keytest::CopyKeys("keys_default", dir);
  return EncryptFile(dir, dir + "/client.key", dir + "/client.key.enc");
}

}  // namespace testpki
