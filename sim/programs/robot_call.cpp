// robot_call: a small command-line client of the robot's ROS 2 services and
// topics, for trying the system by hand (there is no ros2 command line here).
// `robot_call --help` prints the commands. Every wait is bounded (5 s, or
// ROBOT_CALL_TIMEOUT_S; an actuator move's answer also its own time-out); the
// exit status is 0 when the call succeeded, 1 when it failed and 2 on a
// command line it cannot use.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include <velmarin_protocol/msg/boards_status.hpp>
#include <velmarin_protocol/msg/board_report.hpp>
#include <velmarin_protocol/msg/error_report.hpp>
#include <velmarin_protocol/msg/robot_info_level_zero.hpp>
#include <velmarin_protocol/msg/vistrel_inplace.hpp>
#include <velmarin_protocol/srv/board_operate.hpp>
#include <velmarin_protocol/srv/board_status_control.hpp>
#include <velmarin_protocol/srv/bottom_interact_srv.hpp>
#include <velmarin_protocol/srv/complex_operate.hpp>
#include <velmarin_protocol/srv/emergency_control.hpp>

namespace
{

namespace msg = velmarin_protocol::msg;
namespace srv = velmarin_protocol::srv;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char * kUsage =
  "usage: robot_call <command> [argument...]\n"
  "\n"
  "  status                                 one /boards_status message (status 1 when it\n"
  "                                         lists no board)\n"
  "  operate <board> <device> <operation> [byte...]\n"
  "                                         /<board>/operate\n"
  "  status-control <board> <estop_recover|error_recover>\n"
  "                                         /<board>/status_control\n"
  "  complex <operation> <board> <device> [timeout_ms [byte...]]\n"
  "                                         /complex_operate (e.g. actuator_move: its\n"
  "                                         answer is waited for timeout_ms, 15000\n"
  "                                         when 0 or none, on top of the limit)\n"
  "  complex firmware_update <board>        the board's firmware update from its\n"
  "                                         package (docs/firmware-update.md); set\n"
  "                                         ROBOT_CALL_TIMEOUT_S=300 to wait it out\n"
  "  emergency <stop|recover>               /emergency_control: the software stop\n"
  "  bottom <type> [field=value...]         a chassis command on /bottom_operate\n"
  "  echo <level_zero|inplace|errors|report:<board>> [count]\n"
  "                                         prints count messages of a topic (1);\n"
  "                                         /error_report carries errors only: while\n"
  "                                         the bridge runs, silence is all well\n"
  "\n"
  "Bytes are hexadecimal (01 ff); field values decimal or 0x hexadecimal.\n"
  "Chassis command types and their fields:\n"
  "   0  cleaning: clean_motor_{cmd,duty,select}, clean_pump_{cmd,duty,select},\n"
  "      dirty_pump_{cmd,duty,select}, tool_claw_{cmd,duty,select}\n"
  "   2  lights: {bottom,turn_left,turn_right}_light_{rgb,mode,interval}\n"
  "   7  bumper unlock\n"
  "   8  wheels: wheel_cmd (0 releases, anything else locks)\n"
  "   9  fill light: fill_light_rgb (a brightness 0-100, or an RGB colour)\n"
  "  11  fill light sleep: fill_light_rgb, as 9\n"
  "  13  end-tool pump: end_tool_pump_{cmd,duty}\n"
  "  14  projection lights: forward_projection_light, backward_projection_light\n"
  "      (0 off, anything else on)\n"
  "  3, 4, 5, 6, 10 and 12 are retired: the service answers them with failure.\n"
  "The service's result is 0 (success) or 1 (failure).\n"
  "The service answers a success of 2 or 14 without a message; a line \"done: ...\"\n"
  "then says what the lights were set to.\n"
  "\n"
  "Environment: ROS_DOMAIN_ID (the robot's DDS domain, default 0),\n"
  "ROBOT_CALL_TIMEOUT_S (the limit of each wait, in whole seconds from 1 to 86400;\n"
  "default 5).\n";

const char * const kCommands[] = {
  "status", "operate", "status-control", "complex", "emergency", "bottom", "echo"};

/// A command line that cannot be used: said with a pointer to the usage.
class UsageError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

constexpr const char * kTimeoutVariable = "ROBOT_CALL_TIMEOUT_S";
constexpr long kMaxWaitSeconds = 86400;

/// The limit of each wait: ROBOT_CALL_TIMEOUT_S seconds, or 5 when it is
/// unset or empty. Any other value that is not a whole number of seconds
/// from 1 to a day is refused rather than replaced.
std::chrono::seconds wait_limit()
{
  const char * text = std::getenv(kTimeoutVariable);
  if (text == nullptr || *text == '\0') {
    return std::chrono::seconds(5);
  }
  const std::string value(text);
  std::size_t used = 0;
  long seconds = 0;
  try {
    seconds = std::stol(value, &used, 10);
  } catch (const std::exception &) {
    used = 0;
  }
  if (used != value.size() || seconds < 1 || seconds > kMaxWaitSeconds) {
    throw UsageError(
      std::string(kTimeoutVariable) + " must be a whole number of seconds from 1 to " +
      std::to_string(kMaxWaitSeconds) + ": \"" + value + "\"");
  }
  return std::chrono::seconds(seconds);
}

/// Whole seconds, or seconds with their fraction ("2.5").
std::string seconds_text(std::chrono::milliseconds time)
{
  const long long ms = time.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    std::string digits(fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += digits;
  }
  return text;
}

std::string within_limit()
{
  return " within " + std::to_string(wait_limit().count()) + " s";
}

/// What to check when nothing answers: the system may run on another DDS
/// domain, or this process may be kept off DDS.
std::string nothing_answers_hint()
{
  const char * domain = std::getenv("ROS_DOMAIN_ID");
  std::string hint = "; is the system running, on this DDS domain (";
  hint += domain != nullptr && *domain != '\0' ?
    std::string("ROS_DOMAIN_ID=") + domain : std::string("ROS_DOMAIN_ID unset: domain 0");
  hint += ")?";
  const char * dds = std::getenv("VELMARIN_DDS");
  if (dds != nullptr && std::string(dds) == "0") {
    hint += " VELMARIN_DDS=0 keeps this process off DDS.";
  }
  return hint;
}

/// `text` as a whole number in [min, max]; `what` names the argument in the
/// error. Base 0 takes decimal and 0x hexadecimal.
int64_t parse_number(
  const std::string & what, const std::string & text, int base, int64_t min, int64_t max)
{
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used, base);
  } catch (const std::exception &) {
    used = 0;
  }
  if (text.empty() || used != text.size()) {
    throw UsageError(what + " is not a number: \"" + text + "\"");
  }
  if (value < min || value > max) {
    throw UsageError(
      what + " out of range (" + std::to_string(min) + " to " + std::to_string(max) + "): " +
      text);
  }
  return value;
}

