// Result<T>: a value or a readable error text. No exception crosses a module boundary; a layer
// that adds context puts its own words in front of the lower text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qo {

struct Error {
  std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or `fallback` when this holds an error.
  T value_or(T fallback) && { return ok() ? std::get<0>(std::move(v_)) : std::move(fallback); }

  const std::string& error() const { return std::get<1>(v_); }
  Error take_error() && { return Error{std::get<1>(std::move(v_))}; }

 private:
  std::variant<T, std::string> v_;
};

// Result<void>: success or an error text.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e.text)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *e_; }
  Error take_error() && { return Error{std::move(*e_)}; }

 private:
  std::optional<std::string> e_;
};

using Status = Result<void>;

}  // namespace qo
