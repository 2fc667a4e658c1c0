#include "http/http.hpp"

#include <algorithm>
#include <array>

namespace brivel::http {

uint64_t CancelSignal::OnCancel(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return 0;
  }
  callbacks_.emplace_back(++next_, std::move(fn));
  return next_;
}

void CancelSignal::Remove(uint64_t id) {
  callbacks_.erase(std::remove_if(callbacks_.begin(), callbacks_.end(), [&](const auto& c) { return c.first == id; }),
                   callbacks_.end());
}

void CancelSignal::Cancel() {
  if (cancelled_.exchange(true)) return;
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [id, fn] : callbacks) fn();
}

namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Characters a path may carry unescaped.
bool pathChar(char c) {
  if (unreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@': case '/': case '%':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' ||
                      c == ';' || c == '=' || c == '@';
    if (keep) {
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override { co_await fn_(w, r); }

 private:
  HandlerFunc fn_;
};

}  // namespace

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && std::all_of(RawPath.begin(), RawPath.end(), pathChar)) return RawPath;
  return escapePath(Path);
}

Task<Result<size_t>> StringBody::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::copy_n(data_.data() + pos_, n, buf.data());
  pos_ += n;
  co_return n;
}

std::shared_ptr<Handler> MakeHandler(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

Task<Result<std::string>> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = co_await body.Read(std::span<char>(buf));
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return Error("http: request body too large");
    out.append(buf.data(), *n);
  }
}

}  // namespace brivel::http
