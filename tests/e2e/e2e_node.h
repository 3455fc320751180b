// One quarn node for the end-to-end tests and benchmarks: the real `quarn`
// daemon as a process on the real etcd with a resource pool on loop devices
// (the LVM stand-in, or real LVM2 with QUARN_REAL_LVM=1), and the real
// `quarnctl` run as processes against it from a tree of its own. Owned by one
// test; everything it made (processes, mounts, the tree) goes with it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/quarn/daemon_process.h"
#include "cmd/quarnctl/tool_runner.h"
#include "etcd_env.h"
#include "pkg/client/client.h"
#include "support/lvm/lvm_standin.h"
#include "support/temp_dir.h"
#include "util/util_support.h"

namespace e2e {

// One volume of a setup request, as the platform writes it.
struct Vol {
  std::string name;
  std::string size = "32m";
  std::string mode = "private";
  std::string policy = "delete";
};

class Node {
 public:
  // A node named node_name, its daemon storing under domain on the test etcd,
  // with one configured pool of pool_mib MiB on a fresh loop device, logging
  // at loglevel.
  Node(quarntest::LvmStandin& lvm, const std::string& node_name, const std::string& domain, int pool_mib = 400,
       int loglevel = 6);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Gives the node a machine of its own as far as its daemon and tool can
  // tell: the host name host (the daemon runs in a UTS namespace of its own)
  // and LVM stand-in state of its own, so that it sees only its own volume
  // groups. For two nodes on one machine; call before the first start. Not
  // for real LVM2 (the test skips there).
  void Isolate(const std::string& host);
  // The host name the node's daemon gives as its alias name.
  std::string host() const;
  // The daemon talks to etcd over TLS with the files at these paths (the key
  // encrypted with the key chain that lies beside them). Call before the
  // first start.
  void StoreTLS(const std::string& ca_file, const std::string& cert_file, const std::string& key_file);

  // Starts the daemon and waits until its engine is up and has restored the
  // node, with its configured pool served when pool_served.
  void Start(bool pool_served = true);
  // Starts the daemon and waits only until it answers on its socket (its
  // engine may still be coming up).
  void Launch();
  // Stops it with SIGTERM (orderly) or SIGKILL and reaps it. A daemon that
  // does not end within 30 s fails the test and is killed.
  void Stop();
  void Kill();
  bool running() const { return daemon_ != nullptr; }

  // Runs quarnctl with args (the program name not included).
  quarnctl_test::RunResult Ctl(const std::vector<std::string>& args, const std::string& stdin_data = "") const;
  // `volume setup` of vols for instance; the printed record.
  quarnctl_test::RunResult Setup(const std::string& instance, const std::vector<Vol>& vols,
                                 const std::string& model = "") const;
  // `volume setup` that is expected to succeed; the mount paths it printed,
  // by container path.
  std::map<std::string, std::string> SetupOk(const std::string& instance, const std::vector<Vol>& vols) const;
  // The request text of vols.
  std::string Env(const std::vector<Vol>& vols) const;
  // `volume list --instance-id`: volume name -> listed entry (name, size, metadata).
  std::map<std::string, nlohmann::json> List(const std::string& instance) const;

  // The logical volumes of the node's pool.
  std::vector<std::string> Lvs() const;
  // Mount paths below the node's tree.
  std::vector<std::string> Mounts() const;
  // `restore --hostName` of this machine's host name.
  quarnctl_test::RunResult Restore() const;
  // Whether the daemon serves the route yet (does not answer 501). Only
  // routes that change nothing with an empty request are asked.
  bool Serves(const std::string& method, const std::string& route) const;
  // Deletes every record of the daemon's store name in etcd.
  void WipeStore() const;
  // The value of a key of the daemon's store name in etcd (relative to its
  // key root); "" when the key is absent.
  std::string Stored(const std::string& rel_key) const;
  // Writes the value of a key of the daemon's store name past the daemon;
  // an empty value deletes the key.
  void Store(const std::string& rel_key, const std::string& value) const;
  // A service-API client of the daemon for the namespace.
  std::shared_ptr<client::QuarnClient> Client(const std::string& ns) const;
  // One request of the volume-plugin protocol on the plugin socket
  // (route such as "/VolumeDriver.Mount"), answered within wait; with the
  // namespace ns in "X-Namespace-Id" unless it is empty.
  quarnd_test::Answer Plugin(const std::string& route, const std::string& body,
                             std::chrono::milliseconds wait = std::chrono::seconds(60),
                             const std::string& ns = "") const;

  const std::string& pool() const { return pool_; }
  const std::string& name() const { return name_; }
  const std::string& domain() const { return domain_; }
  std::string root() const { return dir_.path(); }
  std::string data_dir() const { return dir_.path() + "/data"; }
  std::string sock() const { return data_dir() + "/quarn.sock"; }
  // The socket of the container engine's volume plugin.
  std::string plugin_sock() const { return data_dir() + "/quarn-plugin.sock"; }
  std::string Log() const;

 private:
  quarntest::LvmStandin& lvm_;
  testsupport::TempDir dir_;
  util_test::UnmountAllBelow unmount_;
  // argv run with the node's own LVM stand-in state when it has one.
  std::vector<std::string> WithLvmState(std::vector<std::string> argv) const;

  std::string name_, domain_, pool_, config_;
  std::string host_;       // set by Isolate
  std::string lvm_state_;  // set by Isolate
  std::unique_ptr<quarnd_test::DaemonProcess> daemon_;
};

// A test with a node of its own, on the LVM stand-in that its suite shares:
// StartNode makes the node and starts its daemon; the node goes with the
// test, its daemon's log printed when the test failed.
class NodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lvm_ = new quarntest::LvmStandin(); }
  static void TearDownTestSuite() {
    delete lvm_;
    lvm_ = nullptr;
  }
  void StartNode(const std::string& node_name, const std::string& domain_tag) {
    node_ = std::make_unique<Node>(*lvm_, node_name, etcdtest::UniqueName(domain_tag));
    ASSERT_NO_FATAL_FAILURE(node_->Start());
  }
  void TearDown() override {
    if (HasFailure() && node_) std::cerr << "daemon log:\n" << node_->Log() << "\n";
    node_.reset();
  }

  static inline quarntest::LvmStandin* lvm_ = nullptr;
  std::unique_ptr<Node> node_;
};

// The first line of a file ("" when it cannot be read).
std::string Read(const std::string& path);

// The JSON record a quarnctl command printed (its last line); null when none.
nlohmann::json Printed(const quarnctl_test::RunResult& r);

}  // namespace e2e
