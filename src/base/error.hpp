// Errors as values: a message, an optional wrapped cause, and identity for
// sentinel errors that callers test for with Is().
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brivel {

class Error {
 public:
  // A fresh error with its own identity; a sentinel is simply an Error kept in
  // a global and compared by identity.
  explicit Error(std::string message)
      : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

  // An error whose full text is `message` and which wraps `cause`, so that
  // Is(result, cause) and Is(result, anything cause wraps) hold. The caller
  // composes the text, e.g. fmt::format("upstream {}: {}", q, cause).
  static Error Wrap(std::string message, const Error& cause) {
    return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
  }

  const std::string& message() const { return node_->message; }

  // True when this error is `target` or wraps it at any depth.
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Result<T> holds a value or an Error. Result<void> holds only the outcome.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}    // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

inline Result<void> Ok() { return {}; }

}  // namespace brivel

template <>
struct fmt::formatter<brivel::Error> : fmt::formatter<std::string_view> {
  auto format(const brivel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
