// The services take every request at once and answer it when its work is
// done: operations that wait for a resource key, or that meet a firmware
// update waiting for their board, hold none of the executor's threads, an
// emergency operation goes ahead of the update, and every request taken is
// answered when the node goes.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "bridge_node_fixture.hpp"
#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Operate = CanBridgeNode::BoardOperate;
using Complex = CanBridgeNode::ComplexOperate;

const char kReservedForUpdate[] =
  "Board tools_board is reserved for a firmware update; ask again once the update has answered";

/// A thread that takes something of the scheduler and holds it until
/// released, at the latest when the holder goes (so a failed assertion
/// does not leave it waiting).
class Holder
{
public:
  template<typename Take>
  explicit Holder(Take take)
  {
    thread_ = std::thread([this, take] {
        const auto held = take();
        taken_.set_value();
        released_future_.wait();
      });
  }
  ~Holder()
  {
    let_go();
  }
  Holder(const Holder &) = delete;
  Holder & operator=(const Holder &) = delete;

  void wait_taken() {taken_future_.wait();}
  void release()
  {
    if (!released_flag_.exchange(true)) {
      released_.set_value();
    }
  }
  /// Releases and waits until what was taken has been given back.
  void let_go()
  {
    release();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  std::promise<void> taken_;
  std::future<void> taken_future_ = taken_.get_future();
  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
  std::atomic<bool> released_flag_{false};
  std::thread thread_;
};

class DeferredServicesTest : public BridgeNodeTest
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(start_with_boards_working());
    operate_client = client_node->create_client<Operate>("/tools_board/operate");
    ASSERT_TRUE(operate_client->wait_for_service(kPatience));
  }

  rclcpp::Client<Operate>::SharedFuture operate_tools_board(
    const std::string & device, const std::string & operation, std::vector<uint8_t> payload = {})
  {
    auto request = std::make_shared<Operate::Request>();
    request->device_name = device;
    request->operation = operation;
    request->payload = std::move(payload);
    return operate_client->async_send_request(request).future.share();
  }

  /// What the executor's threads must still serve while operations wait:
  /// another board's operation, and the boards' status.
  void other_calls_are_answered()
  {
    auto read = std::make_shared<Operate::Request>();
    read->device_name = "digital_in";
    read->operation = "read_inputs";
    const auto inputs = call<Operate>("/power_board/operate", read, 5000ms);
    ASSERT_TRUE(inputs);
    EXPECT_TRUE(inputs->success) << inputs->message;
    std::atomic<int> statuses{0};
    const auto subscription = client_node->create_subscription<CanBridgeNode::BoardsStatus>(
      "/boards_status", rclcpp::QoS(10).reliable(),
      [&statuses](const CanBridgeNode::BoardsStatus &) {++statuses;});
    EXPECT_TRUE(eventually([&] {return statuses.load() > 0;}, 5000ms)) << "no boards' status";
  }

  /// SDO downloads of the tools board's controlword with this value.
  std::size_t controlword_writes(uint16_t value) const
  {
    std::size_t count = 0;
    for (const can_msg & m : tap.frames()) {
      count += m.id == 0x600u + kToolsId && m.len == 8 && m.data[0] == 0x2B &&
        m.data[1] == 0x40 && m.data[2] == 0x60 && m.data[4] == (value & 0xFF) &&
        m.data[5] == (value >> 8) ? 1 : 0;
    }
    return count;
  }

  rclcpp::Client<Operate>::SharedPtr operate_client;
};

