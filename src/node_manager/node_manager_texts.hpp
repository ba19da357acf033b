// Pieces of the node manager's event lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"

namespace velmarin_can_bridge::texts
{

/// The node id in decimal.
inline std::string id(uint8_t node_id)
{
  return std::to_string(static_cast<unsigned>(node_id));
}

/// Fields starting with node_id.
inline logging::Fields node_fields(uint8_t node_id)
{
  logging::Fields fields;
  fields.kv("node_id", static_cast<int64_t>(node_id));
  return fields;
}

/// Steps a node's start can fail at, as the robot's recover names them
/// (a PDO's step reads "PDO 0x1800 step 7 (enable)").
inline constexpr const char * kHeartbeatStep = "its heartbeat setting (0x1017)";
inline constexpr const char * kNmtStartStep = "its NMT Start";
inline constexpr const char * kNmtBootStep = "its NMT boot";
inline constexpr const char * kRebootingStep =
  "its start (it kept booting up during its configuration)";

/// `value` through a printf format of one unsigned argument.
inline std::string format_unsigned(const char * format, unsigned long value)
{
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

}  // namespace velmarin_can_bridge::texts
