// The router: global middleware, route groups with their own checks, and routes whose path
// elements are literal, ":name" parameters or a final "*" catch-all. Static elements win over
// parameters, which win over the catch-all, whatever the order of registration. A request's
// path is split on the slashes it arrived with and each segment is then percent-decoded, so a
// parameter holds "%2F" as "/" (any stored id can be named); a malformed escape is 400.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "movrit/server/web/http.h"

namespace movrit::server::web {

// The body limits of routes: any route's at most, and the small one of routes that anyone may
// call before signing in.
inline constexpr int64_t kMaxBodyBytes = int64_t{64} << 20;
inline constexpr int64_t kPublicBodyBytes = int64_t{8} << 10;

class Router {
 public:
  using IPExtractor = std::function<std::string(const Request&)>;

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The client-address function; by default the host part of the remote address.
  void SetIPExtractor(IPExtractor fn) { ip_extractor_ = std::move(fn); }
  // Adds a global layer; the first one added is the outermost.
  void Use(Middleware mw) { global_.push_back(std::move(mw)); }
  // Registers a route; method "*" matches every method. The route's layers run before its body
  // is read; a body beyond body_limit bytes is answered 413.
  void Add(std::string_view method, std::string_view path, Handler h, std::vector<Middleware> mw = {},
           int64_t body_limit = kMaxBodyBytes);

  class Group {
   public:
    void Add(std::string_view method, std::string_view path, Handler h, int64_t body_limit = kMaxBodyBytes) {
      router_->Add(method, prefix_ + std::string(path), std::move(h), mw_, body_limit);
    }

   private:
    friend class Router;
    Group(Router* r, std::string prefix, std::vector<Middleware> mw)
        : router_(r), prefix_(std::move(prefix)), mw_(std::move(mw)) {}
    Router* router_;
    std::string prefix_;
    std::vector<Middleware> mw_;
  };
  // A group of routes under prefix sharing checks. A group with checks also answers every
  // other path below the prefix, any method, with its checks and then 404. A path that has
  // routes of its own but none of the request's method is answered 405 with "Allow", whatever
  // catch-all lies above it.
  Group NewGroup(std::string prefix, std::vector<Middleware> mw);

  // Answers one request: matches the route, runs the global layers and the route's chain, and
  // writes the error form for an error return. Safe from many threads once routes are added.
  void Serve(Request& req, Response& res) const;

  // Writes the router's error form: {"message": ...} with the error's code (status alone for
  // HEAD); nothing when a reply was already written.
  static void WriteError(Ctx& c, const HTTPError& err);

  // The host part of "host:port" or "[v6]:port".
  static std::string HostOf(std::string_view remote_addr);

 private:
  struct Node;
  struct Match;
  bool Find(const Node& n, const std::vector<std::string>& segs, size_t i, std::string_view method,
            bool any_method, bool catch_all, Match& m) const;
  Handler Chain() const;

  std::unique_ptr<Node> root_;
  std::vector<Middleware> global_;
  IPExtractor ip_extractor_;
  mutable std::once_flag chain_once_;
  mutable Handler chain_;
};

}  // namespace movrit::server::web
