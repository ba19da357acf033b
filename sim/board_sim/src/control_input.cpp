/*
 * Runs the text commands from standard input against the simulator. execute splits a line into
 * words, skips blank and # lines, and passes the words to run. run matches the first word and
 * calls the board's node, and any std::exception becomes an "error: " answer. Helpers parse
 * numbers, object addresses and switches, find boards by name, and format bytes and addresses for
 * the answers.
 */
#include "board_sim/control_input.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <velmarin_sim/object_dictionary.hpp>

namespace velmarin_can_bridge::board_sim {
namespace {

// press clears this bit and release sets it, leaving the other bits of the byte as they are.
constexpr std::uint8_t kPowerButtonBit = 0x80;
// Upper bounds on sdodelay's arguments: one hour of delay and a million delayed answers.
constexpr std::int64_t kMaxSdoDelayMs = 3600000;
constexpr std::int64_t kMaxDelayedAnswers = 1000000;

struct ObjectAddress {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
};

/// A whole-word integer, decimal or 0x hexadecimal, optionally negative.
std::int64_t parse_number(const std::string& text, std::int64_t min, std::int64_t max) {
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    // stoll with base 0 takes decimal, 0x hex and leading-0 octal; it throws on non-numbers and on
    // values outside int64, and both are reported as not a number.
    value = std::stoll(text, &used, 0);
  } catch (const std::exception&) {
    throw std::invalid_argument("not a number: " + text);
  }
  // used must cover the whole word, so "12abc" is refused.
  if (used != text.size()) {
    throw std::invalid_argument("not a number: " + text);
  }
  if (value < min || value > max) {
    throw std::invalid_argument("out of range: " + text);
  }
  return value;
}

ObjectAddress parse_address(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    throw std::invalid_argument("object must be <index>:<sub>: " + text);
  }
  ObjectAddress address;
  // Index and sub are range-checked separately, so "0x6041:300" fails as out of range.
  address.index = static_cast<std::uint16_t>(parse_number(text.substr(0, colon), 0, 0xFFFF));
  address.sub = static_cast<std::uint8_t>(parse_number(text.substr(colon + 1), 0, 0xFF));
  return address;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Two hex digits plus the terminator fit in four chars.
  char text[4];
  for (const std::uint8_t byte : bytes) {
    std::snprintf(text, sizeof(text), "%02x", byte);
    out += text;
  }
  return out;
}

std::string address_text(const ObjectAddress& address) {
  // The longest text, such as 0x6041:255, is 10 characters plus the terminator.
  char text[16];
  std::snprintf(text, sizeof(text), "0x%04X:%u", address.index, unsigned{address.sub});
  return text;
}

// Boards are looked up by their running name; the first match wins.
const RunningBoard& find(const BoardSimulator& simulator, const std::string& name) {
  for (const RunningBoard& board : simulator.boards()) {
    if (board.name == name) {
      return board;
    }
  }
  throw std::invalid_argument("no board " + name);
}

