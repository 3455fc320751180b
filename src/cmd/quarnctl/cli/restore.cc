// "restore": ask the daemon to restore one node, or every node in up to three
// passes over the nodes that failed.
#include <unistd.h>

#include <mutex>
#include <vector>

#include "cmd/quarnctl/cli/commands.h"
#include "cmd/quarnctl/cli/results.h"
#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/output.h"
#include "core/fmt.h"
#include "pkg/monitor/log.h"
#include "util/waves.h"

namespace cli {

namespace {

// One first attempt and at most two retries.
constexpr int kRestorePasses = 3;

int ppid() { return static_cast<int>(::getppid()); }

// Restores every host, retrying the failed ones; returns the joined errors of
// the hosts that failed in the last pass.
std::string restoreAll(const std::vector<std::string>& hosts) {
  // Holds all hosts for the first pass and afterwards just those that failed in the pass before,
  // so a restored host is not asked for again.
  std::vector<std::string> pending = hosts;
  std::vector<std::string> final_errors;
  for (int pass = 1; pass <= kRestorePasses; ++pass) {
    // Guards failed and final_errors, which the tasks of a pass append to concurrently. The tasks
    // hold references to these locals, so they must have ended before the pass does.
    std::mutex mu;
    std::vector<std::string> failed;
    // every pending host at once, each on a task of its own
    std::vector<util::WaveTask> tasks;
    tasks.reserve(pending.size());
    for (const std::string& host : pending) {
      // The host name is captured by copy, so each task owns the name it works on; everything else
      // is shared by reference.
      tasks.emplace_back([&, host] {
        monitor::Debugf("begin: restore host %s", host);
        core::Error err;
        // An exception becomes an ordinary error here, so the host counts as failed and is retried
        // like any other.
        try {
          err = restoreByHostname(host);
        } catch (const std::exception& e) {
          err = core::Error::New(e.what());
        }
        if (!err) {
          monitor::Debugf("end: restore host %s success", host);
          return core::Error();
        }
        monitor::Errorf("end: restore host %s failed. err: %+v", host, err);
        std::lock_guard<std::mutex> g(mu);
        failed.push_back(host);
        // Errors of earlier passes are logged but not kept. A host that fails twice and succeeds
        // in the third pass leaves nothing in the result.
        if (pass == kRestorePasses) final_errors.push_back(core::Sprintf("host:%s, err: %v", host, err));
        return core::Error();  // gathered above, with the host it belongs to
      });
    }
    (void)util::RunInWaves(tasks, tasks.size());
    // Read without the lock because the tasks of this pass are done. After the last pass the loop
    // ends even with failures, which final_errors then holds.
    if (failed.empty() || pass == kRestorePasses) break;
    monitor::Warnf("time: %d, hosts: %v restore failed, retry...", pass, failed);
    pending = failed;
  }
  // Two failed hosts give "host:a, err: x;host:b, err: y;", in the order in which they failed. An
  // empty string tells the caller that no host was left unrestored.
  std::string joined;
  for (const std::string& e : final_errors) joined = core::Sprintf("%s%s;", joined, e);
  return joined;
}

}  // namespace

// Makes a client for each call, so the concurrent tasks of restoreAll do not share one.
core::Error restoreByHostname(const std::string& node_name) {
  auto cli = utils::NewQuarnClient("mirot", 180);
  types::RestoreRequest req;
  req.NodeName = node_name;
  return cli->Restore(req);
}

// Takes either one host or all of them. A single host is first resolved to its online node and
// tried once; the retries belong to the "--all" path.
core::Error DoRestore(cmdline::Context& ctx) {
  RestoreResponse res;
  res.Status = kStatusFailed;
  std::string host = ctx.String("hostName");
  bool all = ctx.Bool("all");
  monitor::Debugf("OPT:do restore, hostname: %s, isAll: %v, ppid: %d", host, all, ppid());

  core::Error err = [&]() -> core::Error {
    // Together with the next check this lets through exactly one of the two flags, so below an
    // empty host means that all were asked for.
    if (!host.empty() && all) {
      auto e = core::Error::New("param conflicting. can not specify \"--hostName\" and \"--all\" meanwhile");
      monitor::Errorf("%#v", e);
      return e;
    }
    if (host.empty() && !all) {
      auto e = core::Error::New("param missing. please specify \"--hostName\" or \"--all\"");
      monitor::Errorf("%#v", e);
      return e;
    }
    if (!host.empty()) {
      // an unknown host, an offline node and a failed look-up each say so
      auto node = utils::OnlineNodeOfHost(host);
      if (!node.ok()) {
        // The kind of error changes the log line alone; the caller gets the same error in both
        // cases.
        if (node.err().Is(core::ErrorKind::kNotFound)) {
          monitor::Errorf("restore failed.hostname(%s) is not exist in ETCD", host);
        } else {
          monitor::Errorf("restore failed.hostname: %s, err: %v", host, node.err());
        }
        return node.err();
      }
      const std::string& node_name = *node;
      if (core::Error e = restoreByHostname(node_name)) {
        monitor::Errorf("failed to Restore volume, hostname: %s, err: %#v, ppid: %d", node_name, e, ppid());
        return e;
      }
      res.Status = kStatusSuccess;
      monitor::Debugf("success to Restore volume, hostname: %s, ppid: %d", node_name, ppid());
      (void)utils::CliOutput(res);
      return core::Error();
    }
    auto cli = utils::NewQuarnClient("mirot", 180);
    auto hosts = cli->ListHostName();
    if (!hosts.ok()) {
      monitor::Errorf("restore all node failed.err:%#v", hosts.err());
      return hosts.err();
    }
    if (hosts->Hosts.empty()) {
      monitor::Warnf("get hosts len:0, there may be ETCD data errors");
      return core::Error();
    }
    std::string joined = restoreAll(hosts->Hosts);
    // One host that still fails after the last pass fails the whole command, even if the others
    // were restored. The message names just the failed ones.
    if (!joined.empty()) {
      auto e = core::Error::New(joined);
      monitor::Errorf("failed to Restore volume, hosts: %#v, err: %#v, ppid: %d", hosts->Hosts, e, ppid());
      return e;
    }
    res.Status = kStatusSuccess;
    (void)utils::CliOutput(res);
    monitor::Debugf("success to Restore volume, hosts: %#v, ppid: %d", hosts->Hosts, ppid());
    return core::Error();
  }();

  // A success record was printed where the status was set, so only errors go on to the record
  // below.
  if (!err) return core::Error();
  // Puts a common prefix before the cause, so with "--all" the text begins "restore failed." and
  // goes on with the joined host errors.
  res.ErrorMsg = core::Sprintf("restore failed.%+v", err);
  (void)utils::CliOutput(res);
  return core::Error::Exit("", 1);
}

}  // namespace cli
