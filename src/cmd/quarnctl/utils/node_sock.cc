// The tool's own clients: the socket of the data directory.
#include "cmd/quarnctl/utils/node.h"

namespace utils {

std::string GetSockPath();  // the data directory's "quarn.sock" (the tool's path functions)

std::shared_ptr<client::QuarnClient> NewQuarnClient(const std::string& ns, int seconds) {
  return NewQuarnClientAt(GetSockPath, ns, seconds);
}

core::Result<std::string> GetHostname() { return GetHostnameAt(GetSockPath); }

core::Result<std::string> GetActualNodeName(const std::string& alias, bool all) {
  return GetActualNodeNameAt(GetSockPath, alias, all);
}

core::Result<HostNode> LookupHost(const std::string& alias) { return LookupHostAt(GetSockPath, alias); }

core::Result<std::string> OnlineNodeOfHost(const std::string& alias) { return OnlineNodeOfHostAt(GetSockPath, alias); }

}  // namespace utils
