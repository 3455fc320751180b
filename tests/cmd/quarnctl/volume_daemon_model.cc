/*
 * Serves volume requests over a Unix socket from in-memory tables, backing mounts with real tmpfs
 * mounts. One thread accepts connections and starts a worker for each; a worker reads a request,
 * records it, offers it to the hook and falls back to Handle when the hook gives no reply. The
 * tables, the hook, the request log and the worker list are shared with the test's own thread and
 * guarded by mu_. A pipe that becomes readable at shutdown wakes the waiting threads.
 */
#include "volume_daemon_model.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "core/fmt.h"
#include "core/json.h"
#include "pkg/httpwire/httpwire.h"

namespace qtest {
namespace {

// Takes the first two fields of each line, device and mount point, and drops the rest. Asking the
// kernel's table rather than the model's own records also covers mounts made or removed by the
// test.
bool IsMountPoint(const std::string& path) {
  std::ifstream in("/proc/mounts");
  std::string dev, mp, rest;
  while (in >> dev >> mp) {
    std::getline(in, rest);
    if (mp == path) return true;
  }
  return false;
}

HookReply Json(const std::string& text) { return HookReply{200, text}; }
HookReply Fail(int status, const std::string& text) { return HookReply{status, text}; }

}  // namespace

VolumeDaemonModel::VolumeDaemonModel(std::string socket_path, std::string node_name, std::string alias_name)
    : path_(std::move(socket_path)), node_(std::move(node_name)), alias_(std::move(alias_name)) {
  hosts_ = {node_};
  auto fd = httpwire::ListenUnix(path_, 64);
  if (!fd.ok()) throw std::runtime_error("listen " + path_ + ": " + fd.err().message());
  listen_fd_ = *fd;
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // The thread starts last because AcceptLoop uses the listening socket and the stop pipe straight
  // away.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

VolumeDaemonModel::~VolumeDaemonModel() {
  // Nobody reads this byte, so the pipe stays readable and wakes the acceptor and every waiting
  // worker, not just the first to notice.
  if (stop_pipe_[1] >= 0) (void)!write(stop_pipe_[1], "x", 1);
  // The acceptor has to be gone before the workers are collected, or it could still add one that
  // is never joined.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are moved out under the lock but joined without it. A worker may need mu_ to
    // finish its request, so joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  unlink(path_.c_str());
  // Goes from the newest mount to the oldest, so a mount inside another goes first. The inner loop
  // repeats because several mounts can be stacked on one path, and it ends when an unmount fails.
  // Paths already unmounted are skipped.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    while (IsMountPoint(*it) && umount2(it->c_str(), MNT_DETACH) == 0) {
    }
  }
}

// Replaces a record of the same name. vols_ and owner_ are written together, since the list route
// looks up the owner of each volume.
void VolumeDaemonModel::Put(const types::VolumeResponse& v, const std::string& node) {
  std::lock_guard<std::mutex> lock(mu_);
  vols_[v.VolumeName] = v;
  owner_[v.VolumeName] = node.empty() ? node_ : node;
}

std::optional<types::VolumeResponse> VolumeDaemonModel::Get(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = vols_.find(name);
  if (it == vols_.end()) return std::nullopt;
  return it->second;
}

// Mounts made so far stay in mounts_, so the destructor still cleans them up.
void VolumeDaemonModel::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  vols_.clear();
  owner_.clear();
}

std::vector<std::string> VolumeDaemonModel::Names() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : vols_) out.push_back(k);
  return out;
}

void VolumeDaemonModel::SetHosts(std::vector<std::string> hosts) {
  std::lock_guard<std::mutex> lock(mu_);
  hosts_ = std::move(hosts);
}

void VolumeDaemonModel::AddNode(const std::string& name, const std::string& alias, bool online) {
  std::lock_guard<std::mutex> lock(mu_);
  types::Node n;
  n.NodeName = name;
  n.NodeAliasName = alias;
  others_.push_back({n, online});
}

void VolumeDaemonModel::SetHook(Hook h) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(h);
}