std::vector<uint8_t> parse_bytes(const Args & args, size_t first)
{
  std::vector<uint8_t> bytes;
  for (size_t i = first; i < args.size(); ++i) {
    bytes.push_back(static_cast<uint8_t>(
      parse_number("byte " + std::to_string(i - first + 1) + " (hexadecimal)", args[i], 16, 0,
      0xFF)));
  }
  return bytes;
}

std::string hex(const std::vector<uint8_t> & bytes)
{
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : bytes) {
    if (!text.empty()) {
      text.push_back(' ');
    }
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text.empty() ? "-" : text;
}

std::string joined(const std::vector<std::string> & names)
{
  std::string text;
  for (const auto & name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text.empty() ? "no board" : text;
}

/// Follows /boards_status, which the bridge publishes every second: once a
/// message has come, a board it does not list does not exist.
class BoardListing
{
public:
  explicit BoardListing(const rclcpp::Node::SharedPtr & node)
  : subscription_(node->create_subscription<msg::BoardsStatus>(
        "/boards_status", rclcpp::QoS(10), [this](const msg::BoardsStatus::SharedPtr status) {
          std::vector<std::string> names;
          for (const auto & entry : status->boards) {
            names.push_back(entry.board_name);
          }
          listed_ = std::move(names);
        }))
  {}

  /// Whether a /boards_status message has come: the bridge runs.
  bool heard() const {return listed_.has_value();}

  /// Throws, naming the boards there are, when a message has come that does
  /// not list `board`.
  void require(const std::string & board) const
  {
    if (listed_ && std::find(listed_->begin(), listed_->end(), board) == listed_->end()) {
      throw std::runtime_error(
        "no board \"" + board + "\": /boards_status shows " + joined(*listed_));
    }
  }

private:
  std::optional<std::vector<std::string>> listed_;
  rclcpp::Subscription<msg::BoardsStatus>::SharedPtr subscription_;
};

/// Waits for a board's service; a board that /boards_status does not list
/// ends the wait at once.
void wait_for_board_service(
  const rclcpp::Node::SharedPtr & node, const rclcpp::ClientBase & client,
  const std::string & board, const std::string & name)
{
  const BoardListing listing(node);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const auto deadline = std::chrono::steady_clock::now() + wait_limit();
  while (!client.service_is_ready()) {
    listing.require(board);
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(
        "service " + name + " is not available" + within_limit() + nothing_answers_hint());
    }
    executor.spin_once(50ms);
  }
  executor.remove_node(node);
}

