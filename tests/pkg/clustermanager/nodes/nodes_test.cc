/*
 * Checks that the process-wide node name follows the node manager the host sets, is empty without
 * one, and can be read while another thread renames it. Each test resets the shared manager at its
 * end.
 */
#include "pkg/clustermanager/nodes/nodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(GetNodeName, EmptyUntilTheHostSetsANodeManager) {
  nodes::ResetNodeManagerForTest();
  EXPECT_EQ(nodes::GetNodeName(), "");
  auto m = std::make_shared<nodes::NodeManager>("nodeA");
  nodes::SetNodeManager(m);
  EXPECT_EQ(nodes::GetNodeName(), "nodeA");
  m->SetName("nodeB");
  EXPECT_EQ(nodes::GetNodeName(), "nodeB");
  nodes::ResetNodeManagerForTest();
  EXPECT_EQ(nodes::GetNodeName(), "");
}

TEST(GetNodeName, ReadersSeeWholeNamesWhileTheHostRenames) {
  auto m = std::make_shared<nodes::NodeManager>("node-one");
  nodes::SetNodeManager(m);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The two names differ in length and letters, so a half-written name would equal neither.
    for (int i = 0; i < 2000; ++i) m->SetName(i % 2 ? "node-one" : "a-much-longer-node-name-two");
    stop = true;
  });
  while (!stop) {
    std::string n = nodes::GetNodeName();
    ASSERT_TRUE(n == "node-one" || n == "a-much-longer-node-name-two") << n;
  }
  writer.join();
  nodes::ResetNodeManagerForTest();
}

}  // namespace
