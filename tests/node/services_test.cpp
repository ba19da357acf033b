// The per-board operate and status-control services, the complex operate
// service, the device-data callback registry and the state accessor.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "bridge_node_fixture.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

class ServicesTest : public BridgeNodeTest
{
protected:
  // Every test here starts with all boards Working; SetUp aborts the test otherwise.
  void SetUp() override
  {
    ASSERT_TRUE(start_with_boards_working());
  }
};

TEST_F(ServicesTest, OperateAndStatusControlAnswerWithTheRoutersResult)
{
  struct OperateCase
  {
    const char * board;
    const char * device;
    const char * operation;
    std::vector<uint8_t> payload;
    bool success;
    std::string message;
    std::size_t data_size;
  };
  // Reads return two bytes of data. An unknown device and an operation not configured for a device
  // both fail with no data.
  const std::vector<OperateCase> operate_cases = {
    {"power_board", "digital_in", "read_inputs", {}, true, "", 2},
    {"power_board", "power_control", "read_outputs", {}, true, "", 2},
    {"power_board", "nowhere", "read_inputs", {}, false, "Unknown device: nowhere", 0},
    {"power_board", "digital_in", "nothing", {1}, false, "Unconfigured operation: digital_in/nothing",
      0},
  };
  for (const OperateCase & c : operate_cases) {
    SCOPED_TRACE(std::string(c.device) + "/" + c.operation);
    auto request = std::make_shared<CanBridgeNode::BoardOperate::Request>();
    request->device_name = c.device;
    request->operation = c.operation;
    request->payload = c.payload;
    auto response = call<CanBridgeNode::BoardOperate>(std::string("/") + c.board + "/operate",
        request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->success, c.success) << response->message;
    // An empty expected message means the text is not checked, as in the success cases.
    if (!c.message.empty()) {
      EXPECT_EQ(response->message, c.message);
    }
    EXPECT_EQ(response->data.size(), c.data_size);
  }

  struct StatusCase
  {
    const char * command;
    bool success;
    const char * message;
  };
  // Commands are matched case-sensitively, so "Estop_recover" is unknown.
  const std::vector<StatusCase> status_cases = {
    {"estop_recover", true, "Emergency recovered"},
    {"Estop_recover", false, "Unknown command: Estop_recover"},
    {"error_recover", true, "Error recovered"},
  };
  for (const StatusCase & c : status_cases) {
    SCOPED_TRACE(c.command);
    auto request = std::make_shared<CanBridgeNode::BoardStatusControl::Request>();
    request->command = c.command;
    auto response = call<CanBridgeNode::BoardStatusControl>("/tools_board/status_control",
        request, 10000ms);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->success, c.success);
    EXPECT_EQ(response->message, c.message);
  }
  // Counts NMT frames (id 0, two bytes) whose command is 0x11 and whose target is the tools board.
  // Only the accepted estop_recover sends one; the rejected command and error_recover add none.
  const auto estop_recovers = [this] {
      int n = 0;
      for (const can_msg & m : tap.frames()) {
        n += m.id == 0 && m.len == 2 && m.data[0] == 0x11 && m.data[1] == kToolsId ? 1 : 0;
      }
      return n;
    };
  EXPECT_EQ(estop_recovers(), 1);
}

TEST_F(ServicesTest, ComplexOperateChoosesTheExtraKeyAndTheTimeOut)
{
  for (const char * name : {"echo", "read_outputs", "set_wheel_lock"}) {
    // EchoOperation is registered under three names so each case can choose its key. Its answer
    // reports the keys and the timeout the service picked.
    BusinessLogicService::instance().register_operation(std::make_unique<EchoOperation>(name));
  }
  struct Case
  {
    const char * why;
    const char * operation;
    const char * board;
    const char * device;
    uint32_t timeout_ms;
    bool success;
    std::string message;
  };
  // A timeout of 0 becomes the 10000 ms default, while 2500 and 1 pass through. A key appears only
  // for a non-query operation of a device that has one.
  const std::vector<Case> cases = {
    {"first non-query operation of the device (all share one key)", "echo", "power_board",
      "power_control", 0, true, "keys=power_board/pdo:1 timeout=10000"},
    {"the operation of the same name", "set_wheel_lock", "power_board", "power_control", 2500,
      true, "keys=power_board/pdo:1 timeout=2500"},
    {"an operation of the same name that is a query", "read_outputs", "power_board",
      "power_control", 1, true, "keys= timeout=1"},
    {"a device with queries only", "echo", "power_board", "digital_in", 0, true,
      "keys= timeout=10000"},
    {"a device without operations", "echo", "power_board", "nowhere", 0, true,
      "keys= timeout=10000"},
    {"a board the configuration does not know", "echo", "nowhere_board", "motor", 0, false,
      "Board not registered: nowhere_board"},
    {"an operation nobody registered", "no_such_op", "power_board", "power_control", 0, false,
      "Unknown operation: no_such_op"},
    {"a firmware update without a board name", "firmware_update", "", "", 0, false,
      "Firmware update requires a board name"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.why);
    auto request = std::make_shared<CanBridgeNode::ComplexOperate::Request>();
    request->operation = c.operation;
    request->board_name = c.board;
    request->device_name = c.device;
    request->timeout_ms = c.timeout_ms;
    auto response = call<CanBridgeNode::ComplexOperate>("/complex_operate", request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->success, c.success);
    EXPECT_EQ(response->message, c.message);
  }
}

