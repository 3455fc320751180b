/*
 * Holds one process-wide manager pointer behind a mutex; GetNodeName copies the pointer under the
 * lock and reads the name from its copy, so a concurrent replacement cannot destroy it midway.
 */
#include "pkg/clustermanager/nodes/nodes.h"

#include <mutex>

namespace nodes {

namespace {
std::mutex g_mu;
std::shared_ptr<NodeManager> g_manager;

std::shared_ptr<NodeManager> Current() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_manager;
}
}  // namespace

void SetNodeManager(std::shared_ptr<NodeManager> manager) {
  std::lock_guard<std::mutex> g(g_mu);
  g_manager = std::move(manager);
}

std::string GetNodeName() {
  auto m = Current();
  if (!m) return "";
  return m->Name();
}

void ResetNodeManagerForTest() { SetNodeManager(nullptr); }

}  // namespace nodes
