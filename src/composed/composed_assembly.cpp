#include "velmarin_can_bridge/composed/composed_assembly.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "velmarin_can_bridge/business_layer/bridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/simulated_bridge_gateway.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"

namespace velmarin_can_bridge::composed
{

namespace bl = business_layer;

namespace
{

/// Spins a node on a thread of its own for its lifetime, then hands the node
/// back: the node can be added to another executor after it.
class SpinMeanwhile
{
public:
  explicit SpinMeanwhile(rclcpp::Node::SharedPtr node)
  : node_(std::move(node))
  {
    executor_.add_node(node_);
    std::promise<void> finished;
    finished_ = finished.get_future();
    thread_ = std::thread([this, finished = std::move(finished)]() mutable {
        try {
          executor_.spin();
        } catch (...) {
          // The node's callbacks contain their failures; the executor ends.
        }
        finished.set_value();
      });
  }

  ~SpinMeanwhile()
  {
    // A cancel that comes before the spin has begun is lost: cancel until
    // the spin has ended.
    do {
      executor_.cancel();
    } while (finished_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready);
    thread_.join();
    executor_.remove_node(node_);
  }

  SpinMeanwhile(const SpinMeanwhile &) = delete;
  SpinMeanwhile & operator=(const SpinMeanwhile &) = delete;

private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::future<void> finished_;
  std::thread thread_;
};

}  // namespace

ComposedAssembly::ComposedAssembly()
: cache_(std::make_shared<bl::SensorStateCache>()),
  executor_(std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
      rclcpp::ExecutorOptions(), 8, false, std::chrono::nanoseconds(-1)))
{
}

ComposedAssembly::~ComposedAssembly()
{
  release();
}

std::unique_ptr<ComposedAssembly> ComposedAssembly::normal(const rclcpp::NodeOptions & options)
{
  std::unique_ptr<ComposedAssembly> assembly(new ComposedAssembly());
  // The business layer is built, and runs, before the bridge starts: the
  // emergency inputs the bridge reads before any board starts reach its
  // reports at once. Until the bridge has started, its operations answer
  // that it has not.
  assembly->bridge_node_ =
    std::make_shared<CanBridgeNode>("can_bridge", options, CanBridgeNode::DeferredStart{});
  auto gateway = std::make_shared<bl::BridgeGateway>(*assembly->bridge_node_, *assembly->cache_);
  assembly->gateway_ = gateway;
  assembly->container_ =
    std::make_shared<bl::BusinessContainerNode>(gateway, assembly->cache_, options, false);
  assembly->feed_bridge_records_to_the_business_layer();
  {
    SpinMeanwhile business(assembly->container_);
    assembly->bridge_node_->start();
  }
  assembly->container_->announce_ready();
  assembly->executor_->add_node(assembly->bridge_node_, true);
  assembly->executor_->add_node(assembly->container_, true);
  return assembly;
}

std::unique_ptr<ComposedAssembly> ComposedAssembly::simulation(
  const rclcpp::NodeOptions & options, bool operate_success)
{
  std::unique_ptr<ComposedAssembly> assembly(new ComposedAssembly());
  auto gateway = std::make_shared<bl::SimulatedBridgeGateway>(*assembly->cache_, operate_success);
  assembly->gateway_ = gateway;
  assembly->container_ =
    std::make_shared<bl::BusinessContainerNode>(gateway, assembly->cache_, options);
  auto & container = *assembly->container_;
  logging::log_event(
    container.get_logger(), logging::read_bilingual_enabled(container), logging::Level::Warn,
    "composed", "business_simulation_mode", "",
    "业务仿真模式已启用，物理 CAN 桥未启动。",
    "Business simulation mode enabled; physical CAN bridge is not started.", true);
  assembly->executor_->add_node(assembly->container_, true);
  return assembly;
}

void ComposedAssembly::feed_bridge_records_to_the_business_layer()
{
  // The bridge node never keeps the container alive: records decoded after the
  // container is gone only update the cache.
  std::weak_ptr<bl::BusinessContainerNode> weak_container = container_;
  bridge_node_->add_device_data_callback(
    "business_layer_cache",
    [cache = cache_, weak_container](const DeviceData & data) {
      cache->update(data);
      if (auto alive = weak_container.lock()) {
        alive->on_device_data(data);
      }
    });
}

void ComposedAssembly::spin()
{
  executor_->spin();
}

void ComposedAssembly::cancel()
{
  if (executor_) {
    executor_->cancel();
  }
}

void ComposedAssembly::release(const ReleaseObserver & observer)
{
  if (!cache_) {
    return;
  }
  const auto step = [&observer](const std::string & name) {
      if (observer) {
        observer(name);
      }
    };
  container_.reset();
  step("container");
  gateway_.reset();
  step("gateway");
  if (bridge_node_) {
    bridge_node_.reset();
    step("bridge node");
  }
  executor_.reset();
  step("executor");
  cache_.reset();
  step("cache");
}

}  // namespace velmarin_can_bridge::composed