// A complex operation holds the key of the motor's fault reset (as a move
// does) while a firmware update of the board waits for it.
TEST_F(DeferredServicesTest, OperationsThatMustWaitLeaveTheExecutorFreeAndAQuickStopGoesAhead)
{
  OperationResourceScheduler & scheduler = OperationResourceScheduler::instance();
  Holder move([&scheduler] {return scheduler.lock_resources({"tools_board/sdo:24640"});});
  move.wait_taken();

  // More waiting operations than the executor has threads (4).
  std::vector<rclcpp::Client<Operate>::SharedFuture> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(operate_tools_board("motor", "reset_fault"));
  }
  other_calls_are_answered();
  for (const auto & answer : waiting) {
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before its key";
  }

  // The update waits for the board; the board's operations are refused at
  // once meanwhile, its emergency operation goes ahead.
  Holder update([&scheduler] {return scheduler.lock_board("tools_board");});
  // On a failed assertion the key goes first, so that the update can end.
  const std::shared_ptr<void> key_first(nullptr, [&move](void *) {move.release();});
  ASSERT_TRUE(eventually([&] {return scheduler.board_awaited("tools_board");}));
  std::vector<rclcpp::Client<Operate>::SharedFuture> refused;
  for (int i = 0; i < 8; ++i) {
    refused.push_back(operate_tools_board("fill_light", "set_brightness", {20, 0}));
  }
  for (const auto & answer : refused) {
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get()->message, kReservedForUpdate);
  }
  const std::size_t quick_stops = controlword_writes(0x0002);
  const auto quick_stop = operate_tools_board("motor", "quick_stop");
  ASSERT_EQ(quick_stop.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(quick_stop.get()->success) << quick_stop.get()->message;
  EXPECT_EQ(controlword_writes(0x0002), quick_stops + 1);
  other_calls_are_answered();

  // The key is free: the first fault reset runs and the update takes the
  // board; the fault resets behind it meet the update and are refused.
  move.release();
  update.wait_taken();
  std::size_t ran = 0;
  for (const auto & answer : waiting) {
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    if (answer.get()->success) {
      ++ran;
    } else {
      EXPECT_EQ(answer.get()->message, kReservedForUpdate);
    }
  }
  EXPECT_EQ(ran, 1u);
  update.let_go();
  const auto after = operate_tools_board("motor", "reset_fault");
  ASSERT_EQ(after.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(after.get()->success) << after.get()->message;
}

/// Waits for the board's data until the program stops.
class WaitingMove : public IComplexOperation
{
public:
  std::string name() override {return "waiting_move";}
  ActionResult execute(OperationContext & context, const OperationRequest & request) override
  {
    ++started;
    const bool reached = context.wait_for_data(request.board_name, request.device_name,
        [](const DeviceData &) {return false;}, std::chrono::milliseconds(request.timeout_ms));
    return {reached, {}, reached ? "reached" : "not reached"};
  }
  int64_t timeout_ms() override {return 1000;}
  std::atomic<int> started{0};
};

// More waiting complex operations than the pool has workers (2): a second
// update of a board is still refused at once, and when the node goes every
// request taken has its answer.
TEST_F(DeferredServicesTest, ComplexRequestsBeyondThePoolAreTakenAtOnceAndAllAnsweredWhenTheNodeGoes)
{
  auto operation = std::make_unique<WaitingMove>();
  WaitingMove & moves = *operation;
  BusinessLogicService::instance().register_operation(std::move(operation));
  auto complex = client_node->create_client<Complex>("/complex_operate");
  ASSERT_TRUE(complex->wait_for_service(kPatience));
  const auto ask = [&complex](const std::string & operation, const std::string & board) {
      auto request = std::make_shared<Complex::Request>();
      request->operation = operation;
      request->board_name = board;
      request->device_name = "motor";
      request->timeout_ms = 60000;
      return complex->async_send_request(request).future.share();
    };
  std::vector<rclcpp::Client<Complex>::SharedFuture> taken;
  for (const char * board : {"tools_board", "selfclean_board", "power_board", "tools_board",
      "selfclean_board"})
  {
    taken.push_back(ask("waiting_move", board));
  }
  ASSERT_TRUE(eventually([&] {return moves.started.load() >= 2;})) << moves.started.load();
  // The service takes requests on any of the executor's threads, so either
  // update may be taken first: the other is refused at once.
  auto update = ask("firmware_update", "tools_board");
  auto second = ask("firmware_update", "tools_board");
  const auto answered = [](const rclcpp::Client<Complex>::SharedFuture & answer) {
      return answer.wait_for(0s) == std::future_status::ready;
    };
  ASSERT_TRUE(eventually([&] {return answered(update) || answered(second);}, 5000ms));
  if (answered(update)) {
    std::swap(update, second);
  }
  EXPECT_EQ(second.get()->message.rfind("firmware_update of tools_board refused: an update of "
    "tools_board is already waiting (requested at ", 0), 0u) << second.get()->message;
  taken.push_back(update);
  other_calls_are_answered();

  // The node goes (as at SIGTERM, once its executor has stopped).
  stop_executor();
  node.reset();
  rclcpp::executors::SingleThreadedExecutor answers;
  answers.add_node(client_node);
  const auto update_answer = taken.back();
  taken.pop_back();
  ASSERT_EQ(answers.spin_until_future_complete(update_answer, 5s),
    rclcpp::FutureReturnCode::SUCCESS);
  for (const auto & answer : taken) {
    ASSERT_EQ(answers.spin_until_future_complete(answer, 5s), rclcpp::FutureReturnCode::SUCCESS);
    // A running move ends at once; what had not begun is not run. (A board
    // that a loaded machine takes for lost ends every wait earlier, and the
    // queued moves then run in their turn.)
    const std::string message = answer.get()->message;
    EXPECT_TRUE(message == "not reached" || message == "BusinessLogicService is shutting down")
      << message;
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
