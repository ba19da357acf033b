/*
 * Gives printable names for node states, events and program modes, a steady clock in nanoseconds,
 * and the node state machine's transition table. A node's hardware info, board name and board
 * config are read and written only under identity_mutex_, so each accessor sees a consistent
 * identity. node_state_transition maps a trigger and the current state to the next state, or to
 * nullopt when the trigger changes nothing.
 */
#include "velmarin_can_bridge/node_manager/node_handle.hpp"

#include <chrono>
#include <utility>

namespace velmarin_can_bridge
{

const char * node_state_name(NodeState state)
{
  switch (state) {
    case NodeState::PowerOn: return "PowerOn";
    case NodeState::Ready: return "Ready";
    case NodeState::Working: return "Working";
    case NodeState::Emergency: return "Emergency";
    case NodeState::Error: return "Error";
  }
  // Reached only for a value outside the listed enumerators.
  return "Unknown";
}

std::string to_string(NodeState state)
{
  return node_state_name(state);
}

const char * node_event_name(NodeEvent event)
{
  switch (event) {
    case NodeEvent::StateChanged: return "StateChanged";
    case NodeEvent::HeartbeatTimeout: return "HeartbeatTimeout";
    case NodeEvent::Emcy: return "Emcy";
    case NodeEvent::BusLost: return "BusLost";
    case NodeEvent::Rebooted: return "Rebooted";
    case NodeEvent::StartLost: return "StartLost";
  }
  return "Unknown";
}

const char * program_mode_name(uint8_t program_mode)
{
  switch (program_mode) {
    case kProgramModeBoot: return "BOOT";
    case kProgramModeApp: return "APP";
    default: return "UNKNOWN";
  }
}

int64_t steady_now_ns()
{
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::steady_clock::now().time_since_epoch()).count();
  // A reading of 0 is moved to 1, because the supervision code treats a timestamp of 0 as never
  // set.
  return ns != 0 ? ns : 1;
}

NodeHardwareInfo NodeHandle::hardware_info() const
{
  std::lock_guard<std::mutex> lock(identity_mutex_);
  return hw_info_;
}

std::string NodeHandle::board_name() const
{
  std::lock_guard<std::mutex> lock(identity_mutex_);
  return hw_info_.board_name;
}

bool NodeHandle::is_identified() const
{
  std::lock_guard<std::mutex> lock(identity_mutex_);
  // A node counts as identified once its board name is non-empty.
  return !hw_info_.board_name.empty();
}

void NodeHandle::set_hardware_info(NodeHardwareInfo info)
{
  std::lock_guard<std::mutex> lock(identity_mutex_);
  hw_info_ = std::move(info);
}

void NodeHandle::set_board_name(std::string name)
{
  std::lock_guard<std::mutex> lock(identity_mutex_);
  hw_info_.board_name = std::move(name);
}

// The pointer is returned as stored; the handle does not own the config.
const BoardConfig * NodeHandle::board_config() const
{
  std::lock_guard<std::mutex> lock(identity_mutex_);
  return board_config_;
}

void NodeHandle::set_board_config(const BoardConfig * config)
{
  std::lock_guard<std::mutex> lock(identity_mutex_);
  board_config_ = config;
}

// Info and config are replaced under one lock, so no reader sees one board's info with another
// board's config.
void NodeHandle::set_identity(NodeHardwareInfo info, const BoardConfig * config)
{
  std::lock_guard<std::mutex> lock(identity_mutex_);
  hw_info_ = std::move(info);
  board_config_ = config;
}

std::optional<NodeState> node_state_transition(
  NodeState from, NodeStateTrigger trigger, const NodeStateContext & context)
{
  // Most triggers lead to a fixed state whatever the current one; only LocalHeartbeatTimeout,
  // RecoveryConfirmed, OperationalHeartbeats and EmcyErrorReset depend on it.
  switch (trigger) {
    case NodeStateTrigger::ConfiguredAndStarted:
      return NodeState::Ready;
    case NodeStateTrigger::BootSucceeded:
    case NodeStateTrigger::EmergencyRecover:
    case NodeStateTrigger::ErrorRecoverSucceeded:
      return NodeState::Working;
    case NodeStateTrigger::LocalHeartbeatTimeout:
      // Emergency and Error give nullopt: check_heartbeats leaves a held board alone and handles a
      // node already in Error on its own.
      if (from == NodeState::PowerOn || from == NodeState::Ready || from == NodeState::Working) {
        return NodeState::Error;
      }
      return std::nullopt;
    case NodeStateTrigger::BootFailed:
    case NodeStateTrigger::LelyHeartbeatTimeout:
    case NodeStateTrigger::BusLost:
    case NodeStateTrigger::SevereEmcy:
    case NodeStateTrigger::ErrorRecoverFailed:
      return NodeState::Error;
    case NodeStateTrigger::EmergencyStop:
    case NodeStateTrigger::HeldHeartbeat:
      return NodeState::Emergency;
    case NodeStateTrigger::ErrorRecoverStarted:
      return NodeState::PowerOn;
    case NodeStateTrigger::RecoveryConfirmed:
      // For example, Emergency with estop_recovery_pending set gives Working, while Emergency with
      // it clear gives nullopt.
      if (from == NodeState::Emergency && context.estop_recovery_pending) {
        return NodeState::Working;
      }
      return std::nullopt;
    case NodeStateTrigger::OperationalHeartbeats:
    case NodeStateTrigger::EmcyErrorReset:
      if (from == NodeState::Error) {
        return NodeState::Working;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velmarin_can_bridge
