// Nodes that are none of the robot's boards come and go without holding the
// complex operations' waits: an unidentified node and a held-back duplicate
// that fall silent (Error) and are removed. A board of the robot that leaves
// in Error keeps them held until it is back.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "bridge_node_fixture.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"
#include "velmarin_sim/communication_objects.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

constexpr uint8_t kStrayId = 0x30;
constexpr uint8_t kToolsCopyId = 39;

/// Whether the power board's next record arrives through a complex
/// operation's wait, or the wait is refused.
class PowerDataWait : public IComplexOperation
{
public:
  std::string name() override {return "power_data_wait";}
  ActionResult execute(OperationContext & context, const OperationRequest &) override
  {
    const bool seen = context.wait_for_data("power_board", "",
        [](const DeviceData &) {return true;}, std::chrono::milliseconds(5000));
    return {seen, {}, seen ? "seen" : "refused or timed out"};
  }
  int64_t timeout_ms() override {return 5000;}
};

class DepartedNodesTest : public BridgeNodeTest
{
protected:
  void SetUp() override
  {
    add_boards();
    start_node();
    start_executor();
    ASSERT_TRUE(eventually([&] {
        return node->node_state("power_board") == NodeState::Working &&
        node->node_state("tools_board") == NodeState::Working &&
        node->node_state("selfclean_board") == NodeState::Working;
      }));
    BusinessLogicService::instance().register_operation(std::make_unique<PowerDataWait>());
    ASSERT_TRUE(waits_pass()) << "the waits are held from the start";
  }

  bool waits_pass()
  {
    OperationRequest request;
    request.operation = "power_data_wait";
    request.board_name = "power_board";
    auto result = BusinessLogicService::instance().submit(request);
    if (result.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      return false;
    }
    return result.get().success;
  }

  /// Joins the bus and is known to the manager as `known` says; then
  /// `to_error` puts it in Error, and once silent it is removed.
  void join_fail_and_leave(
    const std::shared_ptr<sim::SlaveNode> & joined, uint8_t id, const std::string & known,
    const std::function<void()> & to_error)
  {
    boards.add(joined);
    ASSERT_TRUE(wait_line(known));
    to_error();
    ASSERT_TRUE(eventually([&] {
        const NodeHandlePtr handle = node->node_manager->get_node(id);
        if (!handle) {
          return false;
        }
        std::lock_guard<std::mutex> lock(handle->state_mutex);
        return handle->state == NodeState::Error;
      })) << "node " << int{id} << " never in Error";
    joined->drop_out();
    ASSERT_TRUE(eventually([&] {return node->node_manager->get_node(id) == nullptr;}));
  }

  bool wait_line(const std::string & text)
  {
    return eventually([&] {
               for (const auto & line : capture.lines()) {
                 if (line.message.find(text) != std::string::npos) {
                   return true;
                 }
               }
               return false;
             });
  }
};

TEST_F(DepartedNodesTest, AStrayNodeAndAHeldBackDuplicateLeavingInErrorHoldNoWait)
{
  // A stray node: never identified, in Error once its heartbeat stops.
  sim::CommunicationDefaults stray_defaults;
  stray_defaults.heartbeat_ms = 100;
  const auto stray = std::make_shared<sim::SlaveNode>(
    kStrayId, sim::communication_objects(kStrayId, stray_defaults));
  join_fail_and_leave(stray, kStrayId, "event=node_identity_read_failed node_id=48",
    [&stray] {stray->drop_out();});
  EXPECT_TRUE(waits_pass()) << "a stray node that left holds the waits";

  // A second tools board, held back, in Error after a severe EMCY.
  sim::BoardSetup setup;
  setup.node_id = kToolsCopyId;
  setup.layout = sim::IdentityLayout::from(test_support::shipped_config());
  setup.heartbeat_ms = 100;
  sims["tools_board_copy"] = std::make_unique<sim::SimBoard>(
    test_support::shipped_board("tools_board"), setup);
  const auto copy = sims["tools_board_copy"]->node();
  join_fail_and_leave(copy, kToolsCopyId, "event=node_duplicate_identity node_id=39",
    [&copy] {copy->raise_emcy(0x5010);});
  EXPECT_TRUE(waits_pass()) << "a held-back duplicate that left holds the waits";

  // The robot's own board that leaves in Error holds them until it is back.
  sim_node("tools_board")->drop_out();
  ASSERT_TRUE(eventually([&] {return node->node_manager->get_node(kToolsId) == nullptr;}));
  EXPECT_FALSE(waits_pass());
  sim_node("tools_board")->come_back();
  ASSERT_TRUE(eventually([&] {return node->node_state("tools_board") == NodeState::Working;}));
  // Its Working reaches the waits after its state: a wait asked meanwhile is
  // still refused.
  EXPECT_TRUE(eventually([&] {return waits_pass();}));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
