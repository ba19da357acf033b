#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "vcan_hub/hub_server.hpp"

namespace velmarin_can_bridge::vcan_hub {

/// socketcand's own default port.
inline constexpr std::uint16_t kDefaultPort = 29536;

/// What the command line of vcan_hub asks for.
struct HubOptions {
  HubConfig config;
  bool quiet = false;
  bool help = false;
};

/// Thrown for a command line that cannot be served; what() says why.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Parses the arguments after the program name.
HubOptions parse_hub_options(const std::vector<std::string>& arguments);

/// The text printed for --help.
std::string hub_usage();

}  // namespace velmarin_can_bridge::vcan_hub
