/*
 * Runs etcd members as child processes and takes them through start, stop and restart. Start
 * prepares the directory, certificates and ports, then launches all members before it waits for
 * the first, because a cluster answers only once a majority is up. Launch stores the child's pid
 * in its Member, and a positive pid is what the stopping code goes by. Restarts keep the ports and
 * data directories that Start settled on.
 */
#include "etcd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/fmt.h"
#include "pkg/datastore/etcdserverpb/rpc.grpc.pb.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace etcdtest {

namespace {

// Port 0 lets the kernel choose a free port, which is read back before the socket closes. The port
// is then free but not reserved: another process can take it before etcd binds it, which is one
// reason why Start makes several attempts. Returns -1 when no socket can be bound.
int FreePort(const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts argv with its output appended to log; the child dies with us.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers borrow the strings of argv, which outlive the call. The list is complete before
  // the child exists, so the child has only system calls left to make.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Close-on-exec applies to this descriptor but not to its dup2 copies, so etcd inherits just 1
  // and 2. Appending keeps the output of earlier starts in the same log.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = testsupport::SpawnChild([&] {
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(args[0], args.data());
  });
  if (out >= 0) ::close(out);
  return pid;
}

}  // namespace

core::Error RunCommand(const std::vector<std::string>& argv) {
  testsupport::Finished run = testsupport::RunToEnd(argv, true);
  if (run.status != 0) return core::Errorf("%s failed: %s", argv[0], run.output);
  return {};
}

std::string UniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  // Drawn once per process, so names from two processes that had the same pid at different times,
  // or in different pid namespaces, still differ. A name looks like base-4711-3fa2-1, ending in
  // the counter.
  static const unsigned salt = std::random_device{}();
  return core::Sprintf("%s-%d-%x-%d", base, static_cast<int>(::getpid()), salt % 0xffff, ++counter);
}

core::Result<std::unique_ptr<EtcdServer>> EtcdServer::Start(const ServerOptions& opts) {
  // From here on each early return destroys s, which stops the members launched so far and removes
  // the directory.
  std::unique_ptr<EtcdServer> s(new EtcdServer());
  s->opts_ = opts;
  try {
    s->dir_ = testsupport::MakeTempDir("quarn-etcd-");
  } catch (const std::exception& e) {
    return core::Error::New(e.what());
  }
  // At least one member exists even when opts asks for zero or fewer; running() and endpoint()
  // read members_[0] unchecked.
  s->members_.resize(static_cast<std::size_t>(std::max(opts.members, 1)));
  for (std::size_t i = 0; i < s->members_.size(); ++i) {
    s->members_[i].host = opts.distinct_hosts ? core::Sprintf("127.0.0.%d", static_cast<int>(i) + 1) : "127.0.0.1";
  }
  // The hosts must be set by now, since the certificates name them. Ports do not appear in
  // certificates, so one set serves all attempts below.
  if (opts.tls) {
    if (auto err = s->MakeCertificates()) return err;
  }
  core::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // FreePort releases its port before returning, so two calls can yield the same number. A
    // failed insert marks the draw as unusable, and the attempt is spent.
    std::set<int> taken;
    bool ports = true;
    for (auto& m : s->members_) {
      m.client_port = FreePort(m.host);
      m.peer_port = FreePort(m.host);
      ports = ports && m.client_port > 0 && m.peer_port > 0 && taken.insert(m.client_port).second &&
              taken.insert(m.peer_port).second;
    }
    if (!ports) continue;
    last = {};
    for (int i = 0; i < s->members() && !last; ++i) {
      // etcd ignores --initial-cluster once its data directory holds a member, so data from a
      // failed attempt would keep that attempt's peer ports.
      std::filesystem::remove_all(core::Sprintf("%s/data-%d", s->dir_, i));
      last = s->Launch(i);
    }
    for (int i = 0; i < s->members() && !last; ++i) last = s->WaitReady(i);
    if (!last) return s;
    s->Stop();
  }
  // last is empty here only if no attempt got as far as launching a member.
  return last ? last : core::Error::New("no free ports for etcd");
}

