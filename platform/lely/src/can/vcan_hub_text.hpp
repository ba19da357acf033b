// The client side of the socketcand text protocol that vcan_hub speaks:
// cutting the stream into messages, reading frames, writing send commands;
// and a frame as cansend writes it.
#ifndef LELY_SRC_CAN_VCAN_HUB_TEXT_HPP_
#define LELY_SRC_CAN_VCAN_HUB_TEXT_HPP_

#include <lely/can/msg.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace lely {
namespace io {
namespace detail {

/// Collects received bytes and hands out complete messages "< ... >".
/// Bytes between messages are skipped; a message longer than the limit is
/// dropped, so that the buffer stays bounded whatever the hub sends.
class HubTextReader {
 public:
  static constexpr std::size_t kMaxMessage = 256;

  void append(const char* bytes, std::size_t size);
  /// Moves the text between the brackets of the next complete message, with
  /// surrounding blanks removed, into `content`; false if there is none yet.
  bool next(std::string& content);
  void clear() {
    buffer_.clear();
    start_ = 0;
  }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread part of buffer_ begins
};

/// Reads "frame ID SECONDS.MICROS DATA" (DATA as contiguous hexadecimal pairs,
/// or as bytes separated by blanks) or "rtr ID SECONDS.MICROS LEN". An
/// identifier of eight digits, or above 0x7FF, is an extended one.
bool parse_hub_frame(std::string_view content, can_msg& msg);

/// Reads "ID#DATA" as cansend writes a frame, for a standard identifier of
/// one to three hexadecimal digits and DATA as contiguous hexadecimal pairs
/// (at most eight), into `msg`, which comes empty.
bool parse_cansend_frame(std::string_view text, can_msg& msg);

/// Appends "< send ID LEN B0 .. >" (or "< sendrtr ID LEN >"); an extended
/// identifier is written with eight digits.
void append_hub_send(std::string& out, const can_msg& msg);

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_CAN_VCAN_HUB_TEXT_HPP_
