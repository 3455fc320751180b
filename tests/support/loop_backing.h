// Whether a loop device still reads a given file. A test detaches only the
// loops that still back its own files: a loop detached meanwhile (by a
// cleanup, or by the autoclear of a mounted loop) may already serve a
// parallel test under the same name.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testsupport {

inline bool LoopBacks(const std::string& loop, const std::string& file) {
  std::ifstream f("/sys/block/" + std::filesystem::path(loop).filename().string() + "/loop/backing_file");
  std::string back;
  if (!std::getline(f, back)) return false;
  std::error_code ec1, ec2;
  auto a = std::filesystem::weakly_canonical(back, ec1);
  auto b = std::filesystem::weakly_canonical(file, ec2);
  return !ec1 && !ec2 && a == b;
}

}  // namespace testsupport