EtcdServer::~EtcdServer() {
  Stop();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string EtcdServer::endpoint(int i) const {
  const Member& m = members_[static_cast<std::size_t>(i)];
  return core::Sprintf("%s:%d", m.host, m.client_port);
}

// Joins one name=url entry per member with commas. Each name and peer URL must equal what Launch
// passes as --name and --initial-advertise-peer-urls, or etcd refuses to start.
std::string EtcdServer::InitialCluster() const {
  std::string out;
  for (int i = 0; i < members(); ++i) {
    const Member& m = members_[static_cast<std::size_t>(i)];
    if (!out.empty()) out += ',';
    out += core::Sprintf("quarn-test-%d=http://%s:%d", i, m.host, m.peer_port);
  }
  return out;
}

// Serves first starts and restarts alike: when the data directory already holds a member, etcd
// takes its membership from there and disregards the initial cluster flags.
core::Error EtcdServer::Launch(int i) {
  Member& m = members_[static_cast<std::size_t>(i)];
  std::string scheme = opts_.tls ? "https" : "http";
  std::string client_url = core::Sprintf("%s://%s:%d", scheme, m.host, m.client_port);
  // Peer traffic is plain http even with TLS on; the certificates cover the client side only.
  std::string peer_url = core::Sprintf("http://%s:%d", m.host, m.peer_port);
  std::vector<std::string> argv{"/usr/bin/etcd",
                                core::Sprintf("--name=quarn-test-%d", i),
                                core::Sprintf("--data-dir=%s/data-%d", dir_, i),
                                "--listen-client-urls=" + client_url,
                                "--advertise-client-urls=" + client_url,
                                "--listen-peer-urls=" + peer_url,
                                "--initial-advertise-peer-urls=" + peer_url,
                                "--initial-cluster=" + InitialCluster(),
                                "--initial-cluster-state=new",
                                "--logger=zap",
                                "--log-level=warn"};
  if (opts_.tls) {
    // The name must match a file from MakeCertificates: with distinct hosts, member 1 under the
    // second CA uses other-server-1.
    std::string cert = opts_.distinct_hosts ? core::Sprintf("server-%d", i) : std::string("server");
    if (other_ca_) cert = "other-" + cert;
    argv.push_back("--cert-file=" + dir_ + "/tls/" + cert + ".crt");
    argv.push_back("--key-file=" + dir_ + "/tls/" + cert + ".key");
    argv.push_back("--trusted-ca-file=" + (other_ca_ ? other_ca_file() : ca_file()));
    argv.push_back("--client-cert-auth=true");
  }
  m.pid = Spawn(argv, core::Sprintf("%s/etcd-%d.log", dir_, i));
  if (m.pid <= 0) return core::Error::New("cannot start etcd");
  return {};
}

static bool PortAccepts(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

core::Error EtcdServer::WaitReady(int i) {
  Member& m = members_[static_cast<std::size_t>(i)];
  const std::string log = core::Sprintf("%s/etcd-%d.log", dir_, i);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (opts_.tls) {
    grpc::SslCredentialsOptions o;
    // The same switch as in Launch picks the CA and client pair, because the member turns away a
    // client whose certificate its trusted CA did not sign.
    o.pem_root_certs = ReadFile(other_ca_ ? other_ca_file() : ca_file());
    o.pem_cert_chain = ReadFile(other_ca_ ? other_client_cert_file() : client_cert_file());
    o.pem_private_key = ReadFile(other_ca_ ? other_client_key_file() : client_key_file());
    creds = grpc::SslCredentials(o);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    // A successful waitpid reaps the child, after which the kernel may give its pid to another
    // process. Resetting it to -1 keeps StopMember from signalling a stranger.
    if (::waitpid(m.pid, &st, WNOHANG) == m.pid) {
      m.pid = -1;
      return core::Errorf("etcd exited: %s", ReadFile(log));
    }
    // A cheap probe while the port is still closed. An accepted connection shows only that the
    // port is bound, so a real request follows.
    if (!PortAccepts(m.host, m.client_port)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // a fresh channel, so that no back-off of an earlier refusal holds us up
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto ch = grpc::CreateCustomChannel(endpoint(i), creds, args);
    auto kv = etcdserverpb::KV::NewStub(ch);
    grpc::ClientContext cc;
    // The call waits for the channel to connect instead of failing at once. The 2 second deadline
    // bounds one try, so that the loop gets back to checking whether etcd has exited.
    cc.set_wait_for_ready(true);
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    etcdserverpb::RangeRequest req;
    req.set_key("ready");
    etcdserverpb::RangeResponse resp;
    // The key need not exist, as a range without matches is still a success. The read is
    // linearizable by default, so it needs a working majority and not just this member.
    if (kv->Range(&cc, req, &resp).ok()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return core::Errorf("etcd did not answer: %s", ReadFile(log));
}

core::Error EtcdServer::StopMember(int i) {
  Member& m = members_[static_cast<std::size_t>(i)];
  // Never started or already reaped, so stopping twice does nothing.
  if (m.pid <= 0) return {};
  ::kill(m.pid, SIGTERM);
  int st = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pid_t r = ::waitpid(m.pid, &st, WNOHANG);
    // waitpid gives 0 while the child runs. An error other than an interruption means there is no
    // child left to wait for.
    if (r == m.pid || (r < 0 && errno != EINTR)) break;
    // After 10 seconds the member is killed and waited for without a limit, so its ports and its
    // hold on the data directory are gone before a restart.
    if (std::chrono::steady_clock::now() > until) {
      ::kill(m.pid, SIGKILL);
      ::waitpid(m.pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m.pid = -1;
  return {};
}

core::Error EtcdServer::Stop() {
  for (int i = 0; i < members(); ++i) StopMember(i);
  return {};
}

core::Error EtcdServer::RestartMember(int i) {
  StopMember(i);
  core::Error last;
  // the old ports may take a moment to be free again
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Failing to spawn is returned at once; only a member that started but did not become ready is
    // tried again.
    if (auto err = Launch(i)) return err;
    last = WaitReady(i);
    if (!last) return {};
    StopMember(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return last;
}

core::Error EtcdServer::Restart() {
  Stop();
  core::Error last;
  // the old ports may take a moment to be free again
  for (int attempt = 0; attempt < 20; ++attempt) {
    last = {};
    // last ends both loops at the first error. Here a failed Launch also counts as an attempt to
    // repeat, unlike in RestartMember. All members must be launched before the first wait, or that
    // wait would lack a majority.
    for (int i = 0; i < members() && !last; ++i) last = Launch(i);
    for (int i = 0; i < members() && !last; ++i) last = WaitReady(i);
    if (!last) return {};
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return last;
}

core::Error EtcdServer::MakeCertificates() {
  std::string d = dir_ + "/tls";
  std::filesystem::create_directories(d);
  const std::string openssl = "/usr/bin/openssl";
  auto key = [&](const std::string& name) {
    return RunCommand({openssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
                       d + "/" + name + ".key"});
  };
  auto ca = [&](const std::string& name, const std::string& cn) -> core::Error {
    if (auto err = key(name)) return err;
    return RunCommand({openssl, "req", "-x509", "-new", "-key", d + "/" + name + ".key", "-sha256", "-days", "2",
                       "-subj", "/CN=" + cn, "-out", d + "/" + name + ".crt"});
  };
  // Makes a key, a signing request and an extension file, then has the named CA sign them into
  // name.crt. The CA's own files must exist already.
  auto leaf = [&](const std::string& name, const std::string& ca_name, const std::string& cn,
                  const std::string& ext) -> core::Error {
    if (auto err = key(name)) return err;
    if (auto err = RunCommand({openssl, "req", "-new", "-key", d + "/" + name + ".key", "-subj", "/CN=" + cn, "-out",
                               d + "/" + name + ".csr"})) {
      return err;
    }
    // The temporary stream closes at the end of this statement, so the text is on file before
    // openssl reads it.
    std::ofstream(d + "/" + name + ".ext") << ext;
    return RunCommand({openssl, "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/" + ca_name + ".crt",
                       "-CAkey", d + "/" + ca_name + ".key", "-CAcreateserial", "-sha256", "-days", "2", "-extfile",
                       d + "/" + name + ".ext", "-out", d + "/" + name + ".crt"});
  };
  if (auto err = ca("ca", "quarn-test-ca")) return err;
  if (auto err = ca("other-ca", "quarn-other-ca")) return err;
  // the server certificates of either CA (the second one's for
  // ServeWithOtherCA)
  for (const std::string prefix : {"", "other-"}) {
    // The empty prefix pairs server with ca, and "other-" pairs other-server with other-ca.
    const std::string ca_name = prefix + "ca";
    if (opts_.distinct_hosts) {
      // each member's certificate names its own address (the first one also
      // localhost)
      for (int i = 0; i < members(); ++i) {
        const std::string& host = members_[static_cast<std::size_t>(i)].host;
        std::string names = "IP:" + host + (i == 0 ? ",DNS:localhost" : "");
        // clientAuth is needed as well because etcd's built-in gateway connects to its own client
        // port with the server certificate.
        if (auto err = leaf(prefix + core::Sprintf("server-%d", i), ca_name, host,
                            "subjectAltName=" + names + "\nextendedKeyUsage=serverAuth,clientAuth\n")) {
          return err;
        }
      }
    } else if (auto err =
                   leaf(prefix + "server", ca_name, "localhost",
                        "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n")) {
      return err;
    }
  }
  if (auto err = leaf("client", "ca", "quarn-client", "extendedKeyUsage=clientAuth\n")) return err;
  // Same subject as the first client certificate, so the two differ in issuer and key but not in
  // name.
  if (auto err = leaf("other-client", "other-ca", "quarn-client", "extendedKeyUsage=clientAuth\n")) return err;
  return {};
}

core::Result<std::string> EtcdServer::MakeClientDir(const std::string& name) {
  std::string d = dir_ + "/clients/" + name;
  std::error_code ec;
  // A directory that exists already is no error, so calls with the same name share one. It goes
  // away with dir_.
  std::filesystem::create_directories(d, ec);
  if (ec) return core::Errorf("mkdir %s: %s", d, ec.message());
  return d;
}

}  // namespace etcdtest
