/*
 * Reads the host name with gethostname; the spare zero byte terminates it.
 */
#include "util/host.h"

#include <unistd.h>

#include <climits>

namespace util {

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return buf;
}

}  // namespace util
