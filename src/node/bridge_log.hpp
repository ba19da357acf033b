// The bridge node's event line: tag "bridge", the bilingual switch read anew
// for every event, so that a change of the parameter shows on the next one.
#pragma once

#include <string>

#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"

namespace velmarin_can_bridge::bridge_node_detail
{

inline void bridge_log(
  rclcpp::Node & node, logging::Level level, const std::string & event,
  const std::string & fields, const std::string & text_zh, const std::string & text_en,
  bool en = true)
{
  logging::log_event(
    node.get_logger(), logging::read_bilingual_enabled(node), level, "bridge", event, fields,
    text_zh, text_en, en);
}

}  // namespace velmarin_can_bridge::bridge_node_detail
