// What the tests of the volume plugin's real clients (dockerd, podman) share.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e_node.h"

namespace e2e {

// The lines of a client's output.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A plugin volume that a client removed leaves on node no logical volume,
// no mount and no record.
inline void ExpectNodeHoldsNothingOf(const Node& node, const std::string& name) {
  EXPECT_EQ(node.Lvs(), std::vector<std::string>{});
  EXPECT_EQ(node.Mounts(), std::vector<std::string>{});
  auto stored = node.Client("docker")->InspectVolume({name, false});
  EXPECT_FALSE(stored.ok()) << name << " is still stored";
  if (!stored.ok()) {
    EXPECT_NE(stored.err().message().find("not exist"), std::string::npos) << stored.err().message();
  }
}

}  // namespace e2e
