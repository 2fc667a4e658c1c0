// The structured logger: one line per record, either text,
//   time=<local RFC 3339, ms> level=<LEVEL> msg=<message> key=value ...
// with values quoted when empty or when they hold a space, "=", a quote or a
// non-printable character, or one JSON object with the same keys in the same
// order. Safe for concurrent use: a record is formatted first and written
// with one call under a lock, so lines never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace brivel::log {

enum class Level : int8_t { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class Format : int8_t { kText, kJSON };

std::string_view LevelName(Level l);

// One attribute value, already rendered to its text form; its kind decides
// how a JSON record writes it.
class Value {
 public:
  enum class Kind : int8_t { kString, kNumber, kBool, kList };

  Value(std::string_view s) : text_(s) {}      // NOLINT: implicit by design
  Value(const char* s) : text_(s) {}           // NOLINT
  Value(const std::string& s) : text_(s) {}    // NOLINT
  Value(std::string&& s) : text_(std::move(s)) {}  // NOLINT
  Value(bool b) : text_(b ? "true" : "false"), kind_(Kind::kBool) {}   // NOLINT
  Value(int v) : Value(static_cast<long long>(v)) {}                    // NOLINT
  Value(long v) : Value(static_cast<long long>(v)) {}                   // NOLINT
  Value(long long v) : text_(std::to_string(v)), kind_(Kind::kNumber) {}  // NOLINT
  Value(unsigned v) : Value(static_cast<unsigned long long>(v)) {}      // NOLINT
  Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}  // NOLINT
  Value(unsigned long long v) : text_(std::to_string(v)), kind_(Kind::kNumber) {}  // NOLINT
  Value(Duration d) : text_(FormatDuration(d)) {}            // NOLINT
  Value(const Error& e) : text_(e.message()) {}              // NOLINT
  // A list prints as "[a b c]" in text, as an array of strings in JSON.
  Value(const std::vector<std::string>& list);               // NOLINT

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::string text_;
  Kind kind_ = Kind::kString;
  std::vector<std::string> items_;  // a list's entries
};

struct Attr {
  std::string_view key;
  Value value;
};

// Receives each finished line, including its line break.
using Sink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // Writes to standard output.
  explicit Logger(Level min);
  Logger(Level min, Sink sink);

  bool Enabled(Level l) const { return l >= min_; }
  // Chosen once the configuration is read; records already written keep
  // their format.
  void SetFormat(Format f) { format_.store(f, std::memory_order_relaxed); }
  void Log(Level l, std::string_view msg, std::span<const Attr> attrs);
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(l, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

 private:
  Level min_;
  std::atomic<Format> format_{Format::kText};
  Sink sink_;
  std::mutex mu_;
};

// Formats one record without writing it; the time text is passed in so tests
// can pin it.
std::string FormatRecord(std::string_view time, Level l, std::string_view msg, std::span<const Attr> attrs);
inline std::string FormatRecord(std::string_view time, Level l, std::string_view msg,
                                std::initializer_list<Attr> attrs) {
  return FormatRecord(time, l, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
// The same record as one JSON object: "time", "level", "msg", then the
// attributes in order (a later repeat of a key is still written).
std::string FormatJSONRecord(std::string_view time, Level l, std::string_view msg, std::span<const Attr> attrs);
inline std::string FormatJSONRecord(std::string_view time, Level l, std::string_view msg,
                                    std::initializer_list<Attr> attrs) {
  return FormatJSONRecord(time, l, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
// The current local time as "2006-01-02T15:04:05.000-07:00" ("Z" for UTC).
std::string NowText();
// True when a value must be written quoted.
bool NeedsQuoting(std::string_view s);

}  // namespace brivel::log
