// Resource-pool requests of the service API: create, extend, reduce, delete,
// list and inspect a pool of this node, through the pool manager and the
// pool's driver. A reduce for another node goes to that node as a cluster
// message, once the node list shows the node online; the other changes are
// refused for another node.
#include <utility>

#include "core/fmt.h"
#include "manager/manager.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/clustermanager/nodes/registry.h"
#include "pkg/monitor/log.h"
#include "util/size.h"

namespace manager {

namespace {

using clustermanager::PoolOptions;
using clustermanager::ResourcePoolPtr;

constexpr char kPoolDriver[] = "vg";

// The node that the request names in "nodename" when it is not this node;
// empty for this node or no node named.
std::string OtherNode(const PoolOptions& opts) {
  auto it = opts.find("nodename");
  if (it == opts.end() || it->second.empty()) return "";
  std::string here = nodes::GetNodeName();
  return it->second == here ? "" : it->second;
}

core::Error RefuseOtherNode(std::string_view verb, const std::string& pool, const std::string& node) {
  return core::Error::New(core::Sprintf("%s pool(%s) failed: node %s is not this node (%s); only a reduce is "
                                        "forwarded to another node",
                                        verb, pool, node, nodes::GetNodeName()),
                          core::ErrorKind::kInvalid);
}

// A pool's volume group is the pool itself: it carries the pool's name. A
// request whose "vgname" names another group would have the driver work on
// that group and write its data into this pool's record, and a later delete
// of this pool would then remove the other group.
core::Error RefuseOtherGroup(std::string_view verb, const std::string& pool, const PoolOptions& opts) {
  auto it = opts.find("vgname");
  if (it == opts.end() || it->second == pool) return {};
  return core::Error::New(
      core::Sprintf("%s pool(%s) failed: option vgname(%s) names another volume group", verb, pool, it->second),
      core::ErrorKind::kInvalid);
}

// Sends the reduce to the node that owns the pool and answers with that
// node's outcome. An offline node is refused at once: nobody would answer
// before the wait ends.
core::Error ForwardReduce(datastore::Datastore& store, const std::string& pool, const std::string& node,
                          const PoolOptions& opts, message::SendOptions options) {
  // a name that cannot be a key element is refused by the sender, in its words
  if (message::IsPlainNodeName(node)) {
    if (core::Error err = nodes::CheckOnline(store, node)) return err;
  }
  // a node that goes offline meanwhile ends the wait at once
  if (!options.node_online) options.node_online = [&store, &node] { return nodes::IsOnline(store, node); };
  monitor::Infof("forward the reduce of pool %s to node %s, opts:%v", core::Clip(pool), core::Clip(node),
                 core::Clip(opts));
  message::PoolReduceMsg payload;
  payload.PoolName = pool;
  payload.NodeName = node;
  payload.Opts = opts;
  core::Error err = message::SendClusterMessage(store, node, message::kMsgPoolReduce, payload.String(), options);
  // the other node's refusal arrives as the plain text of its result record
  if (clustermanager::IsPoolNotExist(err)) return err.WithKind(core::ErrorKind::kNotFound);
  // its refusals of the request itself ("reduce pool(%s) failed: ...", a
  // size larger than the pool's free size among them) keep their kind
  if (err && err.kind() == core::ErrorKind::kUnknown &&
      err.message().rfind(core::Sprintf("reduce pool(%s) failed: ", pool), 0) == 0) {
    return err.WithKind(core::ErrorKind::kInvalid);
  }
  return err;
}

// Takes the pool's lock; false (lock released) when the pool was forgotten
// while this request waited for it.
bool LockLivePool(const ResourcePoolPtr& pool) {
  pool->Lock();
  if (!pool->Removed()) return true;
  pool->UnLock();
  return false;
}

}  // namespace

core::Error Manager::ResourcePoolCreate(const std::string& pool_name, std::map<std::string, std::string> opts) {
  if (std::string other = OtherNode(opts); !other.empty()) return RefuseOtherNode("create", pool_name, other);
  if (core::Error err = RefuseOtherGroup("create", pool_name, opts)) return err;
  std::vector<clustermanager::PoolOption> pool_opts;
  if (auto it = opts.find("nodename"); it != opts.end()) pool_opts.push_back(clustermanager::PoolWithNode(it->second));
  pool_opts.push_back(clustermanager::PoolWithDriver(kPoolDriver));
  auto made = poolMgr_->CreatePool(pool_name, pool_opts);
  if (!made.ok()) return made.err();
  const ResourcePoolPtr& pool = *made;

  pool->Lock();
  if (core::Error err = pool->Create(opts)) {
    pool->UnLock();
    // the pool manager keeps no trace of a pool that was never made
    poolMgr_->ForgetPool(pool);
    return err;
  }
  if (core::Error err = poolMgr_->SavePoolToDataStore(*pool, clustermanager::kPoolSyncAdd)) {
    monitor::Warningf("failed to save pool %s to datestore when create pool, err:%v", core::Clip(pool_name),
                      core::Clip(err));
  }
  pool->UnLock();
  return {};
}

core::Error Manager::ResizePool(PoolResize how, types::ResourcePoolRequest& req) {
  const bool extend = how == PoolResize::kExtend;
  const char* verb = extend ? "extend" : "reduce";
  const std::string& name = req.ResourcePoolName;
  PoolOptions opts = req.Opts.Items();
  auto size = opts.find("size");
  bool has_devices = opts.count("devices") > 0;
  if ((size != opts.end()) == has_devices) {
    return core::Error::New(core::Sprintf("%s pool(%s) failed: missing size or devices option", verb, name),
                            core::ErrorKind::kInvalid);
  }
  if (size != opts.end()) {
    if (!util::CheckSizeString(size->second)) {
      return core::Error::New(core::Sprintf("%s pool(%s) failed: invalid size(%s) format", verb, name, size->second),
                              core::ErrorKind::kInvalid);
    }
    auto normal = util::FormatSizeString(size->second);
    if (!normal.ok()) return normal.err();
    size->second = *normal;
  }
  if (core::Error err = RefuseOtherGroup(verb, name, opts)) return err;
  if (std::string other = OtherNode(opts); !other.empty()) {
    if (extend) return RefuseOtherNode(verb, name, other);
    return ForwardReduce(*datastore_, name, other, opts, forward_);
  }

  auto found = poolMgr_->GetPool(name);
  if (!found.ok()) return found.err();
  const ResourcePoolPtr& pool = *found;
  if (!LockLivePool(pool)) return clustermanager::PoolNotExist();
  if (core::Error err = extend ? pool->Extend(opts) : pool->Reduce(opts)) {
    pool->UnLock();
    return err;
  }
  if (core::Error err = poolMgr_->SavePoolToDataStore(*pool, clustermanager::kPoolSyncUpdate)) {
    if (extend) {
      monitor::Warningf("failed to save pool %s to datestore when extend pool, err:%v", core::Clip(name),
                        core::Clip(err));
    } else {
      monitor::Warningf("failed to save pool %s to datestore when reduce pool, err:%v", core::Clip(name),
                        core::Clip(err));
    }
  }
  pool->UnLock();
  return {};
}

core::Error Manager::ResourcePoolExtend(types::ResourcePoolRequest req) { return ResizePool(PoolResize::kExtend, req); }

core::Error Manager::ResourcePoolReduce(types::ResourcePoolRequest req) { return ResizePool(PoolResize::kReduce, req); }

core::Error Manager::ResourcePoolDelete(const types::ResourcePoolRequest& req) {
  const std::string& name = req.ResourcePoolName;
  if (std::string other = OtherNode(req.Opts.Items()); !other.empty()) return RefuseOtherNode("delete", name, other);
  if (core::Error err = RefuseOtherGroup("delete", name, req.Opts.Items())) return err;
  auto found = poolMgr_->GetPool(name);
  if (!found.ok()) return found.err();
  const ResourcePoolPtr& pool = *found;
  if (!LockLivePool(pool)) return clustermanager::PoolNotExist();
  if (core::Error err = pool->Delete(PoolOptions{})) {
    pool->UnLock();
    return err;
  }
  if (core::Error err = poolMgr_->SavePoolToDataStore(*pool, clustermanager::kPoolSyncDelete)) {
    // the pool manager keeps the delete pending and retries it
    monitor::Warningf("failed to save pool %s to datestore when delete pool, err:%v", core::Clip(name),
                      core::Clip(err));
  }
  pool->UnLock();
  poolMgr_->ForgetPool(pool);
  return {};
}

types::ResourcePoolListResponse Manager::ResourcePoolList(const std::vector<std::string>& node_names, bool local) {
  types::ResourcePoolListResponse answer;
  auto& pools_of = answer.ResourcePools.emplace();
  if (local) {
    std::vector<types::ResourcePoolListInfo> names;
    poolMgr_->ListPool([&names](const ResourcePoolPtr& pool) {
      names.push_back(types::ResourcePoolListInfo{pool->PoolName});
      return core::Error();
    });
    if (!names.empty()) pools_of[nodes::GetNodeName()] = std::move(names);
    return answer;
  }
  for (const auto& node : node_names) {
    auto pools = ListLocalResourcePool(node);
    if (!pools.ok() || pools->empty()) continue;
    std::vector<types::ResourcePoolListInfo> names;
    for (const auto& pool : *pools) names.push_back(types::ResourcePoolListInfo{pool->PoolName});
    pools_of[node] = std::move(names);
  }
  return answer;
}

core::Result<types::ResourcePoolInspectResponse> Manager::ResourcePoolInspect(
    const types::ResourcePoolInspectRequest& req, bool local) {
  // the names are elements of the record's key: "..", a "/" or an empty
  // name would read another record (the node name is checked where the key
  // is made, as it is read only from the store)
  if (core::Error err = message::CheckPlainName("pool", req.ResourcePoolName)) return err;
  ResourcePoolPtr pool;
  if (local) {
    auto found = poolMgr_->GetPool(req.ResourcePoolName);
    if (!found.ok()) return found.err();
    pool = *found;
  } else {
    pool = std::make_shared<clustermanager::ResourcePool>();
    pool->NodeName = req.NodeName;
    pool->PoolName = req.ResourcePoolName;
    pool->IsGlobal = false;
    if (core::Error err = LoadResourcePool(*pool)) return err;
  }
  types::ResourcePoolInspectResponse answer;
  answer.ResourcePoolName = pool->PoolName;
  answer.NodeName = pool->NodeName;
  answer.DriveName = pool->DriveName;
  core::json::Value priv;
  // only a JSON object is shown; anything else stays null
  if (!core::json::ParseAll(pool->GetPrivate(), priv) && priv.is_object()) answer.PrivateData = std::move(priv);
  return answer;
}

core::Error Manager::GlobalInfo(const std::string&) { return {}; }

}  // namespace manager