// The destructor is what reads this entry; the umount route consults the kernel's mount table
// instead.
void VolumeDaemonModel::AdoptMount(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  mounts_.push_back(path);
}

std::vector<SeenRequest> VolumeDaemonModel::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::vector<SeenRequest> VolumeDaemonModel::Requests(const std::string& method, const std::string& target) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SeenRequest> out;
  for (const auto& r : seen_) {
    if (r.method == method && r.target == target) out.push_back(r);
  }
  return out;
}

void VolumeDaemonModel::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  seen_.clear();
}

void VolumeDaemonModel::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accepting, so a connection that arrives during shutdown gets no
    // worker.
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void VolumeDaemonModel::Serve(int fd) {
  httpwire::Conn conn(fd);
  while (true) {
    // Bytes of a next request may already have been read into the connection's buffer. Polling the
    // socket would then wait for data that has already arrived.
    if (!conn.buffered()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
    }
    auto req = httpwire::ReadRequest(conn, httpwire::After(std::chrono::seconds(30)), httpwire::Limits{});
    if (!req.ok()) return;
    SeenRequest seen{req->method, req->target, req->body};
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(seen);
      // The hook is copied so that it can run without mu_. It may then call the model's own
      // methods, which lock the same non-recursive mutex. The request is logged before it is
      // answered, so a client that has its reply can rely on finding it in Requests().
      hook = hook_;
    }
    std::optional<HookReply> reply;
    if (hook) reply = hook(seen);
    if (!reply) reply = Handle(seen);
    httpwire::Headers headers = {{"Content-Type", "application/json"}};
    if (conn.WriteAll(httpwire::FormatResponse(reply->status, headers, reply->body), httpwire::Forever())) return;
    if (req->close) return;
  }
}

