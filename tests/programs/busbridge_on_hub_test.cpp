// busbridge as a process on the bus hub with the simulated boards, used over
// DDS by this test process while an observer records the bus. One started
// system serves every step, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include <velmarin_protocol/msg/board_report.hpp>
#include <velmarin_protocol/msg/boards_status.hpp>
#include <velmarin_protocol/msg/error_report.hpp>
#include <velmarin_protocol/srv/board_operate.hpp>
#include <velmarin_protocol/srv/complex_operate.hpp>
#include <velmarin_protocol/srv/emergency_control.hpp>

#include "support/background_spin.hpp"
#include "programs/busbridge_system.hpp"

namespace
{

using namespace velmarin_can_bridge::testing;
using namespace std::chrono_literals;
namespace msg = velmarin_protocol::msg;
namespace srv = velmarin_protocol::srv;

// The observer records every frame from before board_sim starts, so counts of this frame include
// the one busbridge sends at start-up.
const std::string kReconcile = "000 1100";  // NMT 0x11 to every node
const std::string kStop = "000 1000";       // NMT 0x10 to every node

// What the bridge publishes, as this process last received it, and calls of
// its services; the node spins on a thread of its own.
class BridgeClient
{
public:
  // The subscriptions exist before the node joins the executor and the background spin starts;
  // each callback hands its change to store, which applies it under mutex_ and then wakes every
  // waiter.
  BridgeClient()
  : node_(std::make_shared<rclcpp::Node>("busbridge_on_hub_client"))
  {
    status_ = node_->create_subscription<msg::BoardsStatus>(
      "/boards_status", rclcpp::QoS(10), [this](msg::BoardsStatus::SharedPtr m) {
        store([&] {last_status_ = *m;});
      });
    report_ = node_->create_subscription<msg::BoardReport>(
      "/power_board/report", rclcpp::QoS(10).best_effort(), [this](msg::BoardReport::SharedPtr m) {
        store([&] {reports_.push_back(*m);});
      });
    errors_ = node_->create_subscription<msg::ErrorReport>(
      "/error_report", rclcpp::QoS(10), [this](msg::ErrorReport::SharedPtr m) {
        store([&] {errors_seen_.push_back(*m);});
      });
    executor_.add_node(node_);
    spinner_ = std::make_unique<velmarin_can_bridge::test_support::BackgroundSpin>(executor_);
  }
  // Stops the background spin first, so no callback that captures this runs while the rest of the
  // members are destroyed.
  ~BridgeClient()
  {
    spinner_.reset();
  }

  // Waits until `check` holds for what was received.
  template<typename Check>
  bool wait_until(Check check, std::chrono::milliseconds timeout = 15s)
  {
    // The check runs with mutex_ held, the same lock store takes, so it sees a consistent state;
    // wait_for re-runs it after each notify and returns false if it still fails when the timeout
    // ends.
    std::unique_lock<std::mutex> lock(mutex_);
    return received_.wait_for(lock, timeout, [&] {return check();});
  }

  // Waits until /boards_status shows `boards` boards in `state`, each online
  // with its bus ok.
  bool boards_reach(const std::string & state, std::size_t boards)
  {
    return wait_until([&] {
               // The count must equal `boards` exactly. With three boards of which one is Working
               // but offline the count is 2 and the wait goes on; before any status has arrived,
               // the list is empty and the count is 0.
               return static_cast<std::size_t>(std::count_if(
                 last_status_.boards.begin(), last_status_.boards.end(),
                 [&](const msg::BoardStatus & b) {
                   return b.state == state && b.online && b.bus_ok;
                 })) == boards;
             });
  }
  std::string describe_status()
  {
    // Takes mutex_ itself, so it must not be called from inside a wait_until check, which already
    // holds the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto & b : last_status_.boards) {
      text += b.board_name + "=" + b.state + (b.online ? " online" : " offline") +
        (b.bus_ok ? " bus_ok; " : " bus_fault; ");
    }
    return text;
  }

  // Only reports whose device is digital_in count, and one of their fields must carry exactly this
  // key; any earlier matching report satisfies the wait.
  bool power_report_has(const std::string & field)
  {
    return wait_until([&] {
               for (const auto & report : reports_) {
                 for (const auto & kv : report.fields) {
                   if (report.device_name == "digital_in" && kv.key == field) {return true;}
                 }
               }
               return false;
             });
  }

