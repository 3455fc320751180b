// The port probe: the local ports of this process's connections to the
// store's first endpoint, as netstat shows them. A watch ends when they
// change (the client connected again, and may have missed events).
#include "pkg/datastore/port_probe.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/strings.h"
#include "pkg/datastore/etcdv3.h"
#include "pkg/monitor/log.h"
#include "util/exec.h"

namespace datastore {

namespace {

// Run through the host seam (util::CurrentEnv), where a test answers it.
constexpr char kNetstat[] = "/usr/bin/netstat";

// The probe's process-wide state: what the last probe found, the ports
// remembered to compare later probes with.
std::mutex g_ports_mu;
int g_conn_state = 2;
std::string g_remembered_ports;

}  // namespace

int StoreConnectionState() {
  std::lock_guard<std::mutex> g(g_ports_mu);
  return g_conn_state;
}

std::string RememberedClientPorts() {
  std::lock_guard<std::mutex> g(g_ports_mu);
  return g_remembered_ports;
}

void ResetClientPortsForTest() {
  std::lock_guard<std::mutex> g(g_ports_mu);
  g_conn_state = 2;
  g_remembered_ports.clear();
}

std::string EtcdV3Storage::getClientPorts() {
  auto s = Snap();
  if (s.client->Endpoints().empty()) return "";
  const std::string netstat = kNetstat;
  auto out = util::OutputOf(netstat, {"-annop"});
  std::lock_guard<std::mutex> g(g_ports_mu);
  if (!out.ok()) {
    if (g_conn_state != 0) {
      g_conn_state = 0;
      monitor::Errorf("etcd abnormal, exec get client ports failed.cmd:%s.err:%v", netstat + " -annop", out.err());
    }
    return "";
  }
  std::string pid = std::to_string(::getpid());
  const std::string& endpoint = s.client->Endpoints()[0];
  std::vector<std::string> ports;
  std::size_t start = 0;
  const std::string& text = *out;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.find(pid) == std::string::npos || line.find(endpoint) == std::string::npos ||
        line.find("quarn") == std::string::npos || line.find("ESTABLISHED") == std::string::npos) {
      continue;
    }
    auto f = core::Fields(line);
    if (f.size() < 4) continue;
    const std::string& local = f[3];
    auto c1 = local.find(':');
    if (c1 == std::string::npos) continue;
    auto c2 = local.find(':', c1 + 1);
    ports.push_back(local.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1));
  }
  if (ports.empty()) {
    if (g_conn_state != 1) {
      g_conn_state = 1;
      monitor::Warningf("etcd abnormal, get etcd client ports failed,ports len:0");
    }
    return "";
  }
  if (g_conn_state != 2) monitor::Infof("etcd recovered.");
  g_conn_state = 2;
  std::sort(ports.begin(), ports.end());
  return core::Join(ports, ",");
}

bool EtcdV3Storage::checkClientReconnect() {
  std::string remembered = RememberedClientPorts();
  if (remembered.empty()) {
    // the first probe only remembers what it found
    RememberClientPortsOnce();
    return false;
  }
  std::string now = getClientPorts();
  if (now.empty() || now == remembered) return false;
  monitor::Infof("etcd client ports changed,old:%s, new:%s", remembered, now);
  std::lock_guard<std::mutex> g(g_ports_mu);
  g_remembered_ports = now;
  return true;
}

void EtcdV3Storage::RememberClientPortsOnce() {
  if (RememberedClientPorts().empty()) {
    std::string ports = getClientPorts();
    std::lock_guard<std::mutex> g(g_ports_mu);
    if (g_remembered_ports.empty()) g_remembered_ports = ports;
  }
}

}  // namespace datastore
