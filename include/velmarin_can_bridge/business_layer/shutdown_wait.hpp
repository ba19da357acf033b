// A timed pause of the business layer that the program's stop ends at once:
// a grasp's motor run and pause and the pump's valve delay wait on one, so
// that no setting, however long, holds SIGTERM.
#pragma once

#include <rclcpp/rclcpp.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmarin_can_bridge::business_layer
{

class ShutdownWait
{
public:
  /// Stops when `context` shuts down (a signal, rclcpp::shutdown), and at
  /// once when it already has. Null: only stop() ends the waits.
  explicit ShutdownWait(rclcpp::Context::SharedPtr context = nullptr);
  /// Takes its callback off the context.
  ~ShutdownWait();
  ShutdownWait(const ShutdownWait &) = delete;
  ShutdownWait & operator=(const ShutdownWait &) = delete;

  /// Blocks for `ms` milliseconds unless the stop comes first. True when
  /// the whole time passed (at once for 0 or less); false once stopping, at
  /// once when the stop came before the call. Any thread.
  bool wait_ms(int64_t ms) const;
  /// Ends every wait, those running and those to come. Any thread.
  void stop();
  bool stopping() const;

private:
  struct State;
  /// Shared with the context's callback, which may run after this is gone.
  std::shared_ptr<State> state;
  rclcpp::Context::SharedPtr context;
  std::optional<rclcpp::OnShutdownCallbackHandle> on_shutdown;
};

}  // namespace velmarin_can_bridge::business_layer