  // Returns the first matching report already received or received within the default 15 s, and
  // nothing once the wait times out.
  std::optional<msg::ErrorReport> error_from(const std::string & source, uint32_t code)
  {
    std::optional<msg::ErrorReport> found;
    // The result travels through `found`, set under the lock inside the check, so the boolean that
    // wait_until returns is not needed.
    wait_until([&] {
        for (const auto & e : errors_seen_) {
          if (e.source == source && e.code == code) {
            found = e;
            return true;
          }
        }
        return false;
      });
    return found;
  }

  template<typename Service>
  typename Service::Response call(
    const std::string & name, const typename Service::Request & request)
  {
    // Each call builds a fresh client on the shared node, waits up to 10 s for the service, and
    // then up to 10 s for the answer.
    auto client = node_->create_client<Service>(name);
    if (!client->wait_for_service(10s)) {
      // The Response is default-constructed, so its bool success stays false and only message says
      // why; callers that check success see a failure.
      typename Service::Response none;
      none.message = "service " + name + " is not available";
      return none;
    }
    auto future = client->async_send_request(
      std::make_shared<typename Service::Request>(request));
    if (future.wait_for(10s) != std::future_status::ready) {
      typename Service::Response none;
      none.message = "no answer from " + name;
      return none;
    }
    // The future's value is a shared pointer to the response; dereferencing it returns a copy.
    return *future.get();
  }

  srv::BoardOperate::Response operate(
    const std::string & board, const std::string & device, const std::string & operation)
  {
    srv::BoardOperate::Request request;
    request.device_name = device;
    request.operation = operation;
    // The service name comes from the board, e.g. "power_board" gives "/power_board/operate".
    return call<srv::BoardOperate>("/" + board + "/operate", request);
  }
  srv::EmergencyControl::Response emergency(bool stop)
  {
    srv::EmergencyControl::Request request;
    request.stop = stop;
    return call<srv::EmergencyControl>("/emergency_control", request);
  }

private:
  // The change runs under the lock, and notify_all comes after the lock is released, so the
  // waiters it wakes can take mutex_ at once and re-run their checks.
  template<typename Change>
  void store(Change change)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    received_.notify_all();
  }

  rclcpp::Node::SharedPtr node_;
  std::mutex mutex_;
  std::condition_variable received_;
  msg::BoardsStatus last_status_;
  std::vector<msg::BoardReport> reports_;
  std::vector<msg::ErrorReport> errors_seen_;
  rclcpp::Subscription<msg::BoardsStatus>::SharedPtr status_;
  rclcpp::Subscription<msg::BoardReport>::SharedPtr report_;
  rclcpp::Subscription<msg::ErrorReport>::SharedPtr errors_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::unique_ptr<velmarin_can_bridge::test_support::BackgroundSpin> spinner_;
};

