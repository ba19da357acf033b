// Small helpers of the CAN back ends' blocking I/O.
#ifndef LELY_SRC_CAN_IO_SUPPORT_HPP_
#define LELY_SRC_CAN_IO_SUPPORT_HPP_

#include <chrono>
#include <system_error>

namespace lely {
namespace io {
namespace detail {

inline std::error_code errno_code(int value) {
  return std::error_code(value, std::system_category());
}

/// Milliseconds left until `deadline`, rounded up so that a poll never ends
/// before it; 0 once it has passed.
inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_CAN_IO_SUPPORT_HPP_