// Holds mu_ for the whole request, including the mount calls, so requests from different
// connections change the tables one at a time. Targets are compared as whole strings, so one with
// a query string ends in the 404 at the bottom.
HookReply VolumeDaemonModel::Handle(const SeenRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& m = req.method;
  const std::string& t = req.target;
  if (m == "GET" && t == "/v1/node/info") {
    types::Node n;
    n.NodeName = node_;
    n.NodeAliasName = alias_;
    return Json(core::json::Marshal(n));
  }
  if (m == "GET" && t == "/v1/node/list") {
    types::NodeListRequest in;
    // Unmarshal returns an error that is true on failure, so this branch handles a body that
    // cannot be decoded.
    if (core::json::Unmarshal(req.body, in)) return Fail(400, "bad request");
    types::ListNodeResponse r;
    types::Node n;
    n.NodeName = node_;
    n.NodeAliasName = alias_;
    r.Nodes.push_back(n);
    for (const auto& [other, online] : others_) {
      if (in.ListType == "all" || online) r.Nodes.push_back(other);
    }
    return Json(core::json::Marshal(r));
  }
  if (m == "GET" && t == "/v1/maintain/listhostname") {
    types::ListHostNameResponse r;
    r.Hosts = hosts_;
    return Json(core::json::Marshal(r));
  }
  if (m == "GET" && t == "/v1/volumes/list") {
    types::VolumeListRequest in;
    if (core::json::Unmarshal(req.body, in)) return Fail(400, "bad request");
    types::ListVolumeResponse r;
    for (const auto& [name, v] : vols_) {
      // With LocalNode set, volumes whose owner is another node are left out.
      if (in.LocalNode && owner_[name] != node_) continue;
      r.Volumes.push_back(types::VolumeInfo{v.VolumeName, v.DriverName, v.Size, v.Metadata});
    }
    return Json(core::json::Marshal(r));
  }
  if (m == "GET" && t == "/v1/volumes") {
    types::VolumeInspectRequest in;
    if (core::json::Unmarshal(req.body, in)) return Fail(400, "bad request");
    auto it = vols_.find(in.VolumeName);
    if (it == vols_.end()) return Fail(400, "volume not exist");
    return Json(core::json::Marshal(it->second));
  }
  if (m == "POST" && t == "/v1/volumes/create") {
    types::VolumeCreateRequest in;
    if (core::json::Unmarshal(req.body, in)) return Fail(400, "bad request");
    if (vols_.count(in.Name)) return Fail(400, core::Sprintf("volume %s already exist", in.Name));
    types::VolumeResponse v;
    v.VolumeName = in.Name;
    v.DriverName = "blockdev";
    v.Size = in.VolumeOpts["size"];
    v.Type = in.VolumeOpts["type"];
    // The file system type and the creation time are fixed rather than taken from the request,
    // which keeps the output of tests predictable.
    v.FSType = "ext4";
    v.CreatedTime = "2026-01-02T03:04:05Z";
    core::json::Unmarshal(in.VolumeOpts["MetaData"], v.Metadata);
    v.NodeName = node_;
    vols_[in.Name] = v;
    owner_[in.Name] = node_;
    return Json("");
  }
  if (m == "POST" && t == "/v1/volumes/mount") {
    types::VolumeMountRequest in;
    if (core::json::Unmarshal(req.body, in)) return Fail(400, "bad request");
    auto it = vols_.find(in.Name);
    if (it == vols_.end()) return Fail(400, "volume not exist");
    // Checked first because the kernel would allow a second tmpfs on top of the existing one.
    if (IsMountPoint(in.MountPoint)) {
      return Fail(400, core::Sprintf("path %s has been mounted to volume %s", in.MountPoint, in.Name));
    }
    // This is a real mount of at most 1 MiB, so the test process needs the privilege to mount and
    // the directory must already exist.
    if (mount("tmpfs", in.MountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return Fail(500, core::Sprintf("mount %s failed: errno %d", in.MountPoint, errno));
    }
    mounts_.push_back(in.MountPoint);
    it->second.MountPoint[node_] = in.MountPoint;
    it->second.DrivePath = "/dev/mapper/vg-" + in.Name;
    // The reply body here is an empty JSON string, two quote characters, whereas the other
    // changing routes send no body at all.
    return Json("\"\"");
  }
  if (m == "POST" && t == "/v1/volumes/umount") {
    types::VolumeUmountRequest in;
    if (core::json::Unmarshal(req.body, in)) return Fail(400, "bad request");
    auto it = vols_.find(in.Name);
    if (it == vols_.end()) return Fail(400, "volume not exist");
    if (!IsMountPoint(in.MountPoint)) return Fail(400, core::Sprintf("volume %s not mounted", in.Name));
    // Without MNT_DETACH a busy mount makes this fail with status 500, unlike the cleanup in the
    // destructor.
    if (umount2(in.MountPoint.c_str(), 0) != 0) return Fail(500, core::Sprintf("umount failed: errno %d", errno));
    it->second.MountPoint.erase(node_);
    return Json("");
  }
  if (m == "POST" && t == "/v1/volumes/update") {
    types::VolumeUpdateRequest in;
    if (core::json::Unmarshal(req.body, in)) return Fail(400, "bad request");
    auto it = vols_.find(in.VolumeName);
    if (it == vols_.end()) return Fail(400, "volume not exist");
    // Cleared first so that the new metadata replaces the old instead of being merged into it.
    it->second.Metadata.clear();
    core::json::Unmarshal(in.Opts["MetaData"], it->second.Metadata);
    return Json("");
  }
  if (m == "DELETE" && t == "/v1/volumes") {
    types::VolumeDeleteRequest in;
    if (core::json::Unmarshal(req.body, in)) return Fail(400, "bad request");
    auto it = vols_.find(in.VolumeName);
    if (it == vols_.end()) return Fail(400, "volume not exist");
    for (const auto& [k, p] : it->second.MountPoint) {
      // The kernel's table decides, so a recorded path that has since been unmounted by other
      // means does not block the delete.
      if (IsMountPoint(p)) return Fail(500, core::Sprintf("volume %s is in use", in.VolumeName));
    }
    vols_.erase(it);
    owner_.erase(in.VolumeName);
    return Json("");
  }
  return Fail(404, core::Sprintf("no route %s %s", m, t));
}

}  // namespace qtest
