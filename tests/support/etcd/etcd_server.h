// A real etcd server for tests and benchmarks: started on free loopback
// ports in a temporary directory, plain or with TLS (a CA and certificates
// made with the openssl command), stopped and removed at the end. It may be
// a cluster of several members, so that the cluster keeps serving while one
// member is stopped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace etcdtest {

struct ServerOptions {
  bool tls = false;
  int members = 1;
  // Member i listens on 127.0.0.<i+1>, and with TLS its certificate names
  // that address only (member 0's also localhost); otherwise every member
  // listens on 127.0.0.1 with a certificate for 127.0.0.1 and localhost.
  bool distinct_hosts = false;
};

class EtcdServer {
 public:
  // Starts a server (every member) and waits until it answers.
  static core::Result<std::unique_ptr<EtcdServer>> Start(const ServerOptions& opts = {});
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // Stops the server, every member (the data stays).
  core::Error Stop();
  // Starts it again on the same ports with the same data.
  core::Error Restart();
  bool running() const { return members_[0].pid > 0; }
  // One member of a cluster.
  core::Error StopMember(int i);
  core::Error RestartMember(int i);
  int members() const { return static_cast<int>(members_.size()); }

  // "127.0.0.1:<port>", as the store's configuration names it: member 0, or
  // member i.
  std::string endpoint() const { return endpoint(0); }
  std::string endpoint(int i) const;
  const std::string& dir() const { return dir_; }
  int client_port() const { return members_[0].client_port; }
  int client_port(int i) const { return members_[static_cast<std::size_t>(i)].client_port; }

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
  // From the next start of a member on, it serves with a certificate of the
  // second CA and takes client certificates of that CA only (the renewal
  // of a cluster's certificates); the first CA's no longer connect.
  void ServeWithOtherCA() { other_ca_ = true; }

 private:
  struct Member {
    std::string host;
    int client_port = 0;
    int peer_port = 0;
    pid_t pid = -1;
  };
  EtcdServer() = default;
  core::Error MakeCertificates();
  std::string InitialCluster() const;
  core::Error Launch(int i);
  core::Error WaitReady(int i);

  ServerOptions opts_;
  bool other_ca_ = false;  // set by ServeWithOtherCA
  std::string dir_;
  std::vector<Member> members_;
};

// Runs a program (no shell) and waits; an error with its output when it
// fails.
core::Error RunCommand(const std::vector<std::string>& argv);

// A store name that no other test of any binary uses.
std::string UniqueName(const std::string& base);

}  // namespace etcdtest
