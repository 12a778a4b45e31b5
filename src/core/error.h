// Error values. Failures are returned, never thrown across a component's interface.
// An Error is immutable and cheap to copy (one shared pointer). Each layer wraps the
// cause with a short lower-case context: Wrap(err, "navigate API call") reads
// "navigate API call: <cause>". Fixed errors (kErrX) are recognised anywhere in a
// chain by identity with Is(); typed errors carry a payload found with As<T>().
#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace core {

class Error {
 public:
  // A plain error with the given text and no identity.
  explicit Error(std::string text);

  // A fixed error: every copy is recognised by Is() against the original.
  static Error Fixed(std::string text);

  // An error carrying a typed payload, recognised with As<T>().
  template <class T>
  static Error Typed(T payload, std::string text) {
    return Error(std::make_shared<Rep>(
        Rep{std::move(text), nullptr, nullptr, std::any(std::move(payload))}));
  }
  // The same over a cause: it reads as "<text>: <cause>", or as the cause alone when
  // `text` is empty, and Is() still finds what the cause's chain holds.
  template <class T>
  static Error Typed(T payload, std::string text, Error cause) {
    return Error(
        std::make_shared<Rep>(Rep{std::move(text), std::make_shared<const Error>(std::move(cause)),
                                  nullptr, std::any(std::move(payload))}));
  }

  // The full text: this layer's text followed by ": " and the cause's full text.
  std::string Message() const;
  // The text this layer added, without the cause.
  const std::string& Text() const { return rep_->Text; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return rep_->Cause.get(); }

  friend Error Wrap(Error cause, std::string context);
  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend const T* As(const Error& err);

 private:
  struct Rep {
    std::string Text;
    std::shared_ptr<const Error> Cause;
    const void* Identity;  // non-null for fixed errors
    std::any Payload;      // set for typed errors
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Returns an error reading "<context>: <cause>" whose chain still holds the cause.
Error Wrap(Error cause, std::string context);

// Reports whether `err` or any error in its chain of causes is the fixed error `target`.
bool Is(const Error& err, const Error& target);

// Returns the payload of the first typed error of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = std::any_cast<T>(&e->rep_->Payload)) return p;
  }
  return nullptr;
}

// A formatted plain error: Errorf("status %d", code).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value or an error.
template <class T>
using Result = tl::expected<T, Error>;

// The error side of a Result: `return Fail(Wrap(r.error(), "open db"));`.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}

// A successful Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string> {
  auto format(const core::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string>::format(err.Message(), ctx);
  }
};
