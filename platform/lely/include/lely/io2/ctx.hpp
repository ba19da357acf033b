// The I/O context: the set of I/O services that can be shut down together.
#ifndef LELY_IO2_CTX_HPP_
#define LELY_IO2_CTX_HPP_

#include <lely/util/error.hpp>

/// The implementation of an I/O context.
struct io_ctx_t;

namespace lely {
namespace io {

/// A reference to an I/O context (a wrapper around `io_ctx_t*`).
class ContextBase {
 public:
  explicit ContextBase(io_ctx_t* ctx_) noexcept : ctx(ctx_) {}

  operator io_ctx_t*() const noexcept { return ctx; }

  /**
   * Shuts down every device (CAN channel, timer) of the context, for good:
   * their pending operations complete with std::errc::operation_canceled
   * (ECANCELED), and so does every operation submitted afterwards.
   */
  void shutdown() noexcept;

 protected:
  io_ctx_t* ctx{nullptr};
};

/// An I/O context. It must outlive the poll instances and devices created on it.
class Context : public ContextBase {
 public:
  /// @throws std::system_error ("Context: ...") on failure.
  Context();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;

  ~Context();
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_CTX_HPP_
