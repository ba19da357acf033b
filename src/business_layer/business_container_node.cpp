/*
 * Hosts the business-layer parts in one rclcpp node and fans device data out to them. The
 * constructor reads the injection parameters and builds the power board, tools-clean, arm tools
 * and bottom-compat parts on the shared gateway. When enabled, it also offers a FunctionString
 * service that parses YAML text into a DeviceData record, stores it in the sensor cache and then
 * hands it to the arm tools and bottom-compat parts. Any parse or cache failure comes back as an
 * unsuccessful response carrying the exception text, never as a thrown exception.
 */
#include "velmarin_can_bridge/business_layer/business_container_node.hpp"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <stdexcept>
#include <utility>

namespace velmarin_can_bridge::business_layer
{

namespace
{

constexpr char kTag[] = "business";

/// Absent or not a scalar: ""; an explicit null: "null"; a scalar: its text.
std::string scalar_text(const YAML::Node & node)
{
  if (!node.IsDefined()) {
    return "";
  }
  if (node.IsNull()) {
    return "null";
  }
  return node.IsScalar() ? node.Scalar() : "";
}

/// The first of integer, double and boolean (as 1 or 0) that the scalar
/// converts to, else its text.
DeviceFieldValue typed_value(const YAML::Node & node)
{
  int64_t integer = 0;
  // The order matters: "3" becomes int64 3, "0.5" fails as an integer and becomes a double, and
  // "true" fails both and becomes int64 1. Text such as "auto" fails all three and stays a string.
  if (YAML::convert<int64_t>::decode(node, integer)) {
    return integer;
  }
  double real = 0.0;
  if (YAML::convert<double>::decode(node, real)) {
    return real;
  }
  bool flag = false;
  if (YAML::convert<bool>::decode(node, flag)) {
    return static_cast<int64_t>(flag ? 1 : 0);
  }
  return node.Scalar();
}

}  // namespace

BusinessContainerNode::BusinessContainerNode(
  std::shared_ptr<IBridgeGateway> gateway, std::shared_ptr<SensorStateCache> cache,
  const rclcpp::NodeOptions & options, bool announce_ready_now)
: rclcpp::Node("can_bridge_business", options),
  gateway_(std::move(gateway)),
  cache_(std::move(cache)),
  logger_(get_logger(), kTag, kTag, logging::read_bilingual_enabled(*this))
{
  // Injection is off unless the parameter turns it on. The service name keeps the member's initial
  // value as its default.
  injection_enabled_ = declare_parameter<bool>("business_injection_enabled", false);
  injection_service_name_ =
    declare_parameter<std::string>("business_injection_service_name", injection_service_name_);

  // The parts are built before the injection service exists. Because of this, on_device_data never
  // sees a null part from an injected record.
  power_board_ = std::make_unique<power_board::PowerBoardInterfaces>(*this, gateway_);
  tools_clean_ = std::make_unique<tools_clean::ToolsCleanOrchestrator>(gateway_);
  arm_tools_ = std::make_unique<arm_tools::ArmToolsInterfaces>(*this, gateway_);
  bottom_compat_ = std::make_unique<bottom_compat::BottomCompatInterfaces>(*this, gateway_);

  setup_injection_service();
  // When false, the caller must call announce_ready itself once it considers the container ready.
  if (announce_ready_now) {
    announce_ready();
  }
}

void BusinessContainerNode::announce_ready()
{
  logger_.info(
    "container_ready", "", "BusinessContainerNode 就绪。", "BusinessContainerNode ready.", true);
}

void BusinessContainerNode::setup_injection_service()
{
  if (!injection_enabled_) {
    logger_.info(
      "injection_disabled", "", "业务数据注入服务已禁用。",
      "business data injection service disabled.", true);
    return;
  }
  // Without a cache there is nowhere to store injected records, so no service is created. The node
  // still runs.
  if (!cache_) {
    logger_.warn(
      "injection_null_cache", "", "收到数据注入请求但 SensorStateCache 为空。",
      "business data injection requested but SensorStateCache is null.", true);
    return;
  }
  injection_service_ = create_service<FunctionString>(
    injection_service_name_,
    [this](
      const std::shared_ptr<FunctionString::Request> request,
      std::shared_ptr<FunctionString::Response> response) {
      on_inject_device_data(request, response);
    });
  logger_.info(
    "injection_ready", logging::Fields().kv("service", injection_service_name_).str(),
    "业务数据注入服务就绪：" + injection_service_name_ + "。",
    "business data injection service ready: " + injection_service_name_ + ".", true);
}

// Either part may be null; each is tested before it is called.
void BusinessContainerNode::on_device_data(const DeviceData & data)
{
  if (arm_tools_) {
    arm_tools_->on_device_data(data);
  }
  if (bottom_compat_) {
    bottom_compat_->on_device_data(data);
  }
}

void BusinessContainerNode::inject_device_data(const DeviceData & data)
{
  // Throws rather than silently dropping the record. The service handler turns the exception into
  // a failed response.
  if (!cache_) {
    throw std::runtime_error("SensorStateCache is not available");
  }
  // The cache is updated before the parts are notified, so a part that reads the cache while
  // handling the record already sees the merged entry.
  cache_->update(data);
  on_device_data(data);
}

DeviceData BusinessContainerNode::parse_injected_device_data(const std::string & text) const
{
  // YAML::Load throws on malformed text; on_inject_device_data catches it like the other errors
  // here.
  const YAML::Node root = YAML::Load(text);
  if (!root.IsMap()) {
    throw std::runtime_error("injection payload must be a map");
  }
  DeviceData data;
  data.board_name = scalar_text(root["board_name"]);
  data.device_name = scalar_text(root["device_name"]);
  data.device_type = scalar_text(root["device_type"]);
  const YAML::Node stamp = root["timestamp_ns"];
  // Only a positive integer scalar is used. A missing, non-numeric or zero-or-negative
  // timestamp_ns takes the node clock's current time instead.
  int64_t timestamp = 0;
  if (stamp.IsDefined() && stamp.IsScalar() && YAML::convert<int64_t>::decode(stamp, timestamp) &&
    timestamp > 0)
  {
    data.timestamp_ns = timestamp;
  } else {
    data.timestamp_ns = now().nanoseconds();
  }
  // scalar_text yields "" for an absent or non-scalar name, which is refused here. An explicit
  // null yields "null" and passes.
  if (data.board_name.empty()) {
    throw std::runtime_error("board_name is required");
  }
  if (data.device_name.empty()) {
    throw std::runtime_error("device_name is required");
  }
  // Example of an accepted payload: board_name b, device_name d, fields {speed: 3, ratio: 0.5, on:
  // true, mode: auto}. This stores speed 3, ratio 0.5, on 1 and mode "auto".
  const YAML::Node fields = root["fields"];
  if (!fields.IsDefined() || !fields.IsMap()) {
    throw std::runtime_error("fields map is required");
  }
  for (const auto & entry : fields) {
    const std::string name = entry.first.as<std::string>();
    if (name.empty()) {
      throw std::runtime_error("field name must not be empty");
    }
    if (!entry.second.IsScalar()) {
      throw std::runtime_error("field '" + name + "' must be scalar");
    }
    // Nested maps and lists are refused above, so every stored value comes from a scalar.
    data.fields[name] = typed_value(entry.second);
  }
  return data;
}

void BusinessContainerNode::on_inject_device_data(
  const std::shared_ptr<FunctionString::Request> request,
  std::shared_ptr<FunctionString::Response> response)
{
  // parse_injected_device_data and inject_device_data both throw std::exception types, and all of
  // them end up in this one catch.
  try {
    const DeviceData data = parse_injected_device_data(request->data);
    inject_device_data(data);
    response->success = true;
    response->message = "injected " + data.board_name + "/" + data.device_name + " fields=" +
      std::to_string(data.fields.size());
    logger_.info(
      "injection_succeeded", logging::Fields().kv("message", response->message).str(),
      "业务数据注入成功：" + response->message + "。",
      "business data injected: " + response->message + ".", true);
  } catch (const std::exception & e) {
    response->success = false;
    response->message = e.what();
    logger_.warn(
      "injection_failed", logging::Fields().kv("reason", response->message).str(),
      "业务数据注入失败。", "business data injection failed.", true);
  }
}

}  // namespace velmarin_can_bridge::business_layer
