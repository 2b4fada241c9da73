/*
 * Matches a request's path and method against a tree of registered routes and runs the chosen
 * handler inside the router's middleware. Registration adds tree nodes segment by segment and
 * wraps each handler in its checks, with the body read innermost. Serving decodes the path,
 * searches the tree, leaves a pointer to the chosen handler in the context and calls the global
 * chain, whose last step runs it. Malformed, unknown and wrong-method requests get built-in
 * handlers, so they pass the global layers too. Routes and global layers must be in place before
 * the first request.
 */
#include "movrit/server/web/router.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/json_value.h"
#include "nakku/recover.h"

namespace movrit::server::web {

namespace {

// At most one leading slash is dropped and empty segments are kept: "" and "/" both give one empty
// segment, "/a/" gives "a" and "". The views point into the caller's path and live no longer than
// it.
std::vector<std::string_view> Split(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> out;
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The request's path as it arrived, before any decoding: the target up to its query. A request
// made in-process without a target gives its path.
std::string_view RawPath(const Request& req) {
  if (req.target.empty()) return req.path;
  std::string_view target = req.target;
  return target.substr(0, target.find('?'));
}

// The path's segments, split on the slashes it arrived with and then each percent-decoded, so
// that an escaped "/" ("%2F") stays inside its segment. False when a segment holds a malformed
// escape.
bool DecodedSegments(std::string_view raw, std::vector<std::string>& out) {
  for (std::string_view seg : Split(raw)) {
    std::string decoded;
    if (!PercentDecode(seg, decoded, false)) return false;
    out.push_back(std::move(decoded));
  }
  return true;
}

// The segments are already decoded, so an escaped slash can't be told from a separator here:
// "a%2Fb/c" comes back as "a/b/c".
std::string JoinRest(const std::vector<std::string>& segs, size_t i) {
  std::string out;
  for (size_t k = i; k < segs.size(); ++k) {
    if (k > i) out.push_back('/');
    out.append(segs[k]);
  }
  return out;
}

}  // namespace

struct Router::Node {
  struct Route {
    std::string pattern;
    Handler handler;  // the route's own chain, group checks included
  };
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  // Belongs to the node, not the route: routes sharing this position share one name, the one
  // registered last.
  std::string param_name;
  std::unique_ptr<Node> any;
  std::map<std::string, Route, std::less<>> routes;  // by method; "*" for any method

