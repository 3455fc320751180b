/*
 * Picks one text value from the command line, by option name or as the first argument, and rejects
 * an empty required one.
 */
#include "util/flag.h"

#include "core/fmt.h"

namespace util {

core::Result<std::string> GetStringFlag(const cmdline::Context& ctx, const std::string& name, bool required) {
  std::string value;
  if (!name.empty()) {
    value = ctx.String(name);
  } else if (ctx.NArg() > 0) {
    value = ctx.Args()[0];
  }
  if (required && value.empty()) return core::Errorf("option --%s not specified", name);
  return value;
}

}  // namespace util
