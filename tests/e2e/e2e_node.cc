/*
 * Sets up and drives one node for end-to-end tests: a directory with its configuration, a storage
 * pool on a loop device, and a daemon process. The constructor prepares all this but starts
 * nothing; Isolate and StoreTLS change the set-up and so must come before Launch or Start. After
 * that, tests act through the command-line program, the daemon's sockets or a client, while
 * Stored, Store and WipeStore go to etcd directly. The destructor stops the daemon, unmounts what
 * is left and then removes the pool, because a later step needs the earlier ones done.
 */
#include "e2e_node.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/quarnctl/utils/node.h"
#include "etcd_env.h"
#include "pkg/datastore/etcdserverpb/rpc.grpc.pb.h"
#include "support/tree_paths.h"
#include "util/host.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two configurations are written and must agree on the data and log directories: the JSON beside
// the copied command-line program and the YAML file for the daemon. The address of etcd is read
// here, so it has to be known before a Node is made.
Node::Node(quarntest::LvmStandin& lvm, const std::string& node_name, const std::string& domain, int pool_mib,
           int loglevel)
    : lvm_(lvm), dir_("qe"), unmount_(dir_.path()), name_(node_name), domain_(domain) {
  // Counts across all nodes of the process, so that each gets a pool name of its own: p1, p2 and
  // so on.
  static int made = 0;
  std::string pool = "p";
  pool += std::to_string(++made);
  pool_ = lvm_.VgName(pool);
  fs::create_directories(dir_.path() + "/bin");
  fs::create_directories(data_dir());
  fs::create_directories(dir_.path() + "/log");
  fs::copy_file(testsupport::BinaryPath("/bin/quarnctl"), dir_.path() + "/bin/quarnctl");
  quarnctl_test::WriteFile(dir_.path() + "/bin/quarnctl_deps.json", "{\"vmid\":\"vm-e2e\",\"datadir\":\"" + data_dir() +
                                                                        "\",\"logdir\":\"" + dir_.path() + "/log\"}");
  config_ = dir_.path() + "/quarn.yml";
  // StoreTLS searches for the datastore lines exactly as they are laid out here, so a change to
  // them must be made there too.
  quarnctl_test::WriteFile(
      config_, "datadir: " + data_dir() + "\nlogdir: " + dir_.path() + "/log\nloglevel: " + std::to_string(loglevel) +
                   "\nnodename: " + node_name + "\nmountpoint: " + dir_.path() + "/volumes\ndomain: " + domain +
                   "\ndatastore:\n  endpoints: [" + etcdtest::EtcdEnvironment::server().endpoint() +
                   "]\ndrivers:\n  - name: blockdev\n    pools:\n      - name: " + pool_ +
                   "\n        devices: " + lvm_.MakeLoopDevice(pool_mib) + "\n        priority: 1\n");
}

Node::~Node() {
  if (daemon_) Stop();
  auto mounts = Mounts();
  // /proc/mounts lists mounts in the order they were made. Going backwards takes off a mount
  // before the one it may lie on, and -l detaches even one that is still busy.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) quarntest::RunCapture({"umount", "-l", *it});
  // the pool's group with its volumes, so that loop devices do not pile up
  if (lvm_state_.empty()) {
    lvm_.Run({"vgremove", "-f", pool_});
  } else {
    // An isolated node's group is recorded in its own state directory, so the command has to be
    // pointed there.
    quarntest::RunCapture(WithLvmState({"vgremove", "-f", pool_}));
    quarntest::RunCapture(WithLvmState({lvm_.dir() + "/bin/vgs", "--cleanup"}));
  }
}

// Puts env in front of the command, so that the variable is set for that child alone and nodes
// with different states can run side by side. For example, lvs becomes /usr/bin/env
// QUARN_LVM_STATE=... lvs. A node that is not isolated gets its command back unchanged.
std::vector<std::string> Node::WithLvmState(std::vector<std::string> argv) const {
  if (lvm_state_.empty()) return argv;
  argv.insert(argv.begin(), {"/usr/bin/env", "QUARN_LVM_STATE=" + lvm_state_});
  return argv;
}

