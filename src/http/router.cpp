/*
 * Maps a request path to one handler by scanning a flat list of patterns, and answers 404 when
 * none fits. Handle refuses duplicates, so two matching patterns never have the same length and
 * registration order has no effect.
 */
#include "http/router.hpp"

namespace brivel::http {

Result<void> Router::Handle(const std::string& pattern, std::shared_ptr<Handler> h) {
  if (pattern.empty() || pattern[0] != '/') return Errorf("http: invalid pattern {}", pattern);
  for (const auto& [p, unused] : routes_) {
    if (p == pattern) return Errorf("http: multiple registrations for {}", pattern);
  }
  routes_.emplace_back(pattern, std::move(h));
  return Ok();
}

Task<void> NotFound(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)co_await w.Write("404 page not found\n");
}

Task<void> Router::ServeHTTP(ResponseWriter& w, Request& r) {
  const std::string& path = r.URL.Path;
  Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [p, h] : routes_) {
    // "/a/" takes "/a/b" but not "/a"; back() relies on Handle having refused empty patterns.
    const bool match = p.back() == '/' ? path.rfind(p, 0) == 0 : path == p;
    if (match && p.size() >= bestLen) {
      best = h.get();
      bestLen = p.size();
    }
  }
  if (best == nullptr) {
    co_await NotFound(w, r);
    co_return;
  }
  co_await best->ServeHTTP(w, r);
}

}  // namespace brivel::http
