#pragma once

#include <functional>
#include <memory>
#include <string>

#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/business_layer/business_container_node.hpp"
#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"
#include "velmarin_can_bridge/node/can_bridge_node.hpp"

namespace velmarin_can_bridge::composed
{

/// What bridgehub runs, on one device-data cache and one eight-thread
/// executor: in normal mode the bridge node, the live gateway over it and the
/// business container node, the bridge feeding every decoded record to the
/// cache and the container; in simulation mode the container alone over the
/// simulated gateway.
///
/// The parts go in a fixed order (container, gateway, bridge node, executor,
/// cache), also when construction fails half-way: the executor only refers to
/// its nodes weakly, so each node dies where the order releases it.
class ComposedAssembly
{
public:
  /// Called after each release step with its name: "container", "gateway",
  /// "bridge node" (normal mode only), "executor", "cache".
  using ReleaseObserver = std::function<void (const std::string & step)>;

  /// Builds normal mode; throws what the nodes' construction throws.
  static std::unique_ptr<ComposedAssembly> normal(const rclcpp::NodeOptions & options);
  /// Builds simulation mode, whose gateway answers every operation with
  /// `operate_success`; throws what the container's construction throws.
  static std::unique_ptr<ComposedAssembly> simulation(
    const rclcpp::NodeOptions & options, bool operate_success);

  ~ComposedAssembly();
  ComposedAssembly(const ComposedAssembly &) = delete;
  ComposedAssembly & operator=(const ComposedAssembly &) = delete;

  /// Spins the nodes until ROS 2 shuts down or `cancel` is called (before
  /// the release). As in rclcpp, a cancel that comes before the spin has
  /// begun is lost; a shutdown is not.
  void spin();
  void cancel();

  /// Releases every part in order; later calls do nothing.
  void release(const ReleaseObserver & observer = {});

  std::weak_ptr<CanBridgeNode> bridge_node() const {return bridge_node_;}
  std::weak_ptr<business_layer::IBridgeGateway> gateway() const {return gateway_;}
  std::weak_ptr<business_layer::BusinessContainerNode> container() const {return container_;}
  std::weak_ptr<business_layer::SensorStateCache> cache() const {return cache_;}
  bool has_executor() const {return executor_ != nullptr;}

private:
  ComposedAssembly();

  void feed_bridge_records_to_the_business_layer();

  std::shared_ptr<business_layer::SensorStateCache> cache_;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::shared_ptr<CanBridgeNode> bridge_node_;
  std::shared_ptr<business_layer::IBridgeGateway> gateway_;
  std::shared_ptr<business_layer::BusinessContainerNode> container_;
};

}  // namespace velmarin_can_bridge::composed
