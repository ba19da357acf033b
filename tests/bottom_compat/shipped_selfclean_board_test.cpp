// The shipped self-clean board puts its pump duties and valves on one RPDO, so
// that the orchestrator's "pdo:4" key excludes every other writer of them.
#include <gtest/gtest.h>

#include "support/shipped_config.hpp"
#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"

namespace velmarin_can_bridge
{
namespace
{

TEST(ShippedSelfCleanBoard, PumpsAndValvesShareRpdo4)
{
  const BoardConfig & board = test_support::shipped_board("selfclean_board");
  const std::vector<std::pair<std::string, std::string>> operations = {
    {"pump", "set_duty"}, {"valve", "set_valves"}, {"valve", "set_valve"}};
  for (const auto & [device, name] : operations) {
    SCOPED_TRACE(device + "/" + name);
    const OperationConfig & op = board.operations.at(device).at(name);
    EXPECT_EQ(
      resolve_resource_key(op, board.device_od_map.at(device).od_base, &board.pdo_configs),
      "pdo:4");
  }
}

}  // namespace
}  // namespace velmarin_can_bridge
