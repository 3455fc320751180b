// The node name of this process, set by the host.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace nodes {

// Holds this node's name; the host may replace it at any time.
class NodeManager {
 public:
  explicit NodeManager(std::string name) : name_(std::move(name)) {}
  std::string Name() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return name_;
  }
  void SetName(std::string name) {
    std::unique_lock<std::shared_mutex> g(mu_);
    name_ = std::move(name);
  }

 private:
  mutable std::shared_mutex mu_;
  std::string name_;
};

// Sets the process-wide node manager (the host does this).
void SetNodeManager(std::shared_ptr<NodeManager> manager);
// The node's name; empty while no node manager is set.
std::string GetNodeName();
// For tests: forget the node manager.
void ResetNodeManagerForTest();

}  // namespace nodes
