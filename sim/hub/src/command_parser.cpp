/*
 * Turns the text of one message into a Command. It splits the text on whitespace, dispatches on
 * the first word and checks the argument count and each field. It returns either an accepted
 * command or a short reason for refusal. Frame fields are hexadecimal and are held to classic CAN
 * limits.
 */
#include "vcan_hub/command_parser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace velmarin_can_bridge::vcan_hub {
namespace {

// Leading, trailing and repeated blanks give no empty words, so " send  1 0 " yields exactly three
// words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    if (i > start) {
      words.push_back(text.substr(start, i - start));
    }
  }
  return words;
}

/// Parses a whole word of at most `max_digits` hexadecimal digits.
bool parse_hex(std::string_view word, std::size_t max_digits, std::uint32_t& value) {
  // The digit limit is checked before conversion. The end check then refuses words with trailing
  // non-hex characters, such as "12g", which from_chars would otherwise stop at.
  if (word.empty() || word.size() > max_digits) {
    return false;
  }
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
  return error == std::errc() && end == word.data() + word.size();
}

// Allows letters, digits, '_', '-' and '.', from one character up to kMaxBusNameLength.
bool valid_bus_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxBusNameLength &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                  c == '.';
         });
}

ParsedCommand refuse(std::string error) { return ParsedCommand{false, {}, std::move(error)}; }

ParsedCommand accept(Command command) { return ParsedCommand{true, std::move(command), {}}; }

ParsedCommand parse_frame(const std::vector<std::string_view>& words, bool remote) {
  if (words.size() < 3) {
    return refuse("missing identifier or length");
  }
  HubFrame frame;
  frame.remote = remote;
  // Eight hex digits can reach 0xFFFFFFFF, so values above the 29-bit limit are refused here.
  if (!parse_hex(words[1], 8, frame.id) || frame.id > kMaxExtendedId) {
    return refuse("bad identifier");
  }
  // Writing eight digits makes the frame extended even for a small value. For example, "00000123"
  // gives extended id 0x123 while "123" stays standard. "800" has three digits but exceeds 0x7FF,
  // so it is extended too.
  frame.extended = words[1].size() == 8 || frame.id > kMaxStandardId;
  std::uint32_t length = 0;
  // Up to two digits are allowed, so "08" is accepted while "9" is refused for exceeding 8.
  if (!parse_hex(words[2], 2, length) || length > kMaxFrameLength) {
    return refuse("bad length");
  }
  frame.length = static_cast<std::uint8_t>(length);
  const std::size_t data_words = words.size() - 3;
  // A remote request carries only the requested length, so any data words are refused. A data
  // frame needs exactly `length` bytes: "send 123 2 11 22" passes and "send 123 2 11" does not.
  if (remote ? data_words != 0 : data_words != length) {
    return refuse("data does not match length");
  }
  // Bytes past `length` keep the zero of the value-initialised array.
  for (std::size_t i = 0; i < data_words; ++i) {
    std::uint32_t byte = 0;
    if (!parse_hex(words[3 + i], 2, byte)) {
      return refuse("bad data byte");
    }
    frame.data[i] = static_cast<std::uint8_t>(byte);
  }
  Command command;
  command.kind = CommandKind::kSend;
  command.frame = frame;
  return accept(std::move(command));
}

ParsedCommand parse_without_arguments(const std::vector<std::string_view>& words,
                                      CommandKind kind) {
  if (words.size() != 1) {
    return refuse("unexpected arguments");
  }
  Command command;
  command.kind = kind;
  return accept(std::move(command));
}

}  // namespace

// Command names are compared case-sensitively, so "Send" is refused as unknown.
ParsedCommand parse_command(std::string_view content) {
  const std::vector<std::string_view> words = split_words(content);
  if (words.empty()) {
    return refuse("empty message");
  }
  const std::string_view name = words.front();
  if (name == "send") {
    return parse_frame(words, false);
  }
  if (name == "sendrtr") {
    return parse_frame(words, true);
  }
  if (name == "open") {
    // "open" takes exactly one name, and extra words are refused as a bad name.
    if (words.size() != 2 || !valid_bus_name(words[1])) {
      return refuse("bad bus name");
    }
    Command command;
    command.kind = CommandKind::kOpen;
    command.bus = std::string(words[1]);
    return accept(std::move(command));
  }
  if (name == "rawmode") {
    return parse_without_arguments(words, CommandKind::kRawMode);
  }
  if (name == "bcmmode") {
    return parse_without_arguments(words, CommandKind::kBcmMode);
  }
  if (name == "echo") {
    return parse_without_arguments(words, CommandKind::kEcho);
  }
  return refuse("unknown command");
}

}  // namespace velmarin_can_bridge::vcan_hub
