// The small board of the controller tests ("testboard", node 0x21) over a
// scripted master, with one RPDO operation: "led"/"set_g" (resource pdo:2)
// writes the payload's first byte to led_g of RPDO2.
#pragma once

#include <rclcpp/logger.hpp>

#include <memory>

#include "node_controller/controller_fixture.hpp"

namespace velmarin_can_bridge::testing
{

struct TestBoard
{
  TestBoard()
  {
    board = make_test_board();
    OperationConfig set_g = op_of("pdo_write");
    set_g.pdo_index = 2;
    set_g.rpdo_field = "led_g";
    board.operations["led"]["set_g"] = set_g;
    fill_rpdo_entries(stack, board);
    node->state = NodeState::Working;
    controller = std::make_shared<CanOpenNodeController>(
      node, stack, board, rclcpp::get_logger("service_test"), false);
  }

  BoardConfig board;
  FakeCanOpenStack stack;
  std::shared_ptr<NodeHandle> node = std::make_shared<NodeHandle>(kNodeId);
  std::shared_ptr<CanOpenNodeController> controller;
};

}  // namespace velmarin_can_bridge::testing