/// The object in byte 0 of the board's TPDO 1.
ObjectAddress power_button_object(const RunningBoard& board) {
  for (const PdoConfig& pdo : board.config.pdo_configs) {
    // Takes the first mapping of the first TPDO with pdo_index 1 that has any mappings.
    if (pdo.direction == "TPDO" && pdo.pdo_index == 1 && !pdo.mappings.empty()) {
      return ObjectAddress{pdo.mappings.front().od_index, pdo.mappings.front().sub_index};
    }
  }
  throw std::invalid_argument(board.name + " has no TPDO 1");
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  // Splits on any whitespace, so repeated spaces and tabs make no empty words.
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

/// The object at `text` on `board`, which must have it.
ObjectAddress existing_object(const RunningBoard& board, const std::string& text) {
  const ObjectAddress address = parse_address(text);
  // The read only checks that the object exists; its bytes are discarded.
  board.node->read(address.index, address.sub);  // throws "no object ..."
  return address;
}

// Only 0 and 1 are accepted; 1 means on.
bool parse_switch(const std::string& text) { return parse_number(text, 0, 1) == 1; }

void expect_words(const std::vector<std::string>& words, std::size_t min, std::size_t max,
                  const char* usage) {
  if (words.size() < min || words.size() > max) {
    throw std::invalid_argument(std::string("usage: ") + usage);
  }
}

std::string run(BoardSimulator& simulator, const std::vector<std::string>& words) {
  // words is never empty here, because execute returns before calling run on a blank line.
  const std::string& command = words.front();
  if (command == "help") {
    return "ok " + ControlInput::help();
  }
  // Answers with name=id pairs in simulator order, e.g. "ok a=3 b=5".
  if (command == "boards") {
    std::string out = "ok";
    for (const RunningBoard& board : simulator.boards()) {
      out += " " + board.name + "=" + std::to_string(board.node_id);
    }
    return out;
  }
  if (command == "read") {
    expect_words(words, 3, 3, "read <board> <index>:<sub>");
    const RunningBoard& board = find(simulator, words[1]);
    const ObjectAddress address = parse_address(words[2]);
    const std::vector<std::uint8_t> bytes = board.node->read(address.index, address.sub);
    std::string value;
    // The numeric value is shown only for objects of 1 to 8 bytes; other objects show just their
    // bytes.
    if (!bytes.empty() && bytes.size() <= 8) {
      value = " " + std::to_string(board.node->read_uint(address.index, address.sub));
    }
    return "ok " + board.name + " " + address_text(address) + value + " [" + hex_bytes(bytes) +
           "]";
  }
  if (command == "set") {
    expect_words(words, 4, 4, "set <board> <index>:<sub> <value>");
    const RunningBoard& board = find(simulator, words[1]);
    const ObjectAddress address = parse_address(words[2]);
    board.node->write_int(address.index, address.sub,
                          parse_number(words[3], INT64_MIN, INT64_MAX));
    // The answer re-reads the object, so it shows the bytes as stored after write_int.
    return "ok " + board.name + " " + address_text(address) + " [" +
           hex_bytes(board.node->read(address.index, address.sub)) + "]";
  }
  if (command == "emcy") {
    // Either the code alone (3 words) or the code and all five manufacturer bytes (8 words); any
    // other count is refused.
    if (words.size() != 3 && words.size() != 8) {
      throw std::invalid_argument("usage: emcy <board> <code> [<5 bytes>]");
    }
    const RunningBoard& board = find(simulator, words[1]);
    const auto code = static_cast<std::uint16_t>(parse_number(words[2], 0, 0xFFFF));
    // Without bytes the manufacturer field stays zero-filled; otherwise words 3 to 7 fill mef[0]
    // to mef[4].
    sim::ManufacturerBytes mef{};
    for (std::size_t i = 3; i < words.size(); ++i) {
      mef[i - 3] = static_cast<std::uint8_t>(parse_number(words[i], 0, 0xFF));
    }
    board.node->raise_emcy(code, mef);
    return "ok " + board.name + " emcy " + words[2];
  }
  if (command == "silence" || command == "restore") {
    expect_words(words, 2, 2, "silence|restore <board>");
    const RunningBoard& board = find(simulator, words[1]);
    if (command == "silence") {
      board.node->drop_out();
    } else {
      board.node->come_back();
    }
    // Both commands take a "d" in the answer: silenced, restored.
    return "ok " + board.name + " " + command + "d";
  }
  if (command == "press" || command == "release") {
    expect_words(words, 2, 2, "press|release <board>");
    const RunningBoard& board = find(simulator, words[1]);
    const ObjectAddress address = power_button_object(board);
    // Read-modify-write of the whole object, so only the button bit changes.
    std::vector<std::uint8_t> bytes = board.node->read(address.index, address.sub);
    if (bytes.empty()) {
      throw std::invalid_argument("empty object " + address_text(address));
    }
    if (command == "press") {
      bytes[0] = static_cast<std::uint8_t>(bytes[0] & ~kPowerButtonBit);
    } else {
      bytes[0] = static_cast<std::uint8_t>(bytes[0] | kPowerButtonBit);
    }
    board.node->write(address.index, address.sub, bytes);
    return "ok " + board.name + " " + command + (command == "press" ? "ed" : "d");
  }
  if (command == "reboot") {
    expect_words(words, 2, 2, "reboot <board>");
    const RunningBoard& board = find(simulator, words[1]);
    board.node->reboot();
    return "ok " + board.name + " rebooted";
  }
  if (command == "poweron") {
    expect_words(words, 4, 4, "poweron <board> <index>:<sub> <value>");
    const RunningBoard& board = find(simulator, words[1]);
    const ObjectAddress address = existing_object(board, words[2]);
    // The new power-on value is little-endian at the object's current byte size: 0x1234 on a
    // 4-byte object gives 34 12 00 00.
    const std::size_t size = board.node->read(address.index, address.sub).size();
    const std::vector<std::uint8_t> bytes = sim::to_le_bytes(
        static_cast<std::uint64_t>(parse_number(words[3], INT64_MIN, INT64_MAX)), size);
    board.node->set_reset_value(address.index, address.sub, bytes);
    return "ok " + board.name + " " + address_text(address) + " at power-on [" +
           hex_bytes(bytes) + "]";
  }
  if (command == "abort") {
    expect_words(words, 4, 4, "abort <board> <index>:<sub> <code>");
    const RunningBoard& board = find(simulator, words[1]);
    const ObjectAddress address = existing_object(board, words[2]);
    // Code 0 is refused, so the smallest abort code is 1.
    const auto code = static_cast<std::uint32_t>(parse_number(words[3], 1, 0xFFFFFFFF));
    board.node->force_sdo_abort(address.index, address.sub, code);
    char code_text[16];
    // Shows the code as eight hex digits, e.g. 255 as 0x000000FF.
    std::snprintf(code_text, sizeof(code_text), "0x%08X", code);
    return "ok " + board.name + " " + address_text(address) + " aborts " + code_text;
  }
  if (command == "clearaborts") {
    expect_words(words, 2, 2, "clearaborts <board>");
    const RunningBoard& board = find(simulator, words[1]);
    board.node->clear_sdo_aborts();
    return "ok " + board.name + " aborts cleared";
  }
  if (command == "noanswer") {
    expect_words(words, 4, 4, "noanswer <board> <index>:<sub> 0|1");
    const RunningBoard& board = find(simulator, words[1]);
    const ObjectAddress address = existing_object(board, words[2]);
    const bool on = parse_switch(words[3]);
    board.node->set_sdo_unanswered(address.index, address.sub, on);
    return "ok " + board.name + " " + address_text(address) + (on ? " unanswered" : " answered");
  }
  if (command == "rebootonrequest") {
    expect_words(words, 3, 3, "rebootonrequest <board> <index>:<sub>");
    const RunningBoard& board = find(simulator, words[1]);
    const ObjectAddress address = existing_object(board, words[2]);
    board.node->reboot_on_request(address.index, address.sub);
    return "ok " + board.name + " " + address_text(address) + " reboots on request";
  }
  if (command == "sdosilent") {
    expect_words(words, 3, 3, "sdosilent <board> 0|1");
    const RunningBoard& board = find(simulator, words[1]);
    const bool on = parse_switch(words[2]);
    board.node->set_silent(on);
    return "ok " + board.name + (on ? " sdo silent" : " sdo answering");
  }
  if (command == "sdodelay") {
    expect_words(words, 3, 4, "sdodelay <board> <ms> [<answers>]");
    const RunningBoard& board = find(simulator, words[1]);
    const std::int64_t ms = parse_number(words[2], 0, kMaxSdoDelayMs);
    // A fourth word passes a count of 1 to a million to set_sdo_delay; without it, the overload
    // that takes only the delay is used.
    if (words.size() == 4) {
      const auto answers = static_cast<unsigned>(parse_number(words[3], 1, kMaxDelayedAnswers));
      board.node->set_sdo_delay(std::chrono::milliseconds(ms), answers);
      return "ok " + board.name + " sdo delay " + std::to_string(ms) + " ms for " +
             std::to_string(answers) + " answers";
    }
    board.node->set_sdo_delay(std::chrono::milliseconds(ms));
    return "ok " + board.name + " sdo delay " + std::to_string(ms) + " ms";
  }
  // Any other first word gets a hint to try help.
  throw std::invalid_argument("unknown command " + command + " (try help)");
}

}  // namespace

std::string ControlInput::help() {
  return "boards; read <board> <index>:<sub>; set <board> <index>:<sub> <value>; "
         "emcy <board> <code> [<5 bytes>]; silence <board>; restore <board>; "
         "press <board>; release <board>; reboot <board>; "
         "poweron <board> <index>:<sub> <value>; abort <board> <index>:<sub> <code>; "
         "clearaborts <board>; noanswer <board> <index>:<sub> 0|1; "
         "rebootonrequest <board> <index>:<sub>; sdosilent <board> 0|1; "
         "sdodelay <board> <ms> [<answers>]";
}

std::string ControlInput::execute(const std::string& line) {
  const std::vector<std::string> words = words_of(line);
  // Words are never empty, so the first word always has a front character; a line whose first word
  // starts with '#' is a comment, even after leading spaces.
  if (words.empty() || words.front().front() == '#') {
    return "";
  }
  try {
    return run(simulator_, words);
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

}  // namespace velmarin_can_bridge::board_sim