/// Runs until the worker pool says the program is stopping.
class UntilStoppedOperation : public IComplexOperation
{
public:
  std::string name() override {return "until_stopped";}
  // Polls the pool's stop flag through eventually. If patience runs out before a stop is
  // requested, it answers "never told".
  ActionResult execute(OperationContext & context, const OperationRequest &) override
  {
    started = true;
    const bool stopped = eventually([&] {return context.stop_requested();});
    return {stopped, {}, stopped ? "stopped" : "never told"};
  }
  int64_t timeout_ms() override {return 1000;}
  std::atomic<bool> started{false};
};

// A signal shuts the ROS context down; the operations that the service calls
// wait for must end before the executor can.
TEST_F(ServicesTest, AShutDownOfTheRosContextTellsTheComplexOperationsToStop)
{
  auto operation = std::make_unique<UntilStoppedOperation>();
  // A reference is kept before ownership moves into the pool, so the test can read started.
  UntilStoppedOperation & running = *operation;
  BusinessLogicService & pool = BusinessLogicService::instance();
  pool.register_operation(std::move(operation));
  OperationRequest request;
  request.operation = "until_stopped";
  request.board_name = "power_board";
  auto result = pool.submit(request);
  ASSERT_TRUE(eventually([&] {return running.started.load();}));

  // Shutting down the context must reach the running operation's stop flag. After that, a new
  // submit returns an already-ready future with the shutting-down message, without running
  // anything.
  node->get_node_base_interface()->get_context()->shutdown("test: a signal");
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get().message, "stopped");
  auto late = pool.submit(request);
  ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(late.get().message, "BusinessLogicService is shutting down");
}

/// Waits for the power board's data until the test lets it through.
class HeldWaitOperation : public IComplexOperation
{
public:
  std::string name() override {return "held_wait";}
  // The predicate is evaluated on power_board data records. The operation succeeds once a record
  // arrives while released is true, and fails after request.timeout_ms.
  ActionResult execute(OperationContext & context, const OperationRequest & request) override
  {
    ++started;
    const bool through = context.wait_for_data("power_board", "",
        [this](const DeviceData &) {return released.load();},
        std::chrono::milliseconds(request.timeout_ms));
    return {through, {}, through ? "through" : "timed out"};
  }
  int64_t timeout_ms() override {return 1000;}
  std::atomic<int> started{0};
  std::atomic<bool> released{false};
};

