// Test server of the robot-info update service ("infofaker"): decodes each
// request's robot.RobotInfo, folds it into a level-zero summary and an
// in-place detection message, publishes both, and logs request statistics.
//
// Threads: meant to be spun on one thread; the service and both timers run in
// the node's default group, so the state needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/msg/robot_info_level_zero.hpp>
#include <velmarin_protocol/msg/vistrel_inplace.hpp>
#include <velmarin_protocol/srv/robot_info_update.hpp>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/common/log_rate_limiter.hpp"

namespace robot
{
class RobotInfo;
}  // namespace robot

namespace velmarin_can_bridge::infofaker
{

class RobotInfoUpdateFakerNode : public rclcpp::Node
{
public:
  using RobotInfoUpdate = velmarin_protocol::srv::RobotInfoUpdate;
  using RobotInfoLevelZero = velmarin_protocol::msg::RobotInfoLevelZero;
  using VistrelInplace = velmarin_protocol::msg::VistrelInplace;

  /// Node "infofaker". Throws std::invalid_argument for a negative
  /// publish_period_ms or a stats_period_ms that is not positive.
  explicit RobotInfoUpdateFakerNode(const rclcpp::NodeOptions & options = rclcpp::NodeOptions());

  /// Answers 0 when the payload parses (and merges it into the state), 1
  /// when it does not (nothing changes). `client_sequence` is the sender's
  /// number of the request (0: unknown); the request's log line shows it with
  /// a digest of the payload, which tell one sender's requests from another's.
  void handle_request(
    const std::shared_ptr<RobotInfoUpdate::Request> & request,
    const std::shared_ptr<RobotInfoUpdate::Response> & response, int64_t client_sequence = 0);

  /// Publishes both messages; nothing before the first parsed request.
  /// `trigger` ("request" or "timer") is logged.
  void publish_now(const std::string & trigger);

  /// One statistics line; starts a new statistics window. Says how many
  /// parse-failure lines were left out in a second that has ended.
  void log_stats();

  using SteadyTime = std::chrono::steady_clock::time_point;
  /// Tests only: the time source of the node's request times, its statistics
  /// and the bound on its parse-failure lines (the steady clock otherwise).
  void set_clock(std::function<SteadyTime()> clock)
  {
    clock_ = std::move(clock);
    window_start_ = steady_now();
  }

  /// Parse-failure lines written in one second, at most; the others are
  /// counted, and said in one line once the second has ended.
  static constexpr std::size_t kParseFailureLinesPerSecond = 10;

private:

  void merge(const robot::RobotInfo & info);
  void drop_old_requests(SteadyTime now);
  SteadyTime steady_now() const {return clock_ ? clock_() : std::chrono::steady_clock::now();}
  void log_parse_failures_left_out(uint64_t left_out);

  logging::EventLogger logger_;
  std::string service_name_;
  std::string level_zero_topic_;
  std::string inplace_topic_;
  int64_t publish_period_ms_ = 0;
  int64_t stats_period_ms_ = 1000;
  bool log_each_request_ = false;

  rclcpp::Publisher<RobotInfoLevelZero>::SharedPtr level_zero_publisher_;
  rclcpp::Publisher<VistrelInplace>::SharedPtr inplace_publisher_;
  rclcpp::Service<RobotInfoUpdate>::SharedPtr service_;
  rclcpp::TimerBase::SharedPtr stats_timer_;
  rclcpp::TimerBase::SharedPtr publish_timer_;

  RobotInfoLevelZero level_zero_;
  VistrelInplace inplace_;
  bool have_state_ = false;

  uint64_t parsed_requests_ = 0;
  uint64_t publications_ = 0;
  uint64_t parse_failures_ = 0;
  uint64_t window_start_parsed_ = 0;
  uint64_t window_start_publications_ = 0;
  SteadyTime window_start_;
  SteadyTime last_request_{};
  bool have_request_ = false;
  SteadyTime last_logged_request_{};
  bool logged_request_once_ = false;
  std::deque<SteadyTime> rolling_window_;
  std::string last_payload_;
  std::function<SteadyTime()> clock_;
  LogRateLimiter parse_failure_lines_;
};

}  // namespace velmarin_can_bridge::infofaker
