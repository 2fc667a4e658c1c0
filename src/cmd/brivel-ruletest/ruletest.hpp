// brivel-ruletest: runs cases written as JSON Lines through the same
// decomposition and engine as the proxy (in process, no network) and reports
// which attacks were blocked and which harmless requests passed.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/http.hpp"

namespace brivel::ruletest {

enum class Expect { kBlock, kPass };

// One line of a case file.
struct Case {
  std::string where;  // file:line
  std::string name;
  std::string cls;
  Expect expect = Expect::kBlock;
  std::string method = "GET";
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The cases of one JSON Lines file; an error names file:line.
Result<std::vector<Case>> ReadCases(const std::string& path);

// The request the HTTP server would hand the pipeline, or the reason the
// server would refuse it (with 400) before any rule runs.
Result<http::Request> BuildRequest(const Case& c);

// args are the arguments after the program name. Exit status: 0 when every
// case met its expectation, 1 when any did not, 2 on a usage error, an
// unreadable file or a malformed case (named by file:line).
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace brivel::ruletest
