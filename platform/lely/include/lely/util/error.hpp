// Error helpers of the Lely stand-in: system error codes and the exceptions
// that carry them.
#ifndef LELY_UTIL_ERROR_HPP_
#define LELY_UTIL_ERROR_HPP_

#include <cerrno>
#include <system_error>

namespace lely {
namespace util {

/// Returns the error code for the native error number `errc` (an errno value).
inline std::error_code make_error_code(int errc) noexcept {
  return std::error_code(errc, std::system_category());
}

/// Throws std::system_error for the error number `errc`, with `what_arg` as
/// the first part of its message ("what_arg: text of errc").
[[noreturn]] inline void throw_errc(const char* what_arg, int errc) {
  throw std::system_error(make_error_code(errc), what_arg);
}

}  // namespace util
}  // namespace lely

#endif  // LELY_UTIL_ERROR_HPP_