// The bytes of board_sim's answer "ok <board> <object> <value> [hex]".
std::vector<uint8_t> answer_bytes(const std::string & answer)
{
  // Only the first '[' and the first ']' are used; an answer without either yields no bytes.
  const auto open = answer.find('[');
  const auto close = answer.find(']');
  std::vector<uint8_t> bytes;
  if (open == std::string::npos || close == std::string::npos) {return bytes;}
  // Reads two hex digits per byte between the brackets: "[5AA5]" gives 0x5A then 0xA5. The i + 1 <
  // close bound drops a trailing lone digit.
  for (auto i = open + 1; i + 1 < close; i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(answer.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class BusbridgeOnHub : public ::testing::Test
{
protected:
  // busbridge and its peers start before this process joins their DDS domain and initialises
  // rclcpp, as join_domain requires; a start-up failure ends SetUp with what the programs wrote.
  void SetUp() override
  {
    try {
      // Short timings keep the steps quick: a 300 ms discovery window, a rescan every 200 ms, and
      // a board counted absent after 1 s without traffic.
      system_ = std::make_unique<BusbridgeSystem>(std::vector<std::string>{
        "discovery_window_ms:=300", "rescan_period_ms:=200", "absence_timeout_ms:=1000",
        "bottom_compat_emergency_source_timeout_ms:=1000"});
    } catch (const std::exception & error) {
      FAIL() << error.what();
    }
    system_->join_domain();
    rclcpp::init(0, nullptr);
    client_ = std::make_unique<BridgeClient>();
  }

  // The client, and with it its node and spin, goes before rclcpp shuts down; busbridge's output
  // is checked for a sanitizer report only when the system was built.
  void TearDown() override
  {
    client_.reset();
    rclcpp::shutdown();
    if (system_) {
      const Outcome bridge = system_->bridge_output().outcome();
      EXPECT_FALSE(bridge.has_sanitizer_report()) << bridge.all();
    }
  }

  // Re-checks `condition` as messages arrive, until it holds or time is up.
  template<typename Condition>
  bool poll_until(Condition condition, std::chrono::milliseconds timeout = 10s)
  {
    // Shares the client's condition variable, so `condition` is re-checked only when a subscribed
    // message arrives or the time runs out, and it runs with the client's lock held.
    return client_->wait_until([&] {return condition();}, timeout);
  }

  // Polls the operation until its answer's message holds `text` (an empty
  // text: until it succeeds).
  bool operate_answers(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::string & text)
  {
    // The answer is judged by success when text is empty, otherwise by text appearing in message.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto answer = client_->operate(board, device, operation);
      if (text.empty() ? answer.success : answer.message.find(text) != std::string::npos) {
        return true;
      }
      // Messages arriving pace the polls.
      std::size_t seen = 0;
      // The counter grows on each evaluation of the predicate: once on entry and again after each
      // wake-up, so the pause ends after about three arrivals, or after 500 ms.
      poll_until([&] {return ++seen > 3;}, 500ms);
    }
    return false;
  }

  std::unique_ptr<BusbridgeSystem> system_;
  std::unique_ptr<BridgeClient> client_;
};

// One system serves every step in order, so each step starts from the state the previous one left
// behind.
TEST_F(BusbridgeOnHub, ServesTheBoardsFollowsTheirEmergenciesAndStopsCleanly)
{
  BusObserver & bus = system_->observer();

  // 1. Three boards at work, the emergency lock cleared exactly once.
  ASSERT_TRUE(client_->boards_reach("Working", 3)) << client_->describe_status();
  EXPECT_TRUE(bus.wait_for(kReconcile, 1, 5s));
  EXPECT_EQ(bus.count(kReconcile), 1U);

  // 2. Reports, board operations and their refusals.
  EXPECT_TRUE(client_->power_report_has("di_ch1"));
  // rfind("ok", 0) == 0 holds only when board_sim's answer begins with "ok".
  EXPECT_EQ(system_->board_command("set power_board 0x2000:3 0xA55A").rfind("ok", 0), 0U);
  const auto inputs = client_->operate("power_board", "digital_in", "read_inputs");
  EXPECT_TRUE(inputs.success) << inputs.message;
  const std::string board_value = system_->board_command("read power_board 0x2000:3");
  // Writing 0xA55A and reading it back must give the low byte first, 0x5A then 0xA5, and
  // read_inputs must return the same bytes the board holds.
  EXPECT_EQ(answer_bytes(board_value), (std::vector<uint8_t>{0x5A, 0xA5})) << board_value;
  EXPECT_EQ(inputs.data, answer_bytes(board_value)) << board_value;

  const auto unknown = client_->operate("power_board", "digital_in", "no_such_operation");
  EXPECT_FALSE(unknown.success);
  // An operation the board's configuration lacks is refused with this exact text.
  EXPECT_EQ(unknown.message, "Unconfigured operation: digital_in/no_such_operation");

  srv::ComplexOperate::Request complex;
  complex.operation = "no_such_sequence";
  complex.board_name = "power_board";
  complex.device_name = "digital_in";
  const auto complex_answer = client_->call<srv::ComplexOperate>("/complex_operate", complex);
  EXPECT_FALSE(complex_answer.success);
  // The complex service refuses a sequence it does not know with this exact text.
  EXPECT_EQ(complex_answer.message, "Unknown operation: no_such_sequence");

  // 3. The power board's emergency input: stop, a refused recovery, release.
  EXPECT_EQ(system_->board_command("set power_board 0x2000:1 0x80").rfind("ok", 0), 0U);
  EXPECT_TRUE(bus.wait_for(kStop, 1, 5s));
  // Once the stop frame is on the bus, all three boards must report Emergency.
  EXPECT_TRUE(client_->boards_reach("Emergency", 3)) << client_->describe_status();
  const auto refused = client_->emergency(false);
  // Recovery is refused while the power board's input is still set, and the answer names the board
  // and the cause.
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "Recovery failed: hardware emergency still active or source offline "
    "(power_board: input pressed)");
  EXPECT_EQ(system_->board_command("set power_board 0x2000:1 0x90").rfind("ok", 0), 0U);
  // The release clears the lock a second time, so the count of this frame reaches 2 with the
  // start-up one.
  EXPECT_TRUE(bus.wait_for(kReconcile, 2, 5s));
  EXPECT_TRUE(client_->boards_reach("Working", 3)) << client_->describe_status();

  // A software stop and the recovery after it.
  const auto stop = client_->emergency(true);
  EXPECT_TRUE(stop.success) << stop.message;
  // The answer counts the boards the software stop was sent to, all three here.
  EXPECT_EQ(stop.message, "Emergency stop sent to 3 board(s)");
  const auto recover = client_->emergency(false);
  EXPECT_TRUE(recover.success) << recover.message;
  EXPECT_TRUE(client_->boards_reach("Working", 3)) << client_->describe_status();

  // 4. An EMCY of the self-clean board reaches /error_report.
  EXPECT_EQ(system_->board_command("emcy selfclean_board 0x2010").rfind("ok", 0), 0U);
  const auto emcy = client_->error_from("selfclean_board", 0x2010);
  ASSERT_TRUE(emcy.has_value());
  // The error text must begin with the description of code 0x2010.
  EXPECT_EQ(emcy->text.rfind("Motor overcurrent", 0), 0U) << emcy->text;
  EXPECT_EQ(system_->board_command("emcy selfclean_board 0").rfind("ok", 0), 0U);

  // 5. The self-clean board drops off the bus and comes back.
  EXPECT_EQ(system_->board_command("silence selfclean_board").rfind("ok", 0), 0U);
  // Polls until the router has dropped the silenced board, which the 1 s absence timeout allows.
  EXPECT_TRUE(operate_answers("selfclean_board", "system", "read_error_register",
      "Board not found in router: selfclean_board"));
  EXPECT_EQ(system_->board_command("restore selfclean_board").rfind("ok", 0), 0U);
  // The empty text means polling until the operation succeeds again once the board is back.
  EXPECT_TRUE(operate_answers("selfclean_board", "system", "read_error_register", ""));
  EXPECT_TRUE(client_->boards_reach("Working", 3)) << client_->describe_status();

  // 6. The power button: the board is told, the host is powered off once, and
  // the projection light keeps its value.
  const std::string projection_front = system_->board_command("read power_board 0x2800:1");
  const std::string projection_rear = system_->board_command("read power_board 0x2800:2");
  EXPECT_EQ(system_->board_command("press power_board").rfind("ok", 0), 0U);
  EXPECT_TRUE(system_->bridge_output().wait_for("event=system_poweroff", 10s))
    << system_->bridge_output().outcome().all();
  // The board must have been told of the press: its object 0x2400:1 reads 1.
  EXPECT_EQ(system_->board_command("read power_board 0x2400:1"), "ok power_board 0x2400:1 1 [01]");
  // The fake sudo's record is not a message, so this check is re-run only as /boards_status and
  // other messages keep arriving.
  EXPECT_TRUE(poll_until([&] {return !system_->sudo().requests().empty();}));
  EXPECT_EQ(system_->board_command("release power_board").rfind("ok", 0), 0U);
  EXPECT_TRUE(client_->boards_reach("Working", 3)) << client_->describe_status();
  EXPECT_EQ(system_->board_command("read power_board 0x2800:1"), projection_front);
  EXPECT_EQ(system_->board_command("read power_board 0x2800:2"), projection_rear);
  // Exactly one poweroff request, although the button stayed pressed until the release.
  EXPECT_EQ(system_->sudo().requests(), "systemctl poweroff\n");

  // 7. SIGINT: the stack says goodbye on the bus, and the program ends with 0.
  EXPECT_EQ(system_->interrupt_bridge(), 0) << system_->bridge_output().outcome().all();
  EXPECT_TRUE(bus.wait_for_id("7FE", 5s));
  const Outcome bridge = system_->bridge_output().outcome();
  EXPECT_TRUE(bridge.matching("fatal_error").empty()) << bridge.all();
  // Shutting down adds no second poweroff request.
  EXPECT_EQ(system_->sudo().requests(), "systemctl poweroff\n");
}

}  // namespace
