// When a test of the program failed, the last lines of the program's test log
// go to standard error before the log is removed: what the program did is
// then in the test run's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace testsupport {

// The last `lines` lines of text.
inline std::string LastLines(const std::string& text, int lines) {
  std::size_t from = text.size();
  for (int n = 0; n < lines && from > 0; ++n) {
    std::size_t nl = text.rfind('\n', from - 1);
    from = nl == std::string::npos ? 0 : nl;
  }
  return text.substr(from);
}

// Prints the tail of the log at path (its text given) when any test of the
// program failed.
inline void PrintLogTailIfFailed(const std::string& path, const std::string& text, int lines = 300) {
  if (!::testing::UnitTest::GetInstance()->Failed()) return;
  std::fprintf(stderr, "---- the last lines of the test log (%s) ----\n%s\n---- end of the test log ----\n",
               path.c_str(), LastLines(text, lines).c_str());
}

}  // namespace testsupport
