/*
 * Rebuilds the process's arguments from /proc and executes the same binary again with the
 * directory cut from argv[0], so build/foo_test becomes foo_test.
 */
#include "program_name.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace etcdtest {

void RunUnderBareProgramName() {
  // Set just before the exec and inherited through it, so the second run stops here.
  if (std::getenv("QUARN_TEST_BARE_NAME") != nullptr) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Each argument ends in a NUL, so empty ones survive the split.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty() || args[0].find('/') == std::string::npos) return;
  args[0] = args[0].substr(args[0].rfind('/') + 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("QUARN_TEST_BARE_NAME", "1", 1);
  ::execv("/proc/self/exe", argv.data());
  // on failure go on under the old name
}

}  // namespace etcdtest
