#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmarin_can_bridge::vcan_hub {

/// Cuts a socketcand byte stream into messages "< ... >".
///
/// Blanks between messages are skipped. Anything else outside a message, a
/// message longer than the limit and a message cut by a new '<' are reported
/// as malformed and dropped; the framer then resynchronises on the next
/// message, so memory stays bounded by the limit whatever the peer sends.
class MessageFramer {
 public:
  /// Receives the text between '<' and '>' (blanks around it included).
  using MessageHandler = std::function<void(std::string_view content)>;
  /// Receives a short reason for input that was dropped.
  using MalformedHandler = std::function<void(std::string_view reason)>;

  explicit MessageFramer(std::size_t max_message_length);

  /// Consumes `bytes`, calling the handlers for every complete message or
  /// malformed piece in stream order.
  void feed(std::string_view bytes, const MessageHandler& on_message,
            const MalformedHandler& on_malformed);

  /// True while a message has been started and not yet closed.
  bool inside_message() const { return state_ != State::kBetween; }

 private:
  enum class State { kBetween, kInside, kSkippingText, kSkippingMessage };

  std::size_t max_message_length_;
  State state_ = State::kBetween;
  std::string partial_;
};

}  // namespace velmarin_can_bridge::vcan_hub
