// Initialisation of the I/O library.
#ifndef LELY_IO2_SYS_IO_HPP_
#define LELY_IO2_SYS_IO_HPP_

#include <lely/io2/sys/io.h>

namespace lely {
namespace io {

/**
 * Keeps the I/O library initialised while it exists (io_init() and
 * io_fini()). Guards may be nested, also on several threads; the library is
 * initialised by the first and finalised when the last one is destroyed.
 */
class IoGuard {
 public:
  /// @throws std::system_error ("IoGuard: ...") on failure.
  IoGuard();
  IoGuard(const IoGuard&) = delete;
  IoGuard& operator=(const IoGuard&) = delete;
  ~IoGuard();
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_SYS_IO_HPP_
