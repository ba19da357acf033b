// The router's own bookkeeping, on controllers over a scripted master and
// without a node manager: registration, the device-data sink, refusals that
// need no node, and the emergency count.
#include <gtest/gtest.h>

#include <rclcpp/testing/log_capture.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "canopen/stack_fixture.hpp"
#include "service_fixture.hpp"
#include "test_board.hpp"
#include "velmarin_can_bridge/service/request_router.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

// Counts the captured messages that contain text as a substring. A message is counted once even if
// the text appears in it twice, so the tests can compare exact counts.
std::size_t count_lines(const rclcpp::testing::LogCapture & log, const std::string & text)
{
  std::size_t n = 0;
  for (const std::string & message : log.messages()) {
    n += message.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

// Each test gets a fresh router, log capture and two boards with their own fake stacks. The
// rpdo_sends of each stack shows which controller an operation reached.
class RequestRouterTest : public ::testing::Test
{
protected:
  // Routes the led device's set_g with a one-byte payload. A success leaves exactly one RPDO send
  // on the chosen board's stack and answers "OK", which makes it the tests' probe of where a call
  // went.
  OperateResult set_g(const std::string & board, uint8_t value)
  {
    return router.route_operate(board, "led", "set_g", {value});
  }

  // Members are built in declaration order, so the capture exists before the router and sees every
  // line the router logs.
  rclcpp::testing::LogCapture log;
  RequestRouter router;
  TestBoard first;
  TestBoard second;
};

// The second registration under the same name replaces the first controller: the later set_g
// reaches only second's stack. The registration line is still logged twice, once for each call.
TEST_F(RequestRouterTest, RegisteringAgainReplacesTheControllerAndLogsEachTime)
{
  router.register_board("testboard", first.controller);
  router.register_board("testboard", second.controller);
  EXPECT_EQ(set_g("testboard", 0x11).message, "OK");
  EXPECT_TRUE(first.stack.rpdo_sends().empty());
  EXPECT_EQ(second.stack.rpdo_sends().size(), 1u);
  // With bilingual output off, only the Chinese line is logged. After set_bilingual(true),
  // registering "other" adds exactly one English line.
  EXPECT_EQ(count_lines(log,
    "[router] lang=zh event=board_registered board=testboard 板卡 testboard 已注册。"), 2u);
  // English only when bilingual output is on.
  EXPECT_EQ(count_lines(log, "lang=en"), 0u);
  router.set_bilingual(true);
  router.register_board("other", first.controller);
  EXPECT_EQ(count_lines(log,
    "[router] lang=en event=board_registered board=other Board other registered."), 1u);
  // Every captured line, in either language, must come from the logger named RequestRouter.
  for (const rclcpp::testing::LogLine & line : log.lines()) {
    EXPECT_EQ(line.logger, "RequestRouter");
  }
}

TEST_F(RequestRouterTest, UnknownAndUnregisteredBoardsAreRefusedWithoutAController)
{
  router.register_board("testboard", first.controller);
  // This count is taken before unregistering a name that was never registered, to check that doing
  // so logs nothing.
  const std::size_t lines = log.lines().size();
  router.unregister_board("ghost");
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(set_g("testboard", 1).message, "OK");

  // After unregistering, four names get the same refusal with the name echoed, no success and no
  // data: the former name, a never-registered name, a name differing only in case, and the empty
  // string. So the lookup is case sensitive.
  router.unregister_board("testboard");
  for (const std::string board : {"testboard", "ghost", "TestBoard", ""}) {
    const OperateResult result = set_g(board, 2);
    EXPECT_FALSE(result.success) << board;
    EXPECT_TRUE(result.data.empty()) << board;
    EXPECT_EQ(result.message, "Board not found in router: " + board);
  }
  // Only the one set_g sent before unregistering reached the stack; none of the refused calls did.
  EXPECT_EQ(first.stack.rpdo_sends().size(), 1u);
}

TEST_F(RequestRouterTest, ControllerResultsAndExceptionsPassThroughUnchanged)
{
  router.register_board("testboard", first.controller);
  // An operation the device's config does not list fails inside the controller, and the router
  // returns that message unchanged.
  const OperateResult unconfigured = router.route_operate("testboard", "led", "blink", {});
  EXPECT_FALSE(unconfigured.success);
  EXPECT_EQ(unconfigured.message, "Unconfigured operation: led/blink");

  // A data callback is not on this road; an exception of the master is.
  first.stack.set_write_hook([](uint16_t, uint8_t, const std::vector<uint8_t> &) {
      throw std::runtime_error("master gone");
    });
  // The added sdo_write operation makes route_operate reach the throwing write hook. The exception
  // must leave route_operate as an exception, not as a result.
  first.board.operations["led"]["store"] = op_of("sdo_write");
  first.board.operations["led"]["store"].od_index = 0x2001;
  first.board.operations["led"]["store"].codec = "u8";
  EXPECT_THROW(router.route_operate("testboard", "led", "store", {1}), std::runtime_error);
}

TEST_F(RequestRouterTest, WithoutANodeManager)
{
  router.register_board("testboard", first.controller);
  router.register_board("other", second.controller);
  // No node to send to: nothing is sent, the count is still given.
  EXPECT_EQ(router.broadcast_emergency(), 2u);
  // No reservation to check: operations still reach the controller.
  EXPECT_EQ(set_g("testboard", 3).message, "OK");

  // Any command, known or not, fails with the same message. The output parameter is overwritten,
  // not appended to: "left over" is replaced.
  for (const std::string command : {"estop_recover", "error_recover", "anything"}) {
    std::string message = "left over";
    EXPECT_FALSE(router.route_status_control("testboard", command, message));
    EXPECT_EQ(message, "NodeManager not set in router");
  }
}

TEST_F(RequestRouterTest, CountsBoardsModulo256)
{
  // Null controllers are accepted. With 257 boards the expected count is 257 mod 256 = 1, and
  // after removing one it is 256 mod 256 = 0, so the count wraps like an 8-bit value.
  for (int i = 0; i < 257; ++i) {
    router.register_board("b" + std::to_string(i), nullptr);
  }
  EXPECT_EQ(router.broadcast_emergency(), 1u);
  router.unregister_board("b0");
  EXPECT_EQ(router.broadcast_emergency(), 0u);
}

TEST_F(RequestRouterTest, DeviceDataGoesToTheSinkWhenThereIsOne)
{
  DeviceData data;
  data.board_name = "testboard";
  data.fields["v"] = int64_t{7};
  // With no sink set, on_device_data simply returns.
  router.on_device_data(data);  // no sink: nothing happens

  std::vector<DeviceData> seen;
  // The sink gets each record it is given, in order: two calls give two entries, with the board
  // name and the int64 field value 7 intact.
  router.set_device_data_sink([&seen](const DeviceData & d) {seen.push_back(d);});
  router.on_device_data(data);
  router.on_device_data(data);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].board_name, "testboard");
  EXPECT_EQ(std::get<int64_t>(seen[1].fields.at("v")), 7);
}

