// The services of the CANopen master that the node manager uses, behind one
// interface, so that the manager runs on the real master (CanOpenStack) or on
// a stand-in of a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <lely/coapp/node.hpp>

#include "velmarin_can_bridge/canopen/ican_open_stack.hpp"

namespace velmarin_can_bridge
{

/// The master callbacks the node manager installs, all run on the master's
/// event-loop thread.
struct NodeMasterCallbacks
{
  std::function<void(uint8_t node)> on_bootup;
  std::function<void(uint8_t node, uint8_t state)> on_heartbeat;
  std::function<void(uint8_t node, bool occurred)> on_heartbeat_timeout;
  std::function<void(uint8_t node, uint16_t code, uint8_t error_register,
    const uint8_t * manufacturer_bytes)> on_emcy;
  std::function<void(uint8_t node, lely::canopen::NmtState state, char error_status,
    const std::string & description)> on_nmt_boot;
};

/// SDO and frame output of ICanOpenStack, plus NMT commands through the
/// master, the NMT lifecycle boot, heartbeat consumers and the callbacks.
class INodeMaster : public ICanOpenStack
{
public:
  /// An NMT command through the master's NMT service.
  virtual bool command(uint8_t node, NmtCommand command) = 0;

  virtual bool boot_node(uint8_t node) = 0;
  virtual void deconfig_node(uint8_t node) = 0;
  /// True while a lifecycle driver exists for the node (boot or
  /// deconfiguration under way).
  virtual bool has_nmt_driver(uint8_t node) = 0;

  virtual bool configure_heartbeat_consumer(uint8_t node, std::chrono::milliseconds time) = 0;
  virtual bool suspend_heartbeat_consumer(uint8_t node) = 0;
  virtual bool resume_heartbeat_consumer(uint8_t node) = 0;
  virtual bool drop_heartbeat_consumer(uint8_t node) = 0;

  /// Installs the five callbacks, in the order of the struct's members,
  /// replacing what the master held.
  virtual void install_callbacks(NodeMasterCallbacks callbacks) = 0;
  /// Empties the five callback slots.
  virtual void clear_callbacks() = 0;
};

}  // namespace velmarin_can_bridge
