// TLS client set-up with key-chain encrypted private keys, and a sender of
// single HTTP or HTTPS requests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace util {

// Largest accepted size of each of the three TLS files.
inline constexpr int64_t kMaxTLSFileSize = 104857600;

// A client certificate with its decrypted key, and a pool of trusted CA
// certificates; both as PEM texts and as parsed OpenSSL objects.
struct CertAndPool {
  std::string cert_pem;                           // the certificate file as read
  std::string key_pem;                            // the decrypted private key, PEM
  std::string ca_pem;                             // the CA pool as PEM: every certificate of the CA file that parsed
  std::shared_ptr<X509> cert;                     // the client certificate
  std::vector<std::shared_ptr<X509>> cert_chain;  // further certificates of the certificate file
  std::shared_ptr<EVP_PKEY> key;                  // the client key
  std::vector<std::shared_ptr<X509>> ca_certs;    // the pool
};

// Checks that the three files share one directory, makes it the key
// directory ("PAAS_CRYPTO_PATH") and creates the process-wide crypto engine.
core::Error SetupTLSClientEnv(const std::string& ca_file, const std::string& cert_file, const std::string& key_file);

// Loads the client certificate, decrypts its key with the key chain and
// builds the CA pool; nothing is cached.
core::Result<CertAndPool> LoadCertAndCertPool(const std::string& ca_file, const std::string& cert_file,
                                              const std::string& key_file);

// Creates the process-wide crypto engine "aeswithkey" once (a failure is
// retried by the next call); the engine must have been registered at process
// start (aeswithkey::Init).
core::Error NewCryptoInstance();
// Decrypt of the process-wide engine, which is created first when needed.
core::Result<std::string> DecryptData(const std::string& cipher);
// For tests: forgets the process-wide engine.
void ResetCryptoInstanceForTest();

// The answer to a request sent by SendHTTPRequest. The status and headers
// are read; the body is read by ReadBody, within the request's time-out.
class HTTPResponse {
 public:
  struct Conn;
  HTTPResponse();
  ~HTTPResponse();
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  int StatusCode = 0;
  std::string Status;                                      // "200 OK"
  std::string Proto;                                       // "HTTP/1.1"
  std::map<std::string, std::vector<std::string>> Header;  // canonical keys

  // The first value of a header, "" when absent.
  std::string GetHeader(const std::string& key) const;
  // Reads the whole remaining body.
  core::Result<std::string> ReadBody();
  // Appends the remaining body to body; on a failure body keeps what was
  // read before it.
  core::Error ReadBodyInto(std::string& body);
  // Closes the connection; the rest of the body is dropped.
  void Close();

 private:
  friend core::Result<std::shared_ptr<HTTPResponse>> SendHTTPRequest(const std::string&, const std::string&,
                                                                     const std::string&, const std::string&,
                                                                     const std::string&, const std::string&,
                                                                     const std::map<std::string, std::string>&,
                                                                     const std::string&, int);
  std::unique_ptr<Conn> conn_;
  std::string op_;  // "Post \"url\"" style prefix of read errors
  bool chunked_ = false;
  int64_t remaining_ = -1;  // bytes of the body left, -1: until the connection ends
  bool done_ = false;
};

// Sends one request. For "https" the three TLS files give the client
// certificate and the only trusted CAs, and the server is verified against
// server_name (or the URL's host); when they cannot be loaded the request
// goes without client certificate, verified against the default trust
// anchors. "http" ignores the TLS arguments. The time-out in seconds covers
// connecting, the request and the response body; 0 means none.
core::Result<std::shared_ptr<HTTPResponse>> SendHTTPRequest(const std::string& method, const std::string& url,
                                                            const std::string& ca_file, const std::string& cert_file,
                                                            const std::string& key_file, const std::string& server_name,
                                                            const std::map<std::string, std::string>& headers,
                                                            const std::string& body, int timeout_seconds);

// The canonical form of a header key ("content-type" -> "Content-Type").
std::string CanonicalHeaderKey(const std::string& key);

}  // namespace util