class OffboardingTest : public ServiceTest
{
protected:
  // The read hook blocks every read inside the master for up to 5 s until release opens. inside
  // counts the reads that entered, so a test can hold operations in the middle of a call.
  void SetUp() override
  {
    OperationConfig read = op_of("sdo_read");
    read.od_index = 0x3000;
    read.sub_index = 1;
    board.board.operations["io"]["read"] = read;
    board.stack.set_entry(0x3000, 1, {0x2A});
    // Every read waits inside the master until the test lets it go.
    board.stack.set_read_hook([this](uint16_t, uint8_t) {
        ++inside;
        release.wait(5000ms);
      });
    // One worker. The "read" complex operation calls the board's io/read through the context and
    // passes on its success, data and message.
    service.init(1);
    add("read", [](OperationContext & context, const OperationRequest & r) {
        const OperateResult result = context.operate(r.board_name, "io", "read", {});
        return ActionResult{result.success, result.data, result.message};
      });
  }

  TestBoard board;
  RequestRouter router;
  std::atomic<int> inside{0};
  Gate release;
};

TEST_F(OffboardingTest, AControllerInUseLivesUntilItsLastOperationReturns)
{
  router.register_board("testboard", board.controller);
  service.register_board("testboard", board.controller);
  // The weak pointer watches the controller's lifetime without extending it.
  const std::weak_ptr<CanOpenNodeController> watch = board.controller;

  // One read goes through the router on its own thread and one through the pool. When inside
  // reaches 2, both are blocked in the master while using the controller.
  auto routed = std::async(std::launch::async, [this] {
        return router.route_operate("testboard", "io", "read", {});
      });
  auto complex = service.submit(request("read", "testboard"));
  ASSERT_TRUE(eventually([this] {return inside == 2;}));

  // Offboarding: out of the router and the pool, and the owner lets go.
  router.unregister_board("testboard");
  // Once the controller is out of both registries and the test's own shared_ptr is reset, only the
  // two running calls still hold it. Router lookups already fail.
  service.unregister_board("testboard");
  board.controller.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(router.route_operate("testboard", "io", "read", {}).message,
    "Board not found in router: testboard");

  // Opening the gate lets both reads return success with 0x2A. Only after both have returned is
  // the last reference gone and the weak pointer expired.
  release.open();
  const OperateResult routed_result = routed.get();
  EXPECT_TRUE(routed_result.success);
  EXPECT_EQ(routed_result.data, (std::vector<uint8_t>{0x2A}));
  const ActionResult complex_result = result_of(complex);
  EXPECT_TRUE(complex_result.success) << complex_result.message;
  EXPECT_EQ(complex_result.data, (std::vector<uint8_t>{0x2A}));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