// Gives the node its own LVM state and host name. The name is set inside a new UTS namespace, so
// the machine's own name stays as it is. In the inner shell $0 is the host name and $@ the daemon
// with its arguments. Launch picks the script by the host name being set, so it must not be empty.
void Node::Isolate(const std::string& host) {
  ASSERT_EQ(daemon_, nullptr);
  host_ = host;
  lvm_state_ = dir_.path() + "/lvm-state";
  fs::create_directories(lvm_state_);
  // The daemon's program: a script that sets the state and the host name,
  // then becomes the daemon (the same process, so signals reach it).
  quarnctl_test::WriteFile(dir_.path() + "/bin/quarn-isolated",
                           "#!/bin/sh\nexport QUARN_LVM_STATE='" + lvm_state_ +
                               "'\nexec unshare --uts /bin/sh -c 'hostname \"$0\" && exec \"$@\"' '" + host + "' '" +
                               testsupport::BinaryPath("/bin/quarn") + "' \"$@\"\n");
  // The script is started as a program, so its owner needs the execute permission.
  fs::permissions(dir_.path() + "/bin/quarn-isolated", fs::perms::owner_all);
}

// Adds the keys by editing the configuration text, which the daemon is given at launch. Call it
// once: the searched lines remain in place, so a second call would insert the keys again.
void Node::StoreTLS(const std::string& ca_file, const std::string& cert_file, const std::string& key_file) {
  ASSERT_EQ(daemon_, nullptr);
  std::ifstream in(config_);
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  const std::string endpoints = "\ndatastore:\n  endpoints: [" + etcdtest::EtcdEnvironment::server().endpoint() + "]\n";
  auto at = config.find(endpoints);
  ASSERT_NE(at, std::string::npos) << config;
  // The searched text ends with a line break, so the keys begin on a new line, and their indent of
  // two keeps them inside the datastore section.
  config.insert(at + endpoints.size(), "  tlsenable: true\n  cafile: " + ca_file + "\n  certfile: " + cert_file +
                                           "\n  keyfile: " + key_file + "\n");
  quarnctl_test::WriteFile(config_, config);
}

std::string Node::host() const { return host_.empty() ? util::Hostname() : host_; }

// Returns once the socket is being served, which can be before the engine is up; Start waits for
// that.
void Node::Launch() {
  ASSERT_EQ(daemon_, nullptr);
  daemon_ = std::make_unique<quarnd_test::DaemonProcess>(config_, dir_.path() + "/out.txt",
                                                         host_.empty() ? "" : dir_.path() + "/bin/quarn-isolated");
  ASSERT_TRUE(quarnd_test::WaitServing(*daemon_, sock())) << quarnd_test::ReadFile(dir_.path() + "/out.txt");
}

// Launches the daemon unless it already runs, then asks for the pools every 50 ms for up to 60
// seconds. With pool_served false a successful answer is enough; otherwise the answer must also
// hold an entry under this node's name.
void Node::Start(bool pool_served) {
  if (!daemon_) {
    // A fatal assertion in Launch returns only from Launch; without this wrapper the loop below
    // would go on waiting for a daemon that never came up.
    ASSERT_NO_FATAL_FAILURE(Launch());
  }
  // Up once the configured pool is served.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    auto pools = utils::NewQuarnClientAt([this] { return sock(); }, "mirot", 180)->ListResourcePool({"", true});
    if (pools.ok() && (!pool_served || (pools->ResourcePools && pools->ResourcePools->count(name_)))) return;
    std::this_thread::sleep_for(50ms);
  }
  FAIL() << "the daemon's engine did not come up" << (pool_served ? " with its pool\n" : "\n") << Log();
}

// SIGTERM lets the daemon shut down by itself. Clearing daemon_ allows a new Start on the same
// directories; without a daemon this does nothing.
void Node::Stop() {
  if (!daemon_) return;
  daemon_->Stop(SIGTERM);
  daemon_.reset();
}

// SIGKILL cannot be caught, so the daemon gets no chance to tidy up, and the next Start meets
// whatever it left behind.
void Node::Kill() {
  if (!daemon_) return;
  daemon_->Stop(SIGKILL);
  daemon_.reset();
}

