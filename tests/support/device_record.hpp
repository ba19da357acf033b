// One board's device record, as the bridge gateway hands it to the business
// layer, for tests that feed records by hand.
#pragma once

#include "velmarin_can_bridge/common/types.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace velmarin_can_bridge::test_support
{

inline DeviceData record(
  const std::string & device, std::unordered_map<std::string, DeviceFieldValue> fields = {},
  const std::string & board = "tools_board")
{
  DeviceData data;
  data.board_name = board;
  data.device_name = device;
  data.fields = std::move(fields);
  return data;
}

}  // namespace velmarin_can_bridge::test_support