/// Sends one request and waits for its answer; throws when there is none.
/// A request to a board's service (`board` not empty) first makes sure the
/// board exists. The answer is waited for the limit, and `longer` more for
/// a request that takes its own time.
template<typename Service>
typename Service::Response::SharedPtr call(
  const rclcpp::Node::SharedPtr & node, const std::string & name,
  typename Service::Request::SharedPtr request, const std::string & board = "",
  std::chrono::milliseconds longer = 0ms)
{
  auto client = node->create_client<Service>(name);
  if (!board.empty()) {
    wait_for_board_service(node, *client, board, name);
  } else if (!client->wait_for_service(wait_limit())) {
    throw std::runtime_error(
      "service " + name + " is not available" + within_limit() + nothing_answers_hint());
  }
  auto future = client->async_send_request(request);
  const std::chrono::milliseconds answer_limit = wait_limit() + longer;
  if (rclcpp::spin_until_future_complete(node, future, answer_limit) !=
    rclcpp::FutureReturnCode::SUCCESS)
  {
    throw std::runtime_error(
      "no answer from " + name + " within " + seconds_text(answer_limit) + " s");
  }
  return future.get();
}

/// The answer of a wait on /error_report that ended with fewer errors than
/// asked for: that topic carries nothing while all is well, so its silence is
/// the answer once the bridge is known to run (an error came, or
/// /boards_status). The bridge is waited for up to one more limit, as it may
/// have been found late.
int silence_on_error_report(
  rclcpp::Executor & executor, const BoardListing & bridge, int seen, int count,
  std::chrono::seconds waited)
{
  const auto deadline = std::chrono::steady_clock::now() + wait_limit();
  while (seen == 0 && !bridge.heard() && std::chrono::steady_clock::now() < deadline) {
    executor.spin_once(50ms);
  }
  const std::string within = " within " + std::to_string(waited.count()) + " s";
  if (seen == 0 && !bridge.heard()) {
    std::cerr << "robot_call: no message on /error_report" << within << ", nor on /boards_status"
              << nothing_answers_hint() << std::endl;
    return 1;
  }
  if (seen == 0) {
    std::cout << "no error reported on /error_report" << within << std::endl;
  } else {
    std::cout << "no further error reported on /error_report" << within << " (" << seen
              << " of " << count << ")" << std::endl;
  }
  return 0;
}

