// A small tagged value: what a log attribute or an event payload entry holds. Each
// kind keeps its own type until it is written out (text, integer, real, bool,
// duration, point in time, error, or any JSON value for lists and tables).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"

namespace core {

using Json = nlohmann::json;

class Value {
 public:
  using Variant =
      std::variant<std::string, int64_t, double, bool, Duration, TimePoint, Error, Json>;

  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  template <class Dur>
  Value(std::chrono::time_point<std::chrono::system_clock, Dur> t)
      : v_(std::chrono::time_point_cast<Duration>(t)) {}
  Value(Error e) : v_(std::move(e)) {}
  Value(Json j) : v_(std::move(j)) {}

  const Variant& Get() const { return v_; }
  template <class T>
  const T* If() const { return std::get_if<T>(&v_); }

  // The value as plain text: strings unquoted, numbers as digits, errors by message.
  std::string Text() const;

 private:
  Variant v_;
};

// Appends `s` as a JSON string. Only what JSON requires is escaped, so "—" stays as it
// is; bytes that are not valid UTF-8 become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

// Appends `v` as JSON: durations as integer nanoseconds, times as RFC 3339 texts with
// the local zone offset, errors as their message text. Returns false (writing
// nothing) for a value JSON cannot express, such as a NaN or infinite real.
bool AppendJSONValue(std::string& out, const Value& v);

}  // namespace core
