/*
 * Exposes the arm-tools orchestrator over ROS: topic commands, two services, and publication of
 * tool status and camera-mask state. When arm_tools_enabled is false the constructor returns
 * before creating the orchestrator or any entity, and on_device_data checks orchestrator_ for
 * null. Each topic command copies the message value and posts a job to command_lanes_ under a lane
 * named after the topic; the job runs the orchestrator call in run_command, and log_result reports
 * the outcome. Device data arrives through on_device_data, which publishes mask state at once and
 * tool status only after every required field has been seen since the last publication.
 */
#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_interfaces.hpp"

#include "velmarin_can_bridge/business_layer/business_params.hpp"

#include <exception>
#include <utility>

namespace velmarin_can_bridge::business_layer::arm_tools
{

namespace
{

constexpr char kTagZh[] = "末端工具板";
constexpr char kTagEn[] = "arm_tools";
// Minimum interval, in milliseconds, between repeated "no device data yet" debug messages.
constexpr int kNoDataThrottleMs = 2000;

}  // namespace

ArmToolsInterfaces::ArmToolsInterfaces(
  rclcpp::Node & node, std::shared_ptr<IBridgeGateway> gateway)
: node_(node),
  logger_(node.get_logger(), kTagZh, kTagEn, logging::read_bilingual_enabled(node))
{
  // Disabled: orchestrator_ stays null and no topics or services exist, so on_device_data returns
  // at once for every record.
  if (!declare_or_get_business_param<bool>(node_, "arm_tools_enabled", true)) {
    logger_.info(
      "interfaces_disabled", "", "末端工具板 业务接口已禁用。",
      "arm_tools business interfaces disabled.", true);
    return;
  }
  // Also fills required_status_fields_ and names_, which create_entities reads, so it must run
  // before create_entities.
  ArmToolsConfig config = read_config();
  orchestrator_ = std::make_unique<ArmToolsOrchestrator>(
    std::move(gateway), std::move(config),
    std::make_shared<ShutdownWait>(node_.get_node_base_interface()->get_context()));
  create_entities();
  logger_.info(
    "interfaces_ready", "", "末端工具板 业务接口就绪。", "arm_tools business interfaces ready.",
    true);
}

// Splits the settings: the interface keeps the status field list and the names, and only the
// config is handed on to the orchestrator.
ArmToolsConfig ArmToolsInterfaces::read_config()
{
  ArmToolsSettings settings = read_arm_tools_settings(node_);
  required_status_fields_ = std::move(settings.required_status_fields);
  names_ = std::move(settings.names);
  return settings.config;
}

std::string ArmToolsInterfaces::get_string_param(
  const std::string & name, const std::string & default_value)
{
  return declare_or_get_business_param<std::string>(node_, name, default_value);
}

// Builds a subscription whose callback copies msg->data and queues the command with the topic name
// as its lane, so all commands from one topic share a lane; orchestrator_ is dereferenced only
// when the queued job runs.
template<typename MsgT, typename Command>
typename rclcpp::Subscription<MsgT>::SharedPtr ArmToolsInterfaces::subscribe_command(
  const std::string & topic, const char * operation, Command command)
{
  return node_.create_subscription<MsgT>(
    topic, rclcpp::SystemDefaultsQoS(),
    [this, topic, operation, command](typename MsgT::ConstSharedPtr msg) {
      const auto value = msg->data;
      // value is captured by copy, so the queued job does not keep the message alive.
      run_queued(topic, operation, [this, command, value] {return command(*orchestrator_, value);});
    });
}

void ArmToolsInterfaces::create_entities()
{
  using std_msgs::msg::Bool;
  using std_msgs::msg::Float32;
  using std_msgs::msg::Int32;
  using std_msgs::msg::UInt16;
  const rclcpp::SystemDefaultsQoS qos;

  tool_status_pub_ =
    node_.create_publisher<velmarin_protocol::msg::ToolStatus>(names_.tool_status_topic, qos);
  camera_mask_status_pub_ = node_.create_publisher<Bool>(names_.camera_mask_status_topic, qos);

  motor_speed_sub_ = subscribe_command<Int32>(
    names_.motor_speed_topic, "motor control",
    [](ArmToolsOrchestrator & o, int32_t code) {return o.handle_motor_control(code);});
  motor_angle_sub_ = subscribe_command<Float32>(
    names_.motor_angle_topic, "servo control",
    [](ArmToolsOrchestrator & o, float angle) {return o.handle_servo_control(angle);});
  servo0_sub_ = subscribe_command<Float32>(
    names_.servo0_ctrl_topic, "servo0 control",
    [](ArmToolsOrchestrator & o, float angle) {return o.handle_servo0_control(angle);});
  servo1_sub_ = subscribe_command<Float32>(
    names_.servo1_ctrl_topic, "servo1 control",
    [](ArmToolsOrchestrator & o, float angle) {return o.handle_servo1_control(angle);});
  servo_torque_sub_ = subscribe_command<UInt16>(
    names_.servo_torque_ctrl_topic, "servo torque",
    [](ArmToolsOrchestrator & o, uint16_t percent) {return o.set_servo_torque(percent);});
  servo1_position_max_sub_ = subscribe_command<UInt16>(
    names_.servo1_position_max_ctrl_topic, "servo1 position max",
    [](ArmToolsOrchestrator & o, uint16_t value) {return o.set_servo1_position_max(value);});

  // Logs each fill light command when it is received, before queuing, which subscribe_command does
  // not do.
  fill_light_sub_ = node_.create_subscription<Int32>(
    names_.fill_light_ctrl_topic, qos, [this](Int32::ConstSharedPtr msg) {
      const int32_t value = msg->data;
      log_fill_light_command(value);
      run_queued(
        names_.fill_light_ctrl_topic, "fill light",
        [this, value] {return orchestrator_->set_fill_light(value);});
    });

  grasp_sub_ = subscribe_command<Bool>(
    names_.tool_grasp_enable_topic, "grasp",
    [](ArmToolsOrchestrator & o, bool grasp) {return o.set_grasp(grasp);});
  // Only a true message queues a status refresh; a false message is dropped without any log.
  tool_motor_query_sub_ = node_.create_subscription<Bool>(
    names_.tool_motor_query_topic, qos, [this](Bool::ConstSharedPtr msg) {
      if (msg->data) {
        run_queued(
          names_.tool_motor_query_topic, "tool motor query",
          [this] {return orchestrator_->refresh_status();});
      }
    });
  camera_mask_sub_ = subscribe_command<Bool>(
    names_.camera_mask_ctrl_topic, "camera mask",
    [](ArmToolsOrchestrator & o, bool closed) {return o.set_camera_mask_closed(closed);});

  using velmarin_protocol::srv::CtrlTool;
  // The second lambda turns a refusal text from command_lanes_ into a failed response with result
  // -1 instead of running on_ctrl_tool.
  ctrl_tool_srv_ = command_lanes_.create_service<CtrlTool>(
    node_, names_.ctrl_tool_service_name,
    [this](
      const std::shared_ptr<CtrlTool::Request> & request,
      const std::shared_ptr<CtrlTool::Response> & response) {
      on_ctrl_tool(request, response);
    },
    [](CtrlTool::Response & response, const std::string & refusal) {
      response.result = -1;
      response.message = refusal;
    });
  using std_srvs::srv::SetBool;
  // Same pattern: a refusal becomes success=false with the refusal text as the message.
  servo_query_srv_ = command_lanes_.create_service<SetBool>(
    node_, names_.servo_query_service_name,
    [this](
      const std::shared_ptr<SetBool::Request> & request,
      const std::shared_ptr<SetBool::Response> & response) {
      on_servo_query(request, response);
    },
    [](SetBool::Response & response, const std::string & refusal) {
      response.success = false;
      response.message = refusal;
    });
}

// Reports refusals only: if post returns a refusal text or throws, it is logged as a failed
// operation and the command never runs. Accepted commands report their own outcome later from
// run_command.
void ArmToolsInterfaces::run_queued(
  const std::string & lane, const std::string & operation,
  std::function<ArmToolsResult()> command)
{
  std::optional<std::string> refusal;
  try {
    refusal = command_lanes_.post(
      lane, [this, operation, command = std::move(command)] {run_command(operation, command);});
  } catch (const std::exception & e) {
    refusal = e.what();
  }
  if (refusal) {
    log_result(operation, {false, *refusal});
  }
}

// Runs as the queued job; any std::exception from the command becomes a failed result, so nothing
// escapes into the lane and the failure is still logged.
void ArmToolsInterfaces::run_command(
  const std::string & operation, const std::function<ArmToolsResult()> & command)
{
  ArmToolsResult result;
  try {
    result = command();
  } catch (const std::exception & e) {
    result = {false, e.what()};
  }
  log_result(operation, result);
}

void ArmToolsInterfaces::log_fill_light_command(int32_t value)
{
  const bool open = value != 0;
  const double seconds = node_.now().seconds();
  logger_.info(
    "fill_light_cmd",
    logging::Fields().kv("action", open ? "open" : "close").kv("data", value)
    .kv_fixed("t", seconds, 3).str(),
    open ? "收到请求，打开顶部补光灯。" : "收到请求，关闭顶部补光灯。",
    open ? "Received fill light command, turning on." : "Received fill light command, turning off.",
    true);
}

// Failures always warn; successes are logged at info only for "servo control" and "motor control",
// and other successes appear at debug level only when they carry a message.
void ArmToolsInterfaces::log_result(const std::string & operation, const ArmToolsResult & result)
{
  if (!result.ok) {
    logger_.warn(
      "operation_failed",
      logging::Fields().kv("operation", operation).kv("reason", result.message).str(),
      "末端工具板 操作失败：" + result.message + "。",
      "arm_tools operation failed: " + result.message + ".", true);
    return;
  }
  if (operation == "servo control" || operation == "motor control") {
    logger_.info(
      "operation_succeeded",
      logging::Fields().kv("operation", operation).kv("message", result.message).str(),
      "末端工具板 操作成功：" + result.message + "。",
      "arm_tools operation succeeded: " + result.message + ".", true);
    return;
  }
  if (!result.message.empty()) {
    RCLCPP_DEBUG(
      node_.get_logger(), "arm_tools %s: %s", operation.c_str(), result.message.c_str());
  }
}

void ArmToolsInterfaces::on_ctrl_tool(
  const std::shared_ptr<velmarin_protocol::srv::CtrlTool::Request> request,
  std::shared_ptr<velmarin_protocol::srv::CtrlTool::Response> response)
{
  // Only kind 1 with sub_code 0 is answered, with the tool type printed as unsigned, so a type of
  // -1 reads as 4294967295. Kind 0 and every other combination return result -1 with a fixed text.
  if (request->kind == 1 && request->sub_code == 0) {
    try {
      const int32_t tool_type = orchestrator_->current_tool_type();
      response->result = 0;
      response->message = "tool_type: " + std::to_string(static_cast<uint32_t>(tool_type));
    } catch (const std::exception & e) {
      // No exception may leave a service callback; the caller gets the text.
      response->result = -1;
      response->message = e.what();
    }
  } else if (request->kind == 0) {
    response->result = -1;
    response->message = "raw datas passthrough is not supported by CanBridge";
  } else {
    response->result = -1;
    response->message = "unsupported ctrl_tool request";
  }
}

// The request value is ignored; each call reads the servo status, and an exception becomes
// success=false with its text.
void ArmToolsInterfaces::on_servo_query(
  const std::shared_ptr<std_srvs::srv::SetBool::Request>,
  std::shared_ptr<std_srvs::srv::SetBool::Response> response)
{
  ArmToolsResult result;
  try {
    result = orchestrator_->query_servo_status();
  } catch (const std::exception & e) {
    result = {false, e.what()};
  }
  response->success = result.ok;
  response->message = result.message;
}

// Mask state is published for every record from the configured board that carries servo1_position,
// independent of the status aggregation below.
void ArmToolsInterfaces::on_device_data(const DeviceData & data)
{
  if (!orchestrator_) {
    return;
  }
  if (data.board_name == orchestrator_->board_name() && data.fields.count("servo1_position") != 0) {
    publish_camera_mask_status();
  }
  if (!update_status_aggregation(data)) {
    return;
  }
  const ArmToolStatusSnapshot snapshot = orchestrator_->status_snapshot();
  if (snapshot.valid) {
    publish_status(snapshot);
  } else {
    RCLCPP_DEBUG_THROTTLE(
      node_.get_logger(), *node_.get_clock(), kNoDataThrottleMs,
      "arm_tools status not published: no device data yet");
  }
}

// Accumulates required field names across records from the configured board in seen_status_fields_
// under status_mutex_, returning true once all have been seen and then resetting. For required
// {a,b,c}, a record with a and b returns false, and a later record with c returns true. An empty
// required list makes every non-empty record from the board return true. Fields outside the list
// are ignored.
bool ArmToolsInterfaces::update_status_aggregation(const DeviceData & data)
{
  if (!orchestrator_ || data.board_name != orchestrator_->board_name() || data.fields.empty()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (required_status_fields_.empty()) {
    return true;
  }
  for (const auto & name : required_status_fields_) {
    if (data.fields.count(name) != 0) {
      seen_status_fields_.insert(name);
    }
  }
  for (const auto & name : required_status_fields_) {
    if (seen_status_fields_.count(name) == 0) {
      return false;
    }
  }
  seen_status_fields_.clear();
  return true;
}

// Checks validity again because callers may pass any snapshot; the header stamp is the node's
// current time, set after the orchestrator has built the message.
void ArmToolsInterfaces::publish_status(const ArmToolStatusSnapshot & snapshot)
{
  if (!orchestrator_ || !tool_status_pub_) {
    return;
  }
  if (!snapshot.valid) {
    RCLCPP_DEBUG_THROTTLE(
      node_.get_logger(), *node_.get_clock(), kNoDataThrottleMs,
      "arm_tools status not published: no device data yet");
    return;
  }
  velmarin_protocol::msg::ToolStatus msg = orchestrator_->tool_status_message(snapshot);
  msg.header.stamp = node_.now();
  tool_status_pub_->publish(msg);
}

// Publishes nothing while the orchestrator cannot tell the state, that is while no servo1 position
// is known.
void ArmToolsInterfaces::publish_camera_mask_status()
{
  if (!orchestrator_ || !camera_mask_status_pub_) {
    return;
  }
  const std::optional<bool> closed = orchestrator_->camera_mask_closed();
  if (!closed) {
    return;
  }
  std_msgs::msg::Bool msg;
  msg.data = *closed;
  camera_mask_status_pub_->publish(msg);
}

}  // namespace velmarin_can_bridge::business_layer::arm_tools