/// Prints `count` messages of a topic (each through `print`), then returns.
/// `check`, when given, runs between waits and ends the wait by throwing.
/// With `quiet_while_running`, a topic that stays silent while the bridge
/// runs (/error_report) answers with its silence.
template<typename Message>
int echo(
  const rclcpp::Node::SharedPtr & node, const std::string & topic, const rclcpp::QoS & qos,
  int count, std::function<void(const Message &)> print, std::function<void()> check = {},
  const BoardListing * quiet_while_running = nullptr)
{
  int seen = 0;
  std::promise<void> done;
  auto subscription = node->create_subscription<Message>(
    topic, qos, [&seen, &done, &print, count](const typename Message::SharedPtr message) {
      if (seen < count) {
        print(*message);
        if (++seen == count) {
          done.set_value();
        }
      }
    });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const auto limit = wait_limit() * count;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::future<void> finished = done.get_future();
  while (finished.wait_for(0s) != std::future_status::ready) {
    if (check) {
      check();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (quiet_while_running != nullptr) {
        return silence_on_error_report(executor, *quiet_while_running, seen, count, limit);
      }
      const std::string within = " within " + std::to_string(limit.count()) + " s";
      if (seen == 0) {
        std::cerr << "robot_call: no message on " << topic << within << nothing_answers_hint()
                  << std::endl;
      } else {
        std::cerr << "robot_call: " << seen << " of " << count << " messages on " << topic
                  << within << std::endl;
      }
      return 1;
    }
    executor.spin_once(50ms);
  }
  return 0;
}

void print_boards(const msg::BoardsStatus & status)
{
  std::size_t held = 0;
  for (const auto & board : status.boards) {
    std::cout << board.board_name << " node=" << static_cast<int>(board.node_id)
              << " state=" << board.state << " online=" << board.online
              << " bus_ok=" << board.bus_ok << std::endl;
    held += board.state == "Emergency" ? 1 : 0;
  }
  // The status carries no cause: say where it is written.
  if (held > 0) {
    std::cout << "robot_call: " << held << " board(s) in Emergency: held by the robot's "
      "emergency stop (an emergency input pressed, the software stop, also one kept across a "
      "restart, or a source board lost); bridgehub's log names the cause (event="
      "software_estop_restored, software_estop_triggered, physical_estop_triggered or "
      "estop_source_lost), and docs/operator.md says what releases it" << std::endl;
  }
}

int run_operate(const rclcpp::Node::SharedPtr & node, const Args & args)
{
  if (args.size() < 4) {
    throw UsageError("operate needs <board> <device> <operation> [byte...]");
  }
  auto request = std::make_shared<srv::BoardOperate::Request>();
  request->device_name = args[2];
  request->operation = args[3];
  request->payload = parse_bytes(args, 4);
  auto response = call<srv::BoardOperate>(node, "/" + args[1] + "/operate", request, args[1]);
  std::cout << "success=" << response->success << " data=" << hex(response->data)
            << " message=" << response->message << std::endl;
  return response->success ? 0 : 1;
}

int run_status_control(const rclcpp::Node::SharedPtr & node, const Args & args)
{
  if (args.size() != 3) {
    throw UsageError("status-control needs <board> <estop_recover|error_recover>");
  }
  auto request = std::make_shared<srv::BoardStatusControl::Request>();
  request->command = args[2];
  auto response = call<srv::BoardStatusControl>(
    node, "/" + args[1] + "/status_control", request, args[1]);
  std::cout << "success=" << response->success << " message=" << response->message << std::endl;
  return response->success ? 0 : 1;
}

/// How long a complex operation may wait on its own before it answers: an
/// actuator move waits for its target up to its time-out (15 s when it gives
/// none), and is then answered; the limit comes on top, for its board
/// operations. Other operations take the limit alone.
std::chrono::milliseconds own_wait(const srv::ComplexOperate::Request & request)
{
  constexpr std::chrono::milliseconds kMoveDefaultWait{15000};
  if (request.operation != "actuator_move") {
    return 0ms;
  }
  return request.timeout_ms > 0 ? std::chrono::milliseconds(request.timeout_ms) : kMoveDefaultWait;
}

