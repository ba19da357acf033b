// bridgehub's assembly over a simulated power board on an in-process bus: the
// bridge feeds the cache, and the parts go in their order, each node dying
// where the order releases it although the executor still exists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/bridge_node_fixture.hpp"

#include "velmarin_can_bridge/composed/composed_assembly.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using composed::ComposedAssembly;

// Which parts are alive after a release step.
struct Alive
{
  std::string step;
  bool container, gateway, bridge_node, executor, cache;

  bool operator==(const Alive & other) const
  {
    return step == other.step && container == other.container && gateway == other.gateway &&
           bridge_node == other.bridge_node && executor == other.executor &&
           cache == other.cache;
  }
};

std::ostream & operator<<(std::ostream & out, const Alive & a)
{
  return out << a.step << ": container=" << a.container << " gateway=" << a.gateway <<
         " bridge_node=" << a.bridge_node << " executor=" << a.executor << " cache=" << a.cache;
}

class ComposedAssemblyTest : public BridgeNodeTest
{
protected:
  ~ComposedAssemblyTest() override
  {
    assembly.reset();
  }

  rclcpp::NodeOptions options() const
  {
    rclcpp::NodeOptions options;
    options.arguments(node_arguments());
    options.use_global_arguments(false);
    return options;
  }

  /// Watches the parts from now on, the way a release observer sees them.
  void watch_parts()
  {
    container = assembly->container();
    gateway = assembly->gateway();
    bridge_node = assembly->bridge_node();
    cache = assembly->cache();
  }

  Alive alive(const std::string & step) const
  {
    return {step, !container.expired(), !gateway.expired(), !bridge_node.expired(),
      assembly->has_executor(), !cache.expired()};
  }

  std::unique_ptr<ComposedAssembly> assembly;
  std::weak_ptr<business_layer::BusinessContainerNode> container;
  std::weak_ptr<business_layer::IBridgeGateway> gateway;
  std::weak_ptr<CanBridgeNode> bridge_node;
  std::weak_ptr<business_layer::SensorStateCache> cache;
};

TEST_F(ComposedAssemblyTest, NormalModeFeedsTheCacheAndReleasesTheNodesBeforeTheExecutor)
{
  add_boards({"power_board"});
  boards.start();
  // Records come from the bus's own thread; the nodes need no spinning here.
  assembly = ComposedAssembly::normal(options());
  watch_parts();
  const auto latest_inputs_ns = [this] {
      const auto record = cache.lock()->get("power_board", "digital_in");
      return record ? record->timestamp_ns : 0;
    };
  ASSERT_TRUE(eventually([&] {return latest_inputs_ns() > 0;}, 5000ms));

  std::vector<Alive> seen;
  assembly->release([&](const std::string & step) {
      if (step == "container") {
        // A record still being handed to the container keeps it alive until
        // the handler returns; later records only update the cache.
        EXPECT_TRUE(eventually([&] {return container.expired();}));
        const int64_t before = latest_inputs_ns();
        EXPECT_TRUE(eventually([&] {return latest_inputs_ns() > before;}));
      }
      seen.push_back(alive(step));
    });
  const std::vector<Alive> expected{
    {"container", false, true, true, true, true},
    {"gateway", false, false, true, true, true},
    {"bridge node", false, false, false, true, true},
    {"executor", false, false, false, false, true},
    {"cache", false, false, false, false, false},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(ComposedAssemblyTest, SimulationModeRunsTheContainerAloneAndReleasesItBeforeTheExecutor)
{
  assembly = ComposedAssembly::simulation(options(), false);
  watch_parts();
  EXPECT_TRUE(bridge_node.expired());
  EXPECT_TRUE(eventually([this] {
      for (const auto & line : capture.lines()) {
        if (line.message.find("[composed] lang=zh event=business_simulation_mode ") == 0) {
          return true;
        }
      }
      return false;
    }));

  std::vector<Alive> seen;
  assembly->release([&](const std::string & step) {seen.push_back(alive(step));});
  const std::vector<Alive> expected{
    {"container", false, true, false, true, true},
    {"gateway", false, false, false, true, true},
    {"executor", false, false, false, false, true},
    {"cache", false, false, false, false, false},
  };
  EXPECT_EQ(seen, expected);

  seen.clear();
  assembly->release([&](const std::string & step) {seen.push_back(alive(step));});
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
