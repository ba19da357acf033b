// ROS 2 face of the tool arm on the business node: command topics and two
// services in, tool status and camera-mask state out, every command's outcome
// as an event ("末端工具板" / "arm_tools").
//
// Each command topic and service has a lane of its own (CommandLanes): its
// callback takes the command at once and the lane runs it, in the order the
// commands came, off the executor's threads; a service answers when its
// command is done. A long grasp thus holds only its own topic's lane.
// on_device_data runs on the thread that delivers device data: it only reads
// the cache through the orchestrator and publishes, never operates a board.
#pragma once

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/u_int16.hpp>
#include <std_srvs/srv/set_bool.hpp>
#include <velmarin_protocol/msg/tool_status.hpp>
#include <velmarin_protocol/srv/ctrl_tool.hpp>

#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_config.hpp"
#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_orchestrator.hpp"
#include "velmarin_can_bridge/business_layer/command_lanes.hpp"
#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/common/types.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmarin_can_bridge::business_layer::arm_tools
{

class ArmToolsInterfaces
{
public:
  /// Reads "arm_tools_enabled" and, when true, the arm-tools parameters, then
  /// creates the orchestrator and every topic and service. Parameters of the
  /// wrong kind throw (rclcpp's parameter-type exceptions).
  ArmToolsInterfaces(rclcpp::Node & node, std::shared_ptr<IBridgeGateway> gateway);

  /// Every device-data record of every board; safe on any thread.
  void on_device_data(const DeviceData & data);

  void on_ctrl_tool(
    const std::shared_ptr<velmarin_protocol::srv::CtrlTool::Request> request,
    std::shared_ptr<velmarin_protocol::srv::CtrlTool::Response> response);
  void on_servo_query(
    const std::shared_ptr<std_srvs::srv::SetBool::Request> request,
    std::shared_ptr<std_srvs::srv::SetBool::Response> response);

  void log_result(const std::string & operation, const ArmToolsResult & result);

  /// True once the record completes the set of required status fields.
  bool update_status_aggregation(const DeviceData & data);
  void publish_status(const ArmToolStatusSnapshot & snapshot);
  void publish_camera_mask_status();

  std::string get_string_param(const std::string & name, const std::string & default_value);

  /// Null while the arm tools are disabled.
  ArmToolsOrchestrator * orchestrator() const {return orchestrator_.get();}
  const std::vector<std::string> & required_status_fields() const
  {
    return required_status_fields_;
  }
  const ArmToolsTopicNames & names() const {return names_;}

private:
  ArmToolsConfig read_config();
  void create_entities();
  /// Runs one command and logs its outcome; an exception becomes a failure,
  /// so none leaves the callback.
  void run_command(const std::string & operation, const std::function<ArmToolsResult()> & command);
  /// Hands the command to `lane`, where run_command runs it; a command the
  /// lane refuses is logged as failed with the refusal's text.
  void run_queued(
    const std::string & lane, const std::string & operation,
    std::function<ArmToolsResult()> command);
  void log_fill_light_command(int32_t value);
  /// A subscription whose lane (named after `topic`) runs
  /// `command(orchestrator, msg.data)` and logs the outcome under `operation`.
  template<typename MsgT, typename Command>
  typename rclcpp::Subscription<MsgT>::SharedPtr subscribe_command(
    const std::string & topic, const char * operation, Command command);

  rclcpp::Node & node_;
  logging::EventLogger logger_;
  std::unique_ptr<ArmToolsOrchestrator> orchestrator_;
  ArmToolsTopicNames names_;
  std::vector<std::string> required_status_fields_;
  std::unordered_set<std::string> seen_status_fields_;
  std::mutex status_mutex_;

  rclcpp::Publisher<velmarin_protocol::msg::ToolStatus>::SharedPtr tool_status_pub_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr camera_mask_status_pub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr motor_speed_sub_;
  rclcpp::Subscription<std_msgs::msg::Float32>::SharedPtr motor_angle_sub_;
  rclcpp::Subscription<std_msgs::msg::Float32>::SharedPtr servo0_sub_;
  rclcpp::Subscription<std_msgs::msg::Float32>::SharedPtr servo1_sub_;
  rclcpp::Subscription<std_msgs::msg::UInt16>::SharedPtr servo_torque_sub_;
  rclcpp::Subscription<std_msgs::msg::UInt16>::SharedPtr servo1_position_max_sub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr fill_light_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr grasp_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr tool_motor_query_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr camera_mask_sub_;
  rclcpp::Service<velmarin_protocol::srv::CtrlTool>::SharedPtr ctrl_tool_srv_;
  rclcpp::Service<std_srvs::srv::SetBool>::SharedPtr servo_query_srv_;
  /// Last: stopped first when the interfaces go, it runs and answers every
  /// command taken while the orchestrator and the services are still there.
  CommandLanes command_lanes_;
};

}  // namespace velmarin_can_bridge::business_layer::arm_tools