int run_complex(const rclcpp::Node::SharedPtr & node, const Args & args)
{
  // A firmware update names the board only: the package is the board's.
  const bool firmware_update = args.size() == 3 && args[1] == "firmware_update";
  if (args.size() < 4 && !firmware_update) {
    throw UsageError("complex needs <operation> <board> <device> [timeout_ms [byte...]]"
      " (firmware_update: <board> only)");
  }
  auto request = std::make_shared<srv::ComplexOperate::Request>();
  request->operation = args[1];
  request->board_name = args[2];
  request->device_name = firmware_update ? std::string() : args[3];
  request->timeout_ms = args.size() > 4 ?
    static_cast<uint32_t>(parse_number("timeout_ms", args[4], 10, 0, UINT32_MAX)) : 0;
  request->payload = parse_bytes(args, 5);
  auto response = call<srv::ComplexOperate>(
    node, "/complex_operate", request, "", own_wait(*request));
  std::cout << "success=" << response->success << " data=" << hex(response->data)
            << " message=" << response->message << std::endl;
  return response->success ? 0 : 1;
}

int run_emergency(const rclcpp::Node::SharedPtr & node, const Args & args)
{
  if (args.size() != 2 || (args[1] != "stop" && args[1] != "recover")) {
    throw UsageError("emergency needs stop or recover");
  }
  auto request = std::make_shared<srv::EmergencyControl::Request>();
  request->stop = args[1] == "stop";
  auto response = call<srv::EmergencyControl>(node, "/emergency_control", request);
  std::cout << "success=" << response->success << " count=" << static_cast<int>(response->count)
            << " message=" << response->message << std::endl;
  return response->success ? 0 : 1;
}

/// A colour as the lights take it: its low 24 bits, "0xrrggbb".
std::string colour_text(uint32_t colour)
{
  char text[16];
  std::snprintf(text, sizeof(text), "0x%06x", static_cast<unsigned>(colour & 0xFFFFFFu));
  return text;
}

/// What a successful chassis command of type 2 or 14 set, which its answer
/// does not say; empty for the other types. Type 2 sets the bottom colour on
/// both lights, then each turn colour on its side; a colour of 0 is not sent.
std::string lights_done(const srv::BottomInteractSrv::Request & request)
{
  if (request.type == 2) {
    const std::pair<const char *, uint32_t> steps[] = {
      {"left_light", request.bottom_light_rgb}, {"right_light", request.bottom_light_rgb},
      {"left_light", request.turn_left_light_rgb}, {"right_light", request.turn_right_light_rgb}};
    std::string done;
    for (const auto & [light, colour] : steps) {
      if ((colour & 0xFFFFFFu) != 0) {
        done += (done.empty() ? "" : ", ") + std::string(light) + " " + colour_text(colour);
      }
    }
    return done.empty() ? "nothing (no colour given; a colour of 0 switches no light off)" : done;
  }
  if (request.type == 14) {
    const auto on_off = [](uint32_t value) {return value != 0 ? "on" : "off";};
    return std::string("front projection light ") + on_off(request.forward_projection_light) +
           ", rear projection light " + on_off(request.backward_projection_light);
  }
  return "";
}

