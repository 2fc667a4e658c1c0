// One security event: a notable decision about a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brivel::reporting {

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
  std::string Verdict;
  std::optional<std::vector<std::string>> MatchedRules;  // JSON null when absent
  int64_t AnomalyScore = 0;
  int64_t UpstreamStatus = 0;
  double ResponseTimeMS = 0;
  std::string RequestSnippet;
};

}  // namespace brivel::reporting
