// Reads one sample from a Prometheus text exposition.
#pragma once

#include <sstream>
#include <string>

namespace brivel::testing {

// The value of the sample line that starts with `series` (name plus labels as
// they print, e.g. brivel_requests_total{verdict="allow"}), or 0 when absent.
inline double Sample(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}

// The series of one verdict of brivel_requests_total.
inline std::string VerdictSeries(const std::string& verdict) {
  return "brivel_requests_total{verdict=\"" + verdict + "\"}";
}

}  // namespace brivel::testing
