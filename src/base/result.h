// The result every operation returns: its value, or an error carrying the message text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qor {

struct Error {
  std::string message;
};

inline Error fail(std::string message) {
  return Error{std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace qor

// Early return of a failed result from a function that returns any Result.
#define QOR_TRY(expr)                                          \
  do {                                                         \
    auto&& qor_try_result_ = (expr);                           \
    if (!qor_try_result_.ok()) return qor_try_result_.error(); \
  } while (false)

// The same for a coroutine that returns any Result; `expr` may hold a co_await.
#define QOR_CO_TRY(expr)                                          \
  do {                                                            \
    auto&& qor_try_result_ = (expr);                              \
    if (!qor_try_result_.ok()) co_return qor_try_result_.error(); \
  } while (false)
