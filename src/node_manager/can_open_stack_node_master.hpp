// The node manager's view of CanOpenStack.
#pragma once

#include "velmarin_can_bridge/canopen/can_open_stack.hpp"
#include "velmarin_can_bridge/node_manager/node_master.hpp"

namespace velmarin_can_bridge
{

/// Forwards every operation to the stack and installs the callbacks in its
/// slots (the heartbeat-timeout one through set_heartbeat_timeout_callback).
class CanOpenStackNodeMaster : public INodeMaster
{
public:
  // Keeps a reference, not a copy, so the stack must outlive this object.
  explicit CanOpenStackNodeMaster(CanOpenStack & stack) : stack_(stack) {}

  bool sdo_read(uint8_t node, uint16_t index, uint8_t sub_index,
    std::vector<uint8_t> & out) override
  {
    return stack_.sdo_read(node, index, sub_index, out);
  }
  bool sdo_write(uint8_t node, uint16_t index, uint8_t sub_index,
    const std::vector<uint8_t> & data) override
  {
    return stack_.sdo_write(node, index, sub_index, data);
  }
  bool send_rpdo(uint8_t node, uint8_t pdo_number, const std::array<uint8_t, 8> & data,
    uint8_t length) override
  {
    return stack_.send_rpdo(node, pdo_number, data, length);
  }
  bool send_nmt(NmtCommand command, uint8_t node) override
  {
    return stack_.send_nmt(command, node);
  }
  bool send_nmt_emergency_stop() override {return stack_.send_nmt_emergency_stop();}
  bool send_nmt_emergency_recover() override {return stack_.send_nmt_emergency_recover();}
  bool is_bus_ok() const override {return stack_.is_bus_ok();}
  bool write_raw_frame(const CanFrame & frame) override {return stack_.write_raw_frame(frame);}

  // command() takes the node first and the command second, the reverse of send_nmt; both are
  // passed through unchanged.
  bool command(uint8_t node, NmtCommand command) override {return stack_.command(node, command);}
  bool boot_node(uint8_t node) override {return stack_.boot_node(node);}
  void deconfig_node(uint8_t node) override {stack_.deconfig_node(node);}
  bool has_nmt_driver(uint8_t node) override {return stack_.has_nmt_driver(node);}
  bool configure_heartbeat_consumer(uint8_t node, std::chrono::milliseconds time) override
  {
    return stack_.configure_heartbeat_consumer(node, time);
  }
  bool suspend_heartbeat_consumer(uint8_t node) override
  {
    return stack_.suspend_heartbeat_consumer(node);
  }
  bool resume_heartbeat_consumer(uint8_t node) override
  {
    return stack_.resume_heartbeat_consumer(node);
  }
  bool drop_heartbeat_consumer(uint8_t node) override
  {
    return stack_.drop_heartbeat_consumer(node);
  }

  // Each call replaces all five slots, including any set directly on the stack by other code.
  // callbacks is taken by value so its members can be moved out.
  void install_callbacks(NodeMasterCallbacks callbacks) override
  {
    stack_.on_bootup = std::move(callbacks.on_bootup);
    stack_.on_heartbeat = std::move(callbacks.on_heartbeat);
    stack_.set_heartbeat_timeout_callback(std::move(callbacks.on_heartbeat_timeout));
    stack_.on_emcy = std::move(callbacks.on_emcy);
    stack_.on_nmt_boot = std::move(callbacks.on_nmt_boot);
  }
  // Sets the same five slots to nullptr, leaving the stack no path back into the callbacks' owner.
  // The node manager's destructor calls this before closing its callback guard.
  void clear_callbacks() override
  {
    stack_.on_bootup = nullptr;
    stack_.on_heartbeat = nullptr;
    stack_.set_heartbeat_timeout_callback(nullptr);
    stack_.on_emcy = nullptr;
    stack_.on_nmt_boot = nullptr;
  }

private:
  // Because this is a reference member, the class cannot be copy- or move-assigned.
  CanOpenStack & stack_;
};

}  // namespace velmarin_can_bridge
