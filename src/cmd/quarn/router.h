// The daemon's request router: every route of the service API in one table,
// served by the engine's management operations or by the daemon's own node
// and maintenance handlers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/tenant.h"
#include "core/error.h"
#include "core/json.h"

namespace manager {
class Manager;
}  // namespace manager

namespace quarnd {

struct Engine;

// The text of a failure in an answer: the error's own, and never empty (an
// empty one would read as success).
std::string FailureText(const core::Error& err);

// What a handler answers: a status and a body (JSON, or a plain error text).
struct Reply {
  int status = 200;
  std::string body;
  bool json = true;

  template <class T>
  static Reply Json(const T& record) {
    return Reply{200, core::json::Marshal(record), true};
  }
  // The engine's error text, unchanged, as the body of a failure.
  static Reply Fail(int status, const core::Error& err);
};

// A handler gets the caller and the raw request body.
using Handler = std::function<Reply(const auth::Tenant&, const std::string&)>;

struct Route {
  std::string method;
  std::string path;  // below "/v1"
  std::string name;  // the handler's name, for logs and the not-served text
  Handler handler;
};

// A handler that first reads the body into the route's request record; a
// body that is not such a record is answered with status 400 and the
// decoder's text.
template <class Req>
Handler Typed(std::function<Reply(const auth::Tenant&, const Req&)> fn) {
  return [fn = std::move(fn)](const auth::Tenant& who, const std::string& body) {
    Req req{};
    if (core::Error err = core::json::Decode(body, req)) return Reply::Fail(400, err);
    return fn(who, req);
  };
}

// The engine's management operations, or the error that tells why they are
// not there (yet).
using ManagerSource = std::function<core::Result<std::shared_ptr<manager::Manager>>()>;

// The whole engine (its stores, its node list), or why it is not up.
using EngineSource = std::function<core::Result<std::shared_ptr<Engine>>()>;

// What the routes need from the daemon.
struct Services {
  std::string node_name;  // the configured node name
  std::string host_name;  // this host's name
  // The engine behind the volume and pool routes; without it they answer 503.
  ManagerSource manager;
  // The engine behind the node and maintenance routes.
  EngineSource engine;
  std::string address;  // the node's configured address
  // How long a restore waits for the node's answer.
  std::chrono::milliseconds restore_timeout{std::chrono::seconds(150)};
};

// The table of every route the daemon serves.
std::vector<Route> BuildRoutes(const Services& services);

class Router {
 public:
  // Routes below prefix ("/v1" for the service API; "" for a protocol whose
  // paths start at the root).
  explicit Router(std::vector<Route> routes, std::string prefix = "/v1")
      : routes_(std::move(routes)), prefix_(std::move(prefix)) {}
  // Finds the route of method and target (prefix and path, with an optional
  // query) and runs it: 404 for an unknown path, 405 for a known path with
  // another method.
  Reply Dispatch(std::string_view method, std::string_view target, const auth::Tenant& who,
                 const std::string& body) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  std::string prefix_;
};

}  // namespace quarnd