// More complex operations wait than the node's executor has threads: the
// boards' operations and status commands are answered and the boards' status
// goes on being published meanwhile.
TEST_F(ServicesTest, ComplexOperationsThatWaitLeaveEveryOtherServiceAnswered)
{
  auto operation = std::make_unique<HeldWaitOperation>();
  HeldWaitOperation & held = *operation;
  BusinessLogicService::instance().register_operation(std::move(operation));
  std::atomic<int> statuses{0};
  const auto status_subscription = client_node->create_subscription<CanBridgeNode::BoardsStatus>(
    "/boards_status", rclcpp::QoS(10).reliable(),
    [&statuses](const CanBridgeNode::BoardsStatus &) {++statuses;});
  auto complex = client_node->create_client<CanBridgeNode::ComplexOperate>("/complex_operate");
  ASSERT_TRUE(complex->wait_for_service(kPatience));
  // Ten requests exceed the executor's four threads. If waiting operations held executor threads,
  // the later services below would starve.
  constexpr int kWaiting = 10;  // the executor spins 4 threads
  std::vector<rclcpp::Client<CanBridgeNode::ComplexOperate>::SharedFuture> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    auto request = std::make_shared<CanBridgeNode::ComplexOperate::Request>();
    request->operation = "held_wait";  // no board: no key, so they wait side by side
    request->timeout_ms = 30000;
    waiting.push_back(complex->async_send_request(request).share());
  }
  // Both workers wait, and the remaining calls are queued behind them.
  ASSERT_TRUE(eventually([&] {return held.started.load() == 2;})) << held.started.load();

  auto operate = std::make_shared<CanBridgeNode::BoardOperate::Request>();
  operate->device_name = "digital_in";
  operate->operation = "read_inputs";
  // Answered while ten complex calls are outstanding.
  const auto read = call<CanBridgeNode::BoardOperate>("/power_board/operate", operate, 5000ms);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->success) << read->message;
  auto status = std::make_shared<CanBridgeNode::BoardStatusControl::Request>();
  status->command = "Estop_recover";
  const auto refused = call<CanBridgeNode::BoardStatusControl>("/tools_board/status_control",
      status, 5000ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "Unknown command: Estop_recover");
  // Counts status messages from this point on, so only publishes made while the operations wait
  // count.
  const int published = statuses.load();
  EXPECT_TRUE(eventually([&] {return statuses.load() > published;}, 5000ms))
    << "no boards' status while complex operations wait";

  // After release, the queued operations run as the first two finish, and all ten pass. started
  // therefore reaches kWaiting.
  held.released = true;
  for (auto & answer : waiting) {
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(answer.get()->message, "through");
  }
  EXPECT_EQ(held.started.load(), kWaiting);
}

class RegistryTest : public BridgeNodeTest {};

TEST_F(RegistryTest, CallbacksAreReplacedRemovedAndContained)
{
  start_node();
  std::vector<std::string> seen;
  // A second registration under the same key replaces the first, so only "second" is recorded,
  // once per notify. The throwing callback does not stop notification, and the empty callback is
  // skipped.
  node->add_device_data_callback("business_layer_cache", [&](const DeviceData &) {
      seen.push_back("first");
    });
  node->add_device_data_callback("business_layer_cache", [&](const DeviceData &) {
      seen.push_back("second");
    });
  node->add_device_data_callback("thrower", [](const DeviceData &) {
      throw std::runtime_error("bad subscriber");
    });
  node->add_device_data_callback("empty", CanBridgeNode::DeviceDataCallback());
  // Removing a key that was never added has no effect.
  node->remove_device_data_callback("never_added");

  node->notify_device_data_callbacks(power_record(int64_t{1}));
  node->notify_device_data_callbacks(power_record(int64_t{2}));
  EXPECT_EQ(seen, (std::vector<std::string>{"second", "second"}));

  node->remove_device_data_callback("business_layer_cache");
  // With the replaced callback removed, the third notify records nothing, so the count stays at
  // two.
  node->notify_device_data_callbacks(power_record(int64_t{3}));
  EXPECT_EQ(seen.size(), 2u);

  // An unknown board reads as PowerOn rather than failing, while the router names the board it
  // could not find.
  EXPECT_EQ(node->node_state("no_such_board"), NodeState::PowerOn);
  EXPECT_EQ(node->route_operate("no_such_board", "d", "o", {}).message,
    "Board not found in router: no_such_board");
}

TEST_F(RegistryTest, AFailingTimerTaskIsLoggedAndContained)
{
  start_node();
  // A std::exception is logged at Error with its what() text. Anything else thrown, like the int
  // 42, is logged as "unknown exception". Both lines carry the timer name and neither exception
  // escapes.
  node->run_timer_body("rescan", [] {throw std::runtime_error("no bus");});
  node->run_timer_body("heartbeat", [] {throw 42;});
  const auto lines = capture.lines();
  std::vector<std::string> failures;
  for (const auto & line : lines) {
    if (bridge_event(line) == "timer_failed") {
      EXPECT_EQ(line.level, rclcpp::Logger::Level::Error);
      failures.push_back(line.message);
    }
  }
  EXPECT_EQ(failures, (std::vector<std::string>{
      "[bridge] lang=zh event=timer_failed timer=rescan reason=\"no bus\" 定时任务失败：no bus",
      "[bridge] lang=zh event=timer_failed timer=heartbeat reason=\"unknown exception\" "
      "定时任务失败：unknown exception"}));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
