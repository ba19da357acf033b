/*
 * Turns command-line arguments into HubOptions for the hub. Each flag either sets a field or takes
 * the next argument as its value, and all numbers go through one checked parser. Any bad input
 * throws UsageError with a message that names the option. The port starts at kDefaultPort; other
 * fields keep the HubOptions defaults unless a flag sets them, and a later flag overrides an
 * earlier one. hub_usage returns the help text that main prints with such errors or for --help.
 */
#include "vcan_hub/hub_options.hpp"

#include <charconv>
#include <limits>

namespace velmarin_can_bridge::vcan_hub {
namespace {

// Parses all of text as an unsigned decimal into unsigned long long, then narrows it to Number;
// checking max before the cast keeps the narrowing lossless. Empty text, a sign, spaces, trailing
// characters and overflow all throw. For example, "80x" stops at 'x', so end falls short of the
// string's end, and "70000" for the port exceeds 65535.
template <typename Number>
Number parse_number(const std::string& option, const std::string& text, Number max) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max) {
    throw UsageError(option + " expects a number from 0 to " + std::to_string(max) +
                     ", not '" + text + "'");
  }
  return static_cast<Number>(value);
}

}  // namespace

HubOptions parse_hub_options(const std::vector<std::string>& arguments) {
  HubOptions options;
  options.config.port = kDefaultPort;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // Returns the argument after the option and advances i past it, so the loop never treats a
    // value as an option. A value-taking flag given last throws instead of reading past the end.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) {
        throw UsageError(option + " expects a value");
      }
      return arguments[++i];
    };
    if (option == "--port" || option == "-p") {
      options.config.port = parse_number<std::uint16_t>(option, value(), 65535);
    } else if (option == "--bind" || option == "-b") {
      options.config.bind_address = value();
    } else if (option == "--allow-remote") {
      options.config.allow_remote = true;
    } else if (option == "--max-queue") {
      // Capped at the 32-bit maximum, 4294967295 bytes, even where size_t is wider.
      options.config.limits.max_queued_bytes =
          parse_number<std::size_t>(option, value(), std::numeric_limits<std::uint32_t>::max());
    } else if (option == "--max-clients") {
      // Zero passes the parser, and then accept_clients refuses every connection, because
      // sessions_.size() >= 0 always holds.
      options.config.limits.max_clients = parse_number<std::size_t>(option, value(), 4096);
    } else if (option == "--quiet" || option == "-q") {
      options.quiet = true;
    } else if (option == "--help" || option == "-h") {
      options.help = true;
    } else {
      throw UsageError("unknown option '" + option + "'");
    }
  }
  return options;
}

std::string hub_usage() {
  return "usage: vcan_hub [--port N] [--bind ADDRESS] [--allow-remote]\n"
         "                [--max-queue BYTES] [--max-clients N] [--quiet]\n"
         "Serves virtual CAN buses over TCP with socketcand's raw mode.\n"
         "  --port N          TCP port (default 29536; 0 picks a free one)\n"
         "  --bind ADDRESS    IPv4 address to listen on (default 127.0.0.1)\n"
         "  --allow-remote    allow an address outside the loopback network\n"
         "  --max-queue BYTES unread output after which a client is dropped\n"
         "  --max-clients N   connections served at once (default 256)\n"
         "  --quiet           do not log connections\n"
         "Prints \"vcan_hub: listening on ADDRESS:PORT\" once ready.\n";
}

}  // namespace velmarin_can_bridge::vcan_hub