quarnctl_test::RunResult Node::Ctl(const std::vector<std::string>& args, const std::string& stdin_data) const {
  std::vector<std::string> argv{dir_.path() + "/bin/quarnctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return quarnctl_test::RunProcess(WithLvmState(argv), stdin_data);
}

std::string Node::Env(const std::vector<Vol>& vols) const {
  // Made an array explicitly: with no volumes it prints as [], where a default value would print
  // as null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& v : vols) {
    list.push_back({{"name", v.name},
                    {"size", v.size},
                    {"fsType", "ext4"},
                    {"volumeType", pool_},
                    {"containerPath", "/" + v.name},
                    {"mode", v.mode},
                    {"deletePolicy", v.policy}});
  }
  return list.dump();
}

quarnctl_test::RunResult Node::Setup(const std::string& instance, const std::vector<Vol>& vols,
                                     const std::string& model) const {
  std::vector<std::string> args{"volume", "setup", "--instance-id", instance, "--env", Env(vols)};
  // An empty model leaves the option out altogether. It is separate from the mode of each volume,
  // which travels inside the JSON.
  if (!model.empty()) {
    args.push_back("--mode");
    args.push_back(model);
  }
  return Ctl(args);
}

// Failed checks are recorded without ending the test, and a missing or malformed mountdir gives an
// empty map.
std::map<std::string, std::string> Node::SetupOk(const std::string& instance, const std::vector<Vol>& vols) const {
  quarnctl_test::RunResult r = Setup(instance, vols);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto j = Printed(r);
  EXPECT_EQ(j.value("status", ""), "success") << r.out;
  std::map<std::string, std::string> out;
  if (!j["mountdir"].is_array()) return out;
  for (const auto& e : j["mountdir"]) {
    std::string s = e.get<std::string>();
    // Splits at the last colon, so a colon in the first part does no harm: "/x:y:/data" is stored
    // as "/x:y" under "/data".
    auto colon = s.rfind(':');
    out[s.substr(colon + 1)] = s.substr(0, colon);
  }
  return out;
}

std::map<std::string, nlohmann::json> Node::List(const std::string& instance) const {
  auto r = Ctl({"volume", "list", "--instance-id", instance});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, nlohmann::json> out;
  // The last argument turns off exceptions: text that is not JSON gives a discarded value, which
  // is tested next.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j["volumes"].is_array()) return out;
  for (const auto& v : j["volumes"]) {
    // user-config is itself JSON stored as a string, hence the second parse. A volume without a
    // name in it is filed under the empty key.
    auto cfg = nlohmann::json::parse(v["metadata"].value("user-config", "{}"), nullptr, false);
    out[cfg.is_object() ? cfg.value("name", "") : ""] = v;
  }
  return out;
}

std::vector<std::string> Node::Lvs() const {
  auto [rc, text] = quarntest::RunCapture(WithLvmState({"lvs", "--noheadings", "-o", "lv_name", pool_}));
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string lv;
  while (in >> lv) out.push_back(lv);
  return out;
}

std::vector<std::string> Node::Mounts() const {
  std::vector<std::string> out;
  std::ifstream mounts("/proc/mounts");
  std::string dev, path, rest;
  // getline takes the remaining fields, so the next round starts on a new line.
  while (mounts >> dev >> path && std::getline(mounts, rest)) {
    // The slash at the end keeps out a sibling directory whose name merely starts with this one's.
    if (path.rfind(dir_.path() + "/", 0) == 0) out.push_back(path);
  }
  return out;
}

namespace {

// A client of the test's etcd, past the daemon.
std::unique_ptr<etcdserverpb::KV::Stub> EtcdKv() {
  grpc::ChannelArguments args;
  // Gives the channel connections of its own, so it does not share one, or its reconnect delay,
  // with other channels of this process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = grpc::CreateCustomChannel(etcdtest::EtcdEnvironment::server().endpoint(),
                                      grpc::InsecureChannelCredentials(), args);
  return etcdserverpb::KV::NewStub(ch);
}

}  // namespace

