/*
 * Flushes after the write so that errors held back by stdio buffering reach the caller.
 */
#include "cmd/quarnctl/utils/output.h"

#include <cerrno>

namespace utils {

core::Error WriteStdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return core::Error::Sys("write", "/dev/stdout", errno);
  }
  return core::Error();
}

}  // namespace utils
