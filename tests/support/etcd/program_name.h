// netstat names a process by the start of its argv[0]. A test that looks
// for its own connections the way the daemon does ("quarn" in the program
// column) runs under its bare file name: this re-executes the test binary
// with argv[0] set to its base name when it was started by a path.
#pragma once

namespace etcdtest {

// Call before anything else of the process runs (a static initializer).
void RunUnderBareProgramName();

}  // namespace etcdtest