// Without a range end the request asks for exactly one key. A missing key and an empty value both
// give "".
std::string Node::Stored(const std::string& rel_key) const {
  grpc::ClientContext cc;
  // A gRPC call has no deadline unless one is set, and an etcd that does not answer would hang the
  // test.
  cc.set_deadline(std::chrono::system_clock::now() + 10s);
  etcdserverpb::RangeRequest req;
  req.set_key("/quarn/1.0/" + domain_ + "/" + rel_key);
  etcdserverpb::RangeResponse resp;
  auto st = EtcdKv()->Range(&cc, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return resp.kvs_size() > 0 ? resp.kvs(0).value() : "";
}

// An empty value deletes the key, the counterpart of Stored, which gives "" for a missing one.
void Node::Store(const std::string& rel_key, const std::string& value) const {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 10s);
  const std::string key = "/quarn/1.0/" + domain_ + "/" + rel_key;
  grpc::Status st;
  if (value.empty()) {
    etcdserverpb::DeleteRangeRequest req;
    req.set_key(key);
    etcdserverpb::DeleteRangeResponse resp;
    st = EtcdKv()->DeleteRange(&cc, req, &resp);
  } else {
    etcdserverpb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    etcdserverpb::PutResponse resp;
    st = EtcdKv()->Put(&cc, req, &resp);
  }
  EXPECT_TRUE(st.ok()) << st.error_message();
}

void Node::WipeStore() const {
  auto kv = EtcdKv();
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 10s);
  etcdserverpb::DeleteRangeRequest req;
  std::string prefix = "/quarn/1.0/" + domain_ + "/";
  std::string end = prefix;
  // Raising the last byte turns "/" into "0", so the range from ".../name/" up to ".../name0"
  // covers each key below the prefix and none of a domain that only starts with the same letters.
  end.back() = static_cast<char>(end.back() + 1);
  req.set_key(prefix);
  req.set_range_end(end);
  etcdserverpb::DeleteRangeResponse resp;
  auto st = kv->DeleteRange(&cc, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Deleting nothing would mean that the prefix is wrong or the daemon had stored nothing.
  EXPECT_GT(resp.deleted(), 0);
}

// The lambda captures this, so the Node has to outlive the client.
std::shared_ptr<client::QuarnClient> Node::Client(const std::string& ns) const {
  return utils::NewQuarnClientAt([this] { return sock(); }, ns, 180);
}

// The request is written out by hand, so the content length must be the exact number of bytes in
// body. The namespace header is left out when ns is empty.
quarnd_test::Answer Node::Plugin(const std::string& route, const std::string& body, std::chrono::milliseconds wait,
                                 const std::string& ns) const {
  std::string head = "POST " + route + " HTTP/1.1\r\nHost: \r\nContent-Type: application/json\r\n";
  if (!ns.empty()) head += "X-Namespace-Id: " + ns + "\r\n";
  return quarnd_test::Exchange(plugin_sock(),
                               head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, wait);
}

quarnctl_test::RunResult Node::Restore() const { return Ctl({"restore", "--hostName", host()}); }

// Sends a real request with {} as its body. An error status other than 501 still counts as served,
// since only the presence of the route matters.
bool Node::Serves(const std::string& method, const std::string& route) const {
  auto a = quarnd_test::Exchange(sock(), method + " /v1" + route +
                                             " HTTP/1.1\r\nHost: \r\nContent-Type: application/json\r\n"
                                             "Content-Length: 2\r\n\r\n{}");
  return a.status != 501;
}

std::string Node::Log() const { return quarnd_test::ReadFile(dir_.path() + "/log/quarn.log"); }

// Parses the whole output first and then only its last line, so a record after other messages is
// still found. If neither is JSON the result is null. Trailing line breaks are removed beforehand,
// as otherwise the last line would be empty.
nlohmann::json Printed(const quarnctl_test::RunResult& r) {
  std::string text = r.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  // an indented record spans lines: take the whole output then
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) return j;
  if (nl != std::string::npos) j = nlohmann::json::parse(text.substr(nl + 1), nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

// Returns the first line only, without its line break, and "" for a file that cannot be opened.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace e2e
