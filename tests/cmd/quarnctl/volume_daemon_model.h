// A small model of the quarn daemon's volume service for the tool's command
// tests: a real Unix socket speaking HTTP/1.1, an in-memory table of volume
// records, real tmpfs mounts at the mount paths it is asked to mount, and a
// record of every request. A hook lets a test answer a request itself (to
// inject failures) before the model handles it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/types/types.h"

namespace qtest {

struct SeenRequest {
  std::string method;
  std::string target;  // e.g. "/v1/volumes/create"
  std::string body;
};

struct HookReply {
  int status = 200;
  std::string body;
};

class VolumeDaemonModel {
 public:
  using Hook = std::function<std::optional<HookReply>(const SeenRequest&)>;

  VolumeDaemonModel(std::string socket_path, std::string node_name, std::string alias_name);
  ~VolumeDaemonModel();
  VolumeDaemonModel(const VolumeDaemonModel&) = delete;
  VolumeDaemonModel& operator=(const VolumeDaemonModel&) = delete;

  // Volume records, keyed by volume name. `node` is the node that holds the
  // record ("" means this node).
  void Put(const types::VolumeResponse& v, const std::string& node = "");
  std::optional<types::VolumeResponse> Get(const std::string& name);
  // Forgets every volume record.
  void Reset();
  std::vector<std::string> Names();
  // Host names of the cluster (ListHostName); this node's name by default.
  void SetHosts(std::vector<std::string> hosts);
  // Another registered node of the node list (this node is listed first);
  // the list of an empty list type leaves out the offline ones. The listed
  // nodes carry no status text.
  void AddNode(const std::string& name, const std::string& alias, bool online);
  void SetHook(Hook h);
  // Marks a path as mounted by the model (the test mounted it), so that
  // unmount requests unmount it and the model cleans it up.
  void AdoptMount(const std::string& path);

  std::vector<SeenRequest> Requests();
  // Requests with this method and target, in order.
  std::vector<SeenRequest> Requests(const std::string& method, const std::string& target);
  void ClearRequests();

 private:
  void AcceptLoop();
  void Serve(int fd);
  HookReply Handle(const SeenRequest& req);

  std::string path_;
  std::string node_;
  std::string alias_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::map<std::string, types::VolumeResponse> vols_;
  std::map<std::string, std::string> owner_;  // volume name -> node of the record
  std::vector<std::string> hosts_;
  std::vector<std::pair<types::Node, bool>> others_;  // nodes besides this one, and whether online
  Hook hook_;
  std::vector<std::string> mounts_;  // paths the model mounted, in order
  std::vector<SeenRequest> seen_;
};

}  // namespace qtest
