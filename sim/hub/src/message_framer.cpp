/*
 * Splits a byte stream into messages between '<' and '>', keeping its state across feed calls so
 * that a message can span several reads. Content between the brackets goes to on_message. Blanks
 * between messages are ignored; stray text, overlong content and a '<' inside an open message go
 * to on_malformed. After an error, input is skipped up to the next delimiter, so each stray run
 * reports once.
 */
#include "vcan_hub/message_framer.hpp"

namespace velmarin_can_bridge::vcan_hub {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

MessageFramer::MessageFramer(std::size_t max_message_length)
    : max_message_length_(max_message_length) {
  // Content never exceeds max_message_length_, so partial_ does not reallocate after this.
  partial_.reserve(max_message_length_);
}

void MessageFramer::feed(std::string_view bytes, const MessageHandler& on_message,
                         const MalformedHandler& on_malformed) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    switch (state_) {
      case State::kBetween:
      case State::kSkippingText:
        if (c == '<') {
          state_ = State::kInside;
          partial_.clear();
        } else if (!is_blank(c) && state_ == State::kBetween) {
          state_ = State::kSkippingText;
          on_malformed("text outside a message");
        }
        break;
      case State::kInside: {
        // Take the run up to the next delimiter in one step.
        const std::size_t end = bytes.find_first_of("<>", i);
        const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
        // partial_ never exceeds the maximum, so room cannot underflow. With a maximum of 100 and
        // 90 bytes held, a 20-byte run is rejected.
        const std::size_t room = max_message_length_ - partial_.size();
        if (stop - i > room) {
          state_ = State::kSkippingMessage;
          partial_.clear();
          on_malformed("message too long");
          i = stop - 1;  // the delimiter, if any, is handled as skipped input
          break;
        }
        partial_.append(bytes.substr(i, stop - i));
        i = stop;
        if (end == std::string_view::npos) {
          break;
        }
        if (bytes[end] == '>') {
          state_ = State::kBetween;
          // partial_ is not cleared here; the next '<' clears it.
          on_message(partial_);
        } else {
          partial_.clear();
          on_malformed("message not closed");
        }
        break;
      }
      case State::kSkippingMessage:
        if (c == '>') {
          state_ = State::kBetween;
        } else if (c == '<') {
          state_ = State::kInside;
          partial_.clear();
        }
        break;
    }
  }
}

}  // namespace velmarin_can_bridge::vcan_hub
