// "pool reduce": shrink a resource pool on a node by a size.
#include <unistd.h>

#include "cmd/quarnctl/cli/commands.h"
#include "cmd/quarnctl/cli/results.h"
#include "cmd/quarnctl/utils/args.h"
#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/output.h"
#include "core/fmt.h"
#include "pkg/monitor/log.h"
#include "util/size.h"

namespace cli {

// The status starts as failed and changes only once the daemon has accepted the reduction. Every
// path prints one record: the success record inside the lambda, the failure record after it.
core::Error DoPoolReduce(cmdline::Context& ctx) {
  PoolReduceResponse res;
  res.Status = kStatusFailed;
  std::string pool = ctx.String("poolName");
  std::string host = ctx.String("hostName");
  std::string size = ctx.String("size");
  int ppid = static_cast<int>(::getppid());

  // For errors whose message is the whole log line. Failures that need more context, such as the
  // node and size, are logged where they occur.
  auto fail = [](core::Error e) {
    monitor::Errorf("%s", e.message());
    return e;
  };
  core::Error err = [&]() -> core::Error {
    if (pool.empty()) return fail(core::Error::New("get poolName from parameters failed"));
    // The checks run from here in a fixed order and the first failure is the one reported; none of
    // them needs the daemon.
    if (!utils::RegCheck(utils::VolumeTypeRegexp(), pool)) {
      return fail(
          core::Errorf("poolName(%s) is invalid: it must be a letter followed by up to 63 letters, digits "
                       "or underscores",
                       pool));
    }
    if (host.empty()) return fail(core::Error::New("get hostName from parameters failed"));
    if (size.empty()) return fail(core::Error::New("get size from parameters failed"));
    if (!util::CheckSizeString(size)) return fail(core::Errorf("invalid format of size(%s)", size));
    // A size that passes the format check can still fail to convert, so this result is tested too.
    // From here on the normalized text is used and the typed one is not sent.
    auto normalized = util::FormatSizeString(size);
    if (!normalized.ok()) {
      monitor::Errorf("format size(%s) failed. err: %#v", size, normalized.err());
      return normalized.err();
    }
    monitor::Debugf("OPT:REDUCE, begin to reduce pool %s on node %s by size %s, ppid: %d", pool, host, *normalized,
                    ppid);
    auto cli = utils::NewQuarnClient("mirot", 180);
    // an unknown host, an offline node and a failed look-up each say so
    auto node = utils::OnlineNodeOfHost(host);
    if (!node.ok()) return fail(node.err());
    // Refers into node, which stays alive until the lambda returns.
    const std::string& node_name = *node;
    types::ResourcePoolRequest req;
    req.ResourcePoolName = pool;
    // The node and the size travel as string options, while the pool has a field of its own.
    req.Opts = {{"nodename", node_name}, {"size", *normalized}};
    if (core::Error e = cli->ReduceResourcePool(req)) {
      monitor::Errorf("failed to reduce pool, hostname: %s, poolName: %s, size: %s, err: %#v, ppid: %d", node_name,
                      pool, *normalized, e, ppid);
      return e;
    }
    res.Status = kStatusSuccess;
    (void)utils::CliOutput(res);
    monitor::Debugf("success to reduce pool, hostname: %s, poolName: %s, size: %s, ppid: %d", node_name, pool,
                    *normalized, ppid);
    return core::Error();
  }();
  // The success record is already out; going on would print a second one.
  if (!err) return core::Error();
  res.ErrorMsg = err.message();
  (void)utils::CliOutput(res);
  return core::Error::Exit("", 1);
}

}  // namespace cli
