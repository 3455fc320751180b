// Runs the built quarnctl as a real process from a temporary directory that
// holds a copy of it and, when asked, its dependent file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarnctl_test {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

using TempDir = testsupport::TempDir;

// Runs argv (argv[0] is the program path). With parent_name set, the program
// runs as the child of an intermediate process of that name.
RunResult RunProcess(const std::vector<std::string>& argv, const std::string& stdin_data = "",
                     const std::string& parent_name = "");

// Runs fn in a forked child whose standard output and error are captured; the
// child ends with status 0 when fn returns.
RunResult RunInChild(const std::function<void()>& fn);

void WriteFile(const std::string& path, const std::string& data);
std::string ReadFileText(const std::string& path);

// A copy of the tool in a temporary directory, with data and log directories.
class Tool {
 public:
  Tool();
  // Writes quarnctl_deps.json beside the tool: the given text, or by default
  // the data and log directories of this tool.
  void WriteDeps();
  void WriteDeps(const std::string& text);
  RunResult Run(const std::vector<std::string>& args, const std::string& stdin_data = "",
                const std::string& parent_name = "") const;

  const std::string& dir() const { return tmp_.path(); }
  std::string exe() const { return dir() + "/quarnctl"; }
  std::string deps() const { return dir() + "/quarnctl_deps.json"; }
  std::string data_dir() const { return dir() + "/data"; }
  std::string log_dir() const { return dir() + "/log"; }

 private:
  TempDir tmp_;
};

}  // namespace quarnctl_test
