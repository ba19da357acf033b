/*
 * Turns command-line words into BoardSimOptions and supplies the usage text; the first bad option
 * throws UsageError with a readable message. Options are read left to right, and those taking a
 * value consume the next word; per-board ones expect BOARD=VALUE. Repeating --boards or --no-sdo
 * adds to the earlier values, while the other options overwrite them (per board for --node-id and
 * --drop-out).
 */
#include "board_sim/board_sim_options.hpp"

#include <cmath>
#include <cstdlib>

namespace velmarin_can_bridge::board_sim {
namespace {

/// Splits "BOARD=VALUE"; throws when there is no '=' or either side is empty.
std::pair<std::string, std::string> board_and_value(const std::string& option,
                                                    const std::string& text) {
  const std::size_t equals = text.find('=');
  // "=5", "a=" and "a" all throw. Only the first '=' splits, so "a=b=c" gives board a and value
  // "b=c".
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
    throw UsageError(option + " expects BOARD=VALUE, not '" + text + "'");
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

/// A whole number in [min, max], decimal or with a 0x prefix.
unsigned long parse_whole(const std::string& option, const std::string& text, unsigned long min,
                          unsigned long max) {
  char* end = nullptr;
  // Base 0 lets strtoul read decimal, 0x hexadecimal and leading-0 octal text.
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // strtoul accepts a leading minus and negates the result, so '-' is refused up front; *end must
  // be the terminator, so trailing text such as "5ms" fails.
  if (text.empty() || text[0] == '-' || *end != '\0' || value < min || value > max) {
    throw UsageError(option + " expects a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + text + "'");
  }
  return value;
}

double parse_seconds(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // isfinite rejects "inf" and "nan", which strtod accepts.
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0) {
    throw UsageError(option + " expects seconds (0 or more), not '" + text + "'");
  }
  return value;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // Empty items are dropped: "a,,b," yields a and b, and an empty text yields nothing.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) {
      items.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return items;
}

}  // namespace

BoardSimOptions parse_board_sim_options(const std::vector<std::string>& arguments) {
  BoardSimOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // Takes the word after the option and moves i past it, so the loop resumes after the value;
    // throws if the option is the last word.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) {
        throw UsageError(option + " expects a value");
      }
      return arguments[++i];
    };
    if (option == "--bus") {
      options.bus = value();
    } else if (option == "--config-dir") {
      options.board_dir = value();
    } else if (option == "--od-discovery") {
      options.discovery_file = value();
    } else if (option == "--boards") {
      for (const std::string& board : split_list(value())) {
        options.boards.push_back(board);
      }
    } else if (option == "--node-id") {
      const auto [board, id] = board_and_value(option, value());
      // The range 1 to 127 keeps the cast to uint8_t exact.
      options.node_ids[board] = static_cast<std::uint8_t>(parse_whole(option, id, 1, 127));
    } else if (option == "--drop-out") {
      const auto [board, seconds] = board_and_value(option, value());
      options.drop_out_after_s[board] = parse_seconds(option, seconds);
    } else if (option == "--no-sdo") {
      options.silent_sdo.insert(value());
    } else if (option == "--heartbeat-ms") {
      // The range check keeps the value within uint16_t before the cast.
      options.heartbeat_ms = static_cast<std::uint16_t>(parse_whole(option, value(), 0, 65535));
    } else if (option == "--tpdo-change-interval-ms") {
      options.tpdo_change_interval =
          std::chrono::milliseconds(parse_whole(option, value(), 0, 60000));
    } else if (option == "--duration") {
      options.duration_s = parse_seconds(option, value());
    } else if (option == "--help" || option == "-h") {
      options.help = true;
    } else {
      throw UsageError("unknown option '" + option + "'");
    }
  }
  return options;
}

std::string board_sim_usage() {
  return "usage: board_sim [--bus NAME] [--config-dir DIR] [--od-discovery FILE]\n"
         "                 [--boards A,B] [--node-id BOARD=ID] [--drop-out BOARD=SECONDS]\n"
         "                 [--no-sdo BOARD] [--heartbeat-ms N] [--tpdo-change-interval-ms N]\n"
         "                 [--duration SECONDS]\n"
         "Brings simulated boards up on a CAN bus: with VCAN_HUB=host:port set, a bus\n"
         "of that vcan_hub; otherwise an interface of this process (e.g. vcan0).\n"
         "  --bus NAME              bus to join (default can0)\n"
         "  --config-dir DIR        board files (default: the package's config/boards)\n"
         "  --od-discovery FILE     discovery file (default: config/od_discovery.yaml)\n"
         "  --boards A,B            board names to bring up (default: all)\n"
         "  --node-id BOARD=ID      node id instead of the board file's node_id\n"
         "  --drop-out BOARD=S      the board drops off the bus S seconds after start\n"
         "  --no-sdo BOARD          the board never answers SDO requests\n"
         "  --heartbeat-ms N        heartbeat time at power-on (default 1000)\n"
         "  --tpdo-change-interval-ms N\n"
         "                          least time between two sends of a TPDO caused by a\n"
         "                          change of its values (default 10)\n"
         "  --duration S            stop after S seconds (default: on SIGINT/SIGTERM)\n"
         "Prints one line per board, then \"board_sim: running\".\n"
         "Standard input takes commands, one per line, each answered with one line\n"
         "(\"help\" lists them): read or set an object of a board, send an EMCY,\n"
         "silence a board and restore it, press or release the power button, reboot a\n"
         "board, set a power-on value, make SDO answers abort, go missing or come late.\n";
}

}  // namespace velmarin_can_bridge::board_sim
