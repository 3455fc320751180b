// A real etcd server for tests and benchmarks: started on free loopback
// ports in a temporary directory, plain or with TLS (a CA and certificates
// made with the openssl command), stopped and removed at the end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace etcdtest {

struct ServerOptions {
  bool tls = false;
};

class EtcdServer {
 public:
  // Starts a server and waits until it answers.
  static core::Result<std::unique_ptr<EtcdServer>> Start(const ServerOptions& opts = {});
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // Stops the server (its data stays).
  core::Error Stop();
  // Starts it again on the same ports with the same data.
  core::Error Restart();
  bool running() const { return pid_ > 0; }

  // "127.0.0.1:<port>", as the store's configuration names it.
  std::string endpoint() const;
  const std::string& dir() const { return dir_; }
  int client_port() const { return client_port_; }

  // TLS material (empty without TLS): the CA, the client's certificate and
  // key, and a second CA that signed nothing of this server.
  std::string ca_file() const { return dir_ + "/tls/ca.crt"; }
  std::string client_cert_file() const { return dir_ + "/tls/client.crt"; }
  std::string client_key_file() const { return dir_ + "/tls/client.key"; }
  std::string other_ca_file() const { return dir_ + "/tls/other-ca.crt"; }
  std::string other_client_cert_file() const { return dir_ + "/tls/other-client.crt"; }
  std::string other_client_key_file() const { return dir_ + "/tls/other-client.key"; }
  // A directory of its own for one set of client files.
  core::Result<std::string> MakeClientDir(const std::string& name);

 private:
  EtcdServer() = default;
  core::Error MakeCertificates();
  core::Error Launch();
  core::Error WaitReady();

  ServerOptions opts_;
  std::string dir_;
  int client_port_ = 0;
  int peer_port_ = 0;
  pid_t pid_ = -1;
};

// Runs a program (no shell) and waits; an error with its output when it
// fails.
core::Error RunCommand(const std::vector<std::string>& argv);

// A store name that no other test of any binary uses.
std::string UniqueName(const std::string& base);

}  // namespace etcdtest