int run_bottom(const rclcpp::Node::SharedPtr & node, const Args & args)
{
  if (args.size() < 2) {
    throw UsageError("bottom needs <type> [field=value...]");
  }
  using Request = srv::BottomInteractSrv::Request;
  auto request = std::make_shared<Request>();
  request->type = static_cast<int32_t>(parse_number("type", args[1], 0, INT32_MIN, INT32_MAX));
  const std::map<std::string, int32_t Request::*> signed_fields = {
    {"clean_motor_cmd", &Request::clean_motor_cmd},
    {"clean_motor_duty", &Request::clean_motor_duty},
    {"clean_motor_select", &Request::clean_motor_select},
    {"tool_claw_cmd", &Request::tool_claw_cmd},
    {"tool_claw_duty", &Request::tool_claw_duty},
    {"tool_claw_select", &Request::tool_claw_select},
    {"end_tool_pump_cmd", &Request::end_tool_pump_cmd},
    {"end_tool_pump_duty", &Request::end_tool_pump_duty},
    {"clean_pump_cmd", &Request::clean_pump_cmd},
    {"clean_pump_duty", &Request::clean_pump_duty},
    {"clean_pump_select", &Request::clean_pump_select},
    {"dirty_pump_cmd", &Request::dirty_pump_cmd},
    {"dirty_pump_duty", &Request::dirty_pump_duty},
    {"dirty_pump_select", &Request::dirty_pump_select},
    {"bottom_light_mode", &Request::bottom_light_mode},
    {"bottom_light_interval", &Request::bottom_light_interval},
    {"turn_left_light_mode", &Request::turn_left_light_mode},
    {"turn_left_light_interval", &Request::turn_left_light_interval},
    {"turn_right_light_mode", &Request::turn_right_light_mode},
    {"turn_right_light_interval", &Request::turn_right_light_interval},
    {"wheel_cmd", &Request::wheel_cmd},
  };
  const std::map<std::string, uint32_t Request::*> unsigned_fields = {
    {"bottom_light_rgb", &Request::bottom_light_rgb},
    {"turn_left_light_rgb", &Request::turn_left_light_rgb},
    {"turn_right_light_rgb", &Request::turn_right_light_rgb},
    {"fill_light_rgb", &Request::fill_light_rgb},
    {"forward_projection_light", &Request::forward_projection_light},
    {"backward_projection_light", &Request::backward_projection_light},
  };
  for (size_t i = 2; i < args.size(); ++i) {
    const auto equals = args[i].find('=');
    const std::string name = args[i].substr(0, equals);
    if (equals == std::string::npos) {
      throw UsageError("expected field=value: " + args[i]);
    }
    const std::string value = args[i].substr(equals + 1);
    if (auto field = signed_fields.find(name); field != signed_fields.end()) {
      (*request).*(field->second) =
        static_cast<int32_t>(parse_number(name, value, 0, INT32_MIN, INT32_MAX));
    } else if (auto ufield = unsigned_fields.find(name); ufield != unsigned_fields.end()) {
      (*request).*(ufield->second) =
        static_cast<uint32_t>(parse_number(name, value, 0, 0, UINT32_MAX));
    } else {
      throw UsageError("unknown field: " + name);
    }
  }
  auto response = call<srv::BottomInteractSrv>(node, "/bottom_operate", request);
  std::cout << "result=" << response->result
            << (response->result == 0 ? " (success)" : " (failure)")
            << " message=" << response->message << std::endl;
  if (response->result == 0 && response->message.empty()) {
    if (const std::string done = lights_done(*request); !done.empty()) {
      std::cout << "done: " << done << std::endl;
    }
  }
  return response->result == 0 ? 0 : 1;
}

int run_echo(const rclcpp::Node::SharedPtr & node, const Args & args)
{
  if (args.size() < 2) {
    throw UsageError("echo needs <level_zero|inplace|errors|report:<board>> [count]");
  }
  const int count =
    args.size() > 2 ? static_cast<int>(parse_number("count", args[2], 10, 1, 1000000)) : 1;
  const std::string & what = args[1];
  if (what == "level_zero") {
    return echo<msg::RobotInfoLevelZero>(
      node, "/robot_info_level_zero", rclcpp::SystemDefaultsQoS(), count,
      [](const msg::RobotInfoLevelZero & m) {
        std::cout << "battery=" << m.battery_remain_ratio << "% voltage=" << m.battery_voltage
                  << " current=" << m.battery_current << " charging=" << m.charging
                  << " emergency_stop=" << m.emergency_stop << " bumper=" << m.bumper_triggered
                  << " dirty_water=" << m.dirty_water_level << std::endl;
      });
  }
  if (what == "inplace") {
    return echo<msg::VistrelInplace>(
      node, "/vistrel_inplace_data", rclcpp::SystemDefaultsQoS(), count,
      [](const msg::VistrelInplace &) {std::cout << "in-place data received" << std::endl;});
  }
  if (what == "errors") {
    const BoardListing bridge(node);
    return echo<msg::ErrorReport>(
      node, "/error_report", rclcpp::QoS(10), count, [](const msg::ErrorReport & m) {
        std::cout << "source=" << m.source << " node=" << static_cast<int>(m.node_id)
                  << " severity=" << static_cast<int>(m.severity) << " code=0x" << std::hex
                  << m.code << std::dec << " text=" << m.text << std::endl;
      }, {}, &bridge);
  }
  if (what.rfind("report:", 0) == 0) {
    const std::string board = what.substr(7);
    const BoardListing listing(node);
    return echo<msg::BoardReport>(
      node, "/" + board + "/report", rclcpp::QoS(10).best_effort(), count,
      [](const msg::BoardReport & m) {
        std::cout << m.board_name << "/" << m.device_name;
        for (const auto & field : m.fields) {
          std::cout << " " << field.key << "=" << field.value;
        }
        std::cout << std::endl;
      },
      [&listing, &board] {listing.require(board);});
  }
  throw UsageError("unknown topic: " + what);
}

