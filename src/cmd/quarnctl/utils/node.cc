/*
 * Builds clients for the daemon's socket and answers questions about nodes with them. The look-ups
 * are layered: OnlineNodeOfHostAt turns the result of LookupHostAt into a name or a typed error,
 * and LookupHostAt gets its answer from one or two GetActualNodeNameAt calls, each of which makes
 * its own client and request.
 */
#include "cmd/quarnctl/utils/node.h"

#include <chrono>

#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace utils {

std::shared_ptr<client::QuarnClient> NewQuarnClientAt(const SockPathFunc& sock_path, const std::string& ns,
                                                      int seconds) {
  client::HeaderMap header;
  if (!ns.empty()) header["X-Namespace-Id"] = ns;
  header["Context-Type"] = "application/json";
  auto transport = std::make_shared<client::Transport>();
  transport->socket_path = sock_path;
  transport->connect_timeout = std::chrono::seconds(10);
  transport->response_header_timeout = std::chrono::seconds(seconds);
  transport->disable_compression = true;
  transport->socket_wait = kSocketWait;
  return client::NewQuarnClient(sock_path(), std::move(header), std::move(transport));
}

core::Result<std::string> GetHostnameAt(const SockPathFunc& sock_path) {
  auto cli = NewQuarnClientAt(sock_path, "mirot", 180);
  auto node = cli->NodeInfo();
  if (!node.ok()) {
    monitor::Errorf("failed to get node name, err:%v", node.err());
    return node.err();
  }
  return node->NodeName;
}

core::Result<std::string> GetActualNodeNameAt(const SockPathFunc& sock_path, const std::string& alias, bool all) {
  // The daemon has up to 180 seconds to begin its response to the listing before the call gives
  // up.
  auto cli = NewQuarnClientAt(sock_path, "mirot", 180);
  types::NodeListRequest req;
  req.ListType = all ? "all" : "";
  auto nodes = cli->ListNode(req);
  if (!nodes.ok()) {
    monitor::Errorf("failed to ListNode, err:%v", nodes.err());
    return nodes.err();
  }
  for (const auto& n : nodes->Nodes) {
    if (n.NodeAliasName == alias) return n.NodeName;
  }
  // No match is a success with an empty name, so a caller must test for emptiness as well as for
  // an error.
  return std::string();
}

core::Result<HostNode> LookupHostAt(const SockPathFunc& sock_path, const std::string& alias) {
  // The daemon's own list (an empty list type) holds the nodes it can send
  // to; the status texts of the nodes are the list's business and decide
  // nothing here.
  auto listed = GetActualNodeNameAt(sock_path, alias, false);
  if (!listed.ok()) return listed.err();
  // A host on the first list costs one request. One found only on the full list gives {name,
  // false}, and one on neither gives an empty name with false.
  if (!listed->empty()) return HostNode{*listed, true};
  auto registered = GetActualNodeNameAt(sock_path, alias, true);
  if (!registered.ok()) return registered.err();
  return HostNode{*registered, false};
}

core::Result<std::string> OnlineNodeOfHostAt(const SockPathFunc& sock_path, const std::string& alias) {
  auto found = LookupHostAt(sock_path, alias);
  if (!found.ok()) return found.err();
  // The empty name is tested first, because an unknown host also has online false and would
  // otherwise be reported as offline.
  if (found->node_name.empty()) return core::Errorf("node %s not exist", alias).WithKind(core::ErrorKind::kNotFound);
  if (!found->online) {
    return core::Errorf("the node %s is offline", alias).WithKind(core::ErrorKind::kUnavailable);
  }
  return found->node_name;
}

}  // namespace utils
