// A small path router: exact paths, and subtrees for patterns ending in "/".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/http.hpp"

namespace brivel::http {

class Router : public Handler {
 public:
  // A pattern must start with "/"; the longest matching pattern wins.
  Result<void> Handle(const std::string& pattern, std::shared_ptr<Handler> h);
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<Handler>>> routes_;
};

// Answers 404 with "404 page not found".
Task<void> NotFound(ResponseWriter& w, Request& r);

}  // namespace brivel::http
