/*
 * Turns a level, a message and attributes into one finished line and hands it to a sink.
 * Logger::Log drops records below the minimum level, picks the text or JSON formatter from the
 * current format, and calls the sink under the mutex. Both formatters build the whole line in
 * memory and end it with a line break. Text output quotes through NeedsQuoting, while JSON output
 * goes by each value's kind.
 */
#include "log/logger.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/strings.hpp"

namespace brivel::log {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// The text form does not keep entry boundaries: {"a b", "c"} becomes "[a b c]". The entries are
// therefore also kept in items_, from which the JSON record writes its array.
Value::Value(const std::vector<std::string>& list)
    : text_("[" + Join(list, " ") + "]"), kind_(Kind::kList), items_(list) {}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Backslashes stay bare; control characters, space, "=" and quotes do not.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    const auto [r, w] = DecodeRune(s, i);
    // The width tells an undecodable byte (w == 1) from a real U+FFFD in the text, which takes
    // three bytes in UTF-8.
    if ((r == kRuneError && w == 1) || IsSpaceRune(r) || !IsPrintRune(r)) return true;
    i += w;
  }
  return false;
}

namespace {

void appendValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void writeStdout(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on from the first unwritten byte.
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard output
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatRecord(std::string_view time, Level l, std::string_view msg,
                         std::span<const Attr> attrs) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "time=";
  out += time;
  out += " level=";
  out += LevelName(l);
  out += " msg=";
  appendValue(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    appendValue(out, a.key);
    out += '=';
    appendValue(out, a.value.text());
  }
  out += '\n';
  return out;
}

std::string FormatJSONRecord(std::string_view time, Level l, std::string_view msg, std::span<const Attr> attrs) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "{\"time\":";
  AppendJSONString(out, time);
  out += ",\"level\":";
  AppendJSONString(out, LevelName(l));
  out += ",\"msg\":";
  AppendJSONString(out, msg);
  for (const Attr& a : attrs) {
    out += ',';
    AppendJSONString(out, a.key);
    out += ':';
    const Value& v = a.value;
    switch (v.kind()) {
      case Value::Kind::kNumber:
      // These texts are already valid JSON literals (42, true), so they go out without quotes.
      case Value::Kind::kBool: out += v.text(); break;
      case Value::Kind::kString: AppendJSONString(out, v.text()); break;
      case Value::Kind::kList:
        out += '[';
        for (size_t i = 0; i < v.items().size(); ++i) {
          if (i > 0) out += ',';
          AppendJSONString(out, v.items()[i]);
        }
        out += ']';
        break;
    }
  }
  out += "}\n";
  return out;
}

std::string NowText() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[48];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // The remainder is negative for times before 1970: -1 ms becomes 999.
  out += fmt::format(".{:03d}", static_cast<int>(ms < 0 ? ms + 1000 : ms));
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is split off first so that it is written once: -12600 s gives a = 12600, then 3
    // hours and 30 minutes, "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

Logger::Logger(Level min) : Logger(min, writeStdout) {}

Logger::Logger(Level min, Sink sink) : min_(min), sink_(std::move(sink)) {}

void Logger::Log(Level l, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(l)) return;
  const std::string line = format_.load(std::memory_order_relaxed) == Format::kJSON
                               ? FormatJSONRecord(NowText(), l, msg, attrs)
                               : FormatRecord(NowText(), l, msg, attrs);
  // Held while the sink runs, so a sink must not log to this same logger: the mutex is not
  // recursive. The time is taken before the lock, so lines from several threads may come out
  // slightly out of time order.
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace brivel::log