  const Route* RouteFor(std::string_view method) const {
    auto it = routes.find(method);
    if (it == routes.end()) it = routes.find("*");
    return it == routes.end() ? nullptr : &it->second;
  }
};

struct Router::Match {
  const Node* node = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here, where Node is complete, since unique_ptr needs that to delete the tree.
Router::~Router() = default;

void Router::Add(std::string_view method, std::string_view path, Handler h, std::vector<Middleware> mw,
                 int64_t body_limit) {
  Node* n = root_.get();
  for (std::string_view seg : Split(path)) {
    if (seg == "*") {
      if (!n->any) n->any = std::make_unique<Node>();
      n = n->any.get();
      break;
    }
    if (!seg.empty() && seg.front() == ':') {
      if (!n->param) n->param = std::make_unique<Node>();
      n->param_name = std::string(seg.substr(1));
      n = n->param.get();
      continue;
    }
    auto& child = n->statics[std::string(seg)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  h = [body_limit, h = std::move(h)](Ctx& c) -> Status { return ReadBodyThen(c, body_limit, h); };
  // Wrapping from the last layer to the first leaves the first outermost: {a, b} runs a, then b,
  // then the body read and the handler.
  for (auto it = mw.rbegin(); it != mw.rend(); ++it) h = (*it)(std::move(h));
  n->routes[std::string(method)] = Node::Route{std::string(path), std::move(h)};
}

Router::Group Router::NewGroup(std::string prefix, std::vector<Middleware> mw) {
  if (!mw.empty()) {
    Handler not_found = [](Ctx&) -> Status { return Fail(HTTPError(404)); };
    Add("*", prefix, not_found, mw);
    Add("*", prefix + "/*", not_found, mw);
  }
  return Group(this, std::move(prefix), std::move(mw));
}

// Searches depth-first and backtracks. With routes "/jobs/latest" and "/jobs/:id/log", the path
// "/jobs/latest/log" dead-ends in the literal branch, then matches through the parameter with id
// "latest". A deeper catch-all is tried before those above it.
bool Router::Find(const Node& n, const std::vector<std::string>& segs, size_t i, std::string_view method,
                  bool any_method, bool catch_all, Match& m) const {
  auto accepts = [&](const Node& node) {
    return any_method ? !node.routes.empty() : node.RouteFor(method) != nullptr;
  };
  if (i == segs.size()) {
    if (accepts(n)) {
      m.node = &n;
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i];
  if (auto it = n.statics.find(seg); it != n.statics.end()) {
    if (Find(*it->second, segs, i + 1, method, any_method, catch_all, m)) return true;
  }
  if (n.param && !seg.empty()) {
    m.params.emplace_back(n.param_name, std::string(seg));
    if (Find(*n.param, segs, i + 1, method, any_method, catch_all, m)) return true;
    // Drops the dead branch's value, or it would show up among the parameters of a match found
    // further up.
    m.params.pop_back();
  }
  if (catch_all && n.any && accepts(*n.any)) {
    m.params.emplace_back("*", JoinRest(segs, i));
    m.node = n.any.get();
    return true;
  }
  return false;
}

Handler Router::Chain() const {
  // Built on the first request, so a layer added by Use after that never runs; call_once lets
  // concurrent first requests share one build.
  std::call_once(chain_once_, [this] {
    Handler h = [](Ctx& c) -> Status {
      // any_cast needs the exact stored type, so Serve must set this key to a const Handler*
      // before the chain runs.
      const Handler* target = std::any_cast<const Handler*>(*c.Get("\x01route"));
      return (*target)(c);
    };
    for (auto it = global_.rbegin(); it != global_.rend(); ++it) h = (*it)(std::move(h));
    chain_ = std::move(h);
  });
  return chain_;
}

std::string Router::HostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    return std::string(addr.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

void Router::WriteError(Ctx& c, const HTTPError& err) {
  if (c.res().committed) return;
  if (c.req().method == "HEAD") {
    c.NoContent(err.code);
    return;
  }
  // The system's JSON writer: invalid UTF-8 in a message becomes U+FFFD instead of throwing.
  std::string body;
  (void)base::AppendJSONValue(body, nlohmann::ordered_json{{"message", std::string(err.Message())}});
  c.JSON(err.code, body + "\n");
}

void Router::Serve(Request& req, Response& res) const {
  // Shared, so that a deferred reply keeps it until it is complete.
  auto ctx = std::make_shared<Ctx>(req, res);
  Ctx& c = *ctx;
  c.SetRealIP(ip_extractor_ ? ip_extractor_(req) : HostOf(req.remote_addr));
  // Static because the context holds only a pointer to the chosen handler, which has to outlive
  // this call when a reply is deferred.
  static const Handler kMethodNotAllowed = [](Ctx&) -> Status { return Fail(HTTPError(405)); };
  static const Handler kNotFound = [](Ctx&) -> Status { return Fail(HTTPError(404)); };
  static const Handler kBadPath = [](Ctx&) -> Status {
    return Fail(HTTPError(400, "invalid percent-encoding in the request path"));
  };

  std::vector<std::string> segs;
  const bool decoded = DecodedSegments(RawPath(req), segs);
  // A path with routes of its own answers by them alone: its method's route, else 405. Only a
  // path without routes falls to the catch-alls.
  Match own;
  const bool has_own = decoded && Find(*root_, segs, 0, req.method, true, false, own);
  Match m;
  const Handler* target = decoded ? &kNotFound : &kBadPath;
  if (!decoded) {
    // The global layers run, then 400: no route can be told from such a path.
  } else if (Find(*root_, segs, 0, req.method, false, !has_own, m)) {
    const Node::Route* r = m.node->RouteFor(req.method);
    c.SetRoutePath(r->pattern);
    target = &r->handler;
  } else {
    Match any;
    if (has_own || Find(*root_, segs, 0, req.method, true, true, any)) {
      const Node* node = has_own ? own.node : any.node;
      c.SetRoutePath(node->routes.begin()->second.pattern);
      std::string allow;
      // The map is ordered, so the list comes out sorted, such as "GET, POST". "*" never appears:
      // a node holding it would have matched the request above.
      for (const auto& [method, _] : node->routes) allow += (allow.empty() ? "" : ", ") + method;
      res.headers.Set("Allow", allow);
      target = &kMethodNotAllowed;
    }
    m.params.clear();
  }
  for (auto& [k, v] : m.params) c.SetParam(std::move(k), std::move(v));
  c.Set("\x01route", target);

  Status st;
  try {
    // Covers the global layers as well as the handler, so a throw from either ends in the same
    // error form as a returned error.
    st = Chain()(c);
  } catch (...) {
    st = Fail(HTTPError::From(nakku::ConvertRecoverToError(std::current_exception())));
  }
  (void)c.AfterReply(std::move(st), [](Ctx& c, const Status& st) {
    if (!st) WriteError(c, st.error());
  });
}

}  // namespace movrit::server::web