int run(const rclcpp::Node::SharedPtr & node, const Args & args)
{
  const std::string & command = args.at(0);
  if (command == "status") {
    bool any_board = false;
    const int status = echo<msg::BoardsStatus>(
      node, "/boards_status", rclcpp::QoS(10), 1, [&any_board](const msg::BoardsStatus & m) {
        any_board = !m.boards.empty();
        print_boards(m);
      });
    if (status == 0 && !any_board) {
      std::cerr << "robot_call: no board is online (/boards_status lists none)" << std::endl;
      return 1;
    }
    return status;
  }
  if (command == "operate") {return run_operate(node, args);}
  if (command == "status-control") {return run_status_control(node, args);}
  if (command == "complex") {return run_complex(node, args);}
  if (command == "emergency") {return run_emergency(node, args);}
  if (command == "bottom") {return run_bottom(node, args);}
  return run_echo(node, args);
}

/// The tool's own arguments: those before any ROS 2 argument block.
Args own_arguments(int argc, char ** argv)
{
  Args args;
  for (int i = 1; i < argc && std::string(argv[i]) != "--ros-args"; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

bool asks_for_help(const Args & args)
{
  return std::any_of(args.begin(), args.end(), [](const std::string & arg) {
             return arg == "-h" || arg == "--help";
           });
}

/// Refuses a word that the command does not take. Commands that take bytes
/// or fields check each of them themselves.
void check_word_count(const Args & args)
{
  struct Limit
  {
    const char * command;
    const char * operation;  ///< of complex; nullptr: any
    std::size_t words;       ///< the most words after the command's name
    const char * takes;
  };
  static const Limit kLimits[] = {
    {"status", nullptr, 0, "status takes no argument"},
    {"status-control", nullptr, 2, "status-control takes <board> <estop_recover|error_recover>"},
    {"emergency", nullptr, 1, "emergency takes stop or recover"},
    {"echo", nullptr, 2, "echo takes <level_zero|inplace|errors|report:<board>> [count]"},
    {"complex", "firmware_update", 2, "complex firmware_update takes <board> only"},
  };
  for (const Limit & limit : kLimits) {
    const bool applies = args.front() == limit.command &&
      (limit.operation == nullptr || (args.size() > 1 && args[1] == limit.operation));
    if (applies && args.size() > limit.words + 1) {
      throw UsageError(std::string(limit.takes) + "; unexpected: " + args[limit.words + 1]);
    }
  }
}

void check_command(const Args & args)
{
  if (args.empty()) {
    throw UsageError("no command");
  }
  if (std::find(std::begin(kCommands), std::end(kCommands), args.front()) == std::end(kCommands)) {
    throw UsageError("unknown command: " + args.front());
  }
  check_word_count(args);
}

}  // namespace

int main(int argc, char ** argv)
{
  const Args args = own_arguments(argc, argv);
  if (asks_for_help(args)) {
    std::cout << kUsage;
    return 0;
  }
  int status = 2;
  bool initialised = false;
  try {
    check_command(args);
    wait_limit();
    rclcpp::init(argc, argv);
    initialised = true;
    status = run(std::make_shared<rclcpp::Node>("robot_call"), args);
  } catch (const UsageError & error) {
    std::cerr << "robot_call: " << error.what() << " (robot_call --help lists the commands)"
              << std::endl;
  } catch (const std::exception & error) {
    std::cerr << "robot_call: " << error.what() << std::endl;
    status = 1;
  }
  if (initialised) {
    rclcpp::shutdown();
  }
  return status;
}
