// What one tool command does for a daemon request, as a process of its own:
// build the tool's client, ask "/v1/node/info", print the JSON result.
// Usage: bench_tool_nodeinfo <socket path>
#include <csignal>
#include <cstdio>
#include <string>

#include "api/types/types.h"
#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/output.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_tool_nodeinfo <socket path>\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::string sock = argv[1];
  auto cli = utils::NewQuarnClientAt([&] { return sock; }, "mirot", 180);
  auto node = cli->NodeInfo();
  if (!node.ok()) {
    std::fprintf(stderr, "%s\n", node.err().message().c_str());
    return 1;
  }
  return utils::CliOutput(*node) ? 1 : 0;
}
