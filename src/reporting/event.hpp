// One security event: a notable decision about a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brivel::reporting {

// Where one rule matched: the location as records name it ("args:q",
// "header:referer", "path") and a short, escaped excerpt of the value
// (credentials masked). Both empty when the match has no single place.
struct MatchedRule {
  std::string RuleID;
  std::string Location;
  std::string Excerpt;
};

// Each as one line of a log record: "<rule> at <location>: <excerpt>".
inline std::vector<std::string> MatchLines(const std::vector<MatchedRule>& matches) {
  std::vector<std::string> out;
  out.reserve(matches.size());
  for (const MatchedRule& m : matches) {
    out.push_back(m.Location.empty() ? m.RuleID : m.RuleID + " at " + m.Location + ": " + m.Excerpt);
  }
  return out;
}

struct SecurityEvent {
  std::string ID;
  std::chrono::system_clock::time_point Timestamp;
  std::string SourceIP;
  std::string SourceCountry;
  int64_t SourceASN = 0;
  std::string Method;
  std::string Host;
  std::string Path;
  std::string QueryString;
  std::string UserAgent;
  std::string Verdict;  // the word of a metrics::Verdict (metrics/verdict.hpp)
  std::optional<std::vector<std::string>> MatchedRules;  // JSON null when absent
  std::vector<MatchedRule> Matches;                      // the rule matches with their places, when known
  int64_t AnomalyScore = 0;
  int64_t UpstreamStatus = 0;
  double ResponseTimeMS = 0;
  std::string RequestSnippet;
};

}  // namespace brivel::reporting
