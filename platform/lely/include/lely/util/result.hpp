// A value-or-error result, the type held by the library's futures.
#ifndef LELY_UTIL_RESULT_HPP_
#define LELY_UTIL_RESULT_HPP_

#include <lely/util/error.hpp>

#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>

namespace lely {
namespace util {

namespace detail {

template <class T>
class Success {
 public:
  using value_type = T;

  Success() = default;

  template <class U, class = typename std::enable_if<
                         !std::is_same<typename std::decay<U>::type, Success>::value>::type>
  Success(U&& u) : value_(std::forward<U>(u)) {}

  value_type& value() & { return value_; }
  const value_type& value() const& { return value_; }
  value_type&& value() && { return std::move(value_); }

 private:
  value_type value_;
};

template <>
class Success<void> {
 public:
  using value_type = void;
};

template <class E>
class Failure {
 public:
  using error_type = E;

  Failure() = delete;

  template <class U, class = typename std::enable_if<
                         !std::is_same<typename std::decay<U>::type, Failure>::value>::type>
  Failure(U&& u) : error_(std::forward<U>(u)) {}

  error_type& error() & { return error_; }
  const error_type& error() const& { return error_; }
  error_type&& error() && { return std::move(error_); }

 private:
  error_type error_;
};

template <class>
struct error_traits;

/// Native error numbers: 0 is success.
template <>
struct error_traits<int> {
  using error_type = int;
  static constexpr bool is_error(int error) noexcept { return error != 0; }
  [[noreturn]] static void throw_error(int error, const char* what_arg) {
    throw_errc(what_arg, error);
  }
};

template <>
struct error_traits<std::error_code> {
  using error_type = std::error_code;
  static bool is_error(const std::error_code& error) noexcept { return error.value() != 0; }
  [[noreturn]] static void throw_error(const std::error_code& error, const char* what_arg) {
    throw std::system_error(error, what_arg);
  }
};

template <>
struct error_traits<std::exception_ptr> {
  using error_type = std::exception_ptr;
  static bool is_error(const std::exception_ptr& error) noexcept { return error != nullptr; }
  [[noreturn]] static void throw_error(const std::exception_ptr& error, const char*) {
    std::rethrow_exception(error);
  }
};

}  // namespace detail

/// Builds a successful result with a default value (or no value).
inline detail::Success<void> success() noexcept { return {}; }

/// Builds a successful result holding `t`.
template <class T>
inline detail::Success<typename std::decay<T>::type> success(T&& t) {
  return {std::forward<T>(t)};
}

/// Builds a failed result holding the error `e`.
template <class E>
inline detail::Failure<typename std::decay<E>::type> failure(E&& e) {
  return {std::forward<E>(e)};
}

/**
 * Either the value of a successful operation or the reason it failed. A
 * result "has an error" when its error is not the empty value of its type
 * (0, an empty std::error_code, a null std::exception_ptr).
 */
template <class T, class E = std::error_code>
class Result {
  using traits = detail::error_traits<E>;

 public:
  using value_type = T;
  using error_type = typename traits::error_type;

  Result() = default;
  Result(const detail::Success<void>&) {}
  template <class U>
  Result(const detail::Success<U>& s) : value_{s.value()} {}
  template <class U>
  Result(detail::Success<U>&& s) : value_{std::move(s).value()} {}
  template <class U>
  Result(const detail::Failure<U>& f) : error_{f.error()} {}
  template <class U>
  Result(detail::Failure<U>&& f) : error_{std::move(f).error()} {}

  /// A value of a type that converts to the value type but not to the error type.
  template <class U>
  Result(U&& u, typename std::enable_if<std::is_constructible<value_type, U>::value &&
                                            !std::is_constructible<error_type, U>::value,
                                        bool>::type = false)
      : value_{std::forward<U>(u)} {}

  /// An error of a type that converts to the error type but not to the value type.
  template <class U>
  Result(U&& u, typename std::enable_if<!std::is_constructible<value_type, U>::value &&
                                            std::is_constructible<error_type, U>::value,
                                        bool>::type = false)
      : error_{std::forward<U>(u)} {}

  explicit operator bool() const noexcept { return has_value(); }
  bool has_value() const noexcept { return !has_error(); }
  bool has_error() const noexcept { return traits::is_error(error_); }

  /// The value; throws the error (rethrows it for std::exception_ptr) if there is one.
  value_type& value() {
    if (has_error()) traits::throw_error(error_, "value");
    return value_;
  }
  const value_type& value() const {
    if (has_error()) traits::throw_error(error_, "value");
    return value_;
  }

  error_type& error() noexcept { return error_; }
  const error_type& error() const noexcept { return error_; }

 private:
  value_type value_{};
  error_type error_{};
};

/// A result that cannot fail.
template <class T>
class Result<T, void> {
 public:
  using value_type = T;
  using error_type = void;

  Result() = default;
  Result(const detail::Success<void>&) {}
  template <class U>
  Result(const detail::Success<U>& s) : value_{s.value()} {}
  template <class U>
  Result(detail::Success<U>&& s) : value_{std::move(s).value()} {}
  template <class U, class = typename std::enable_if<
                         std::is_constructible<value_type, U>::value>::type>
  Result(U&& u) : value_{std::forward<U>(u)} {}

  explicit operator bool() const noexcept { return true; }
  bool has_value() const noexcept { return true; }
  bool has_error() const noexcept { return false; }
  value_type& value() noexcept { return value_; }
  const value_type& value() const noexcept { return value_; }
  void error() const noexcept {}

 private:
  value_type value_{};
};

/// A result without a value: success or an error.
template <class E>
class Result<void, E> {
  using traits = detail::error_traits<E>;

 public:
  using value_type = void;
  using error_type = typename traits::error_type;

  Result() = default;
  Result(const detail::Success<void>&) {}
  template <class U>
  Result(const detail::Failure<U>& f) : error_{f.error()} {}
  template <class U>
  Result(detail::Failure<U>&& f) : error_{std::move(f).error()} {}
  template <class U, class = typename std::enable_if<
                         std::is_constructible<error_type, U>::value>::type>
  Result(U&& u) : error_{std::forward<U>(u)} {}

  explicit operator bool() const noexcept { return has_value(); }
  bool has_value() const noexcept { return !has_error(); }
  bool has_error() const noexcept { return traits::is_error(error_); }
  void value() const {
    if (has_error()) traits::throw_error(error_, "value");
  }
  error_type& error() noexcept { return error_; }
  const error_type& error() const noexcept { return error_; }

 private:
  error_type error_{};
};

template <>
class Result<void, void> {
 public:
  using value_type = void;
  using error_type = void;

  Result() = default;
  template <class U>
  Result(U&&) noexcept {}

  explicit operator bool() const noexcept { return true; }
  bool has_value() const noexcept { return true; }
  bool has_error() const noexcept { return false; }
  void value() const noexcept {}
  void error() const noexcept {}
};

}  // namespace util
}  // namespace lely

#endif  // LELY_UTIL_RESULT_HPP_
