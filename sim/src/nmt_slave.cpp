/*
 * Applies NMT commands addressed to this node, or broadcast with target 0, and tells the caller
 * what to do next. While held in emergency stop, resume_state_ remembers the state to return to,
 * so start, stop and pre-operational commands received during the hold only change where recovery
 * leads. Reset commands are handed back as actions rather than performed here, and all commands
 * are ignored while initialising until booted() is called.
 */
#include "velmarin_sim/nmt_slave.hpp"

namespace velmarin_can_bridge::sim
{

NmtSlave::Action NmtSlave::handle_command(const Frame & frame)
{
  if (frame.id != cob::kNmt || frame.rtr || frame.len != 2) {
    return Action::None;
  }
  const uint8_t target = frame.data[1];
  if (target != 0 && target != node_id_) {
    return Action::None;
  }
  if (state_ == NmtState::Initialising) {
    return Action::None;
  }
  switch (frame.data[0]) {
    case nmt_command::kStart:
      return move_to(NmtState::Operational);
    case nmt_command::kStop:
      return move_to(NmtState::Stopped);
    case nmt_command::kEnterPreOperational:
      return move_to(NmtState::PreOperational);
    case nmt_command::kResetNode:
      return Action::ResetNode;
    case nmt_command::kResetCommunication:
      return Action::ResetCommunication;
    case nmt_command::kEmergencyStop:
      // hold() refuses when the node is already held or initialising, so a repeated emergency stop
      // reports no change.
      return hold() ? Action::StateChanged : Action::None;
    case nmt_command::kEmergencyRecover:
      if (state_ != NmtState::EmergencyStop) {
        return Action::None;
      }
      // Recovery returns to the last state requested during the hold, which may differ from the
      // state the hold was entered from.
      state_ = resume_state_;
      return Action::StateChanged;
    default:
      return Action::None;
  }
}

NmtSlave::Action NmtSlave::move_to(NmtState next)
{
  if (state_ == NmtState::EmergencyStop) {
    resume_state_ = next;
    return Action::None;
  }
  if (state_ == next) {
    return Action::None;
  }
  state_ = next;
  return Action::StateChanged;
}

bool NmtSlave::hold()
{
  if (state_ == NmtState::EmergencyStop || state_ == NmtState::Initialising) {
    return false;
  }
  resume_state_ = state_;
  state_ = NmtState::EmergencyStop;
  return true;
}

void NmtSlave::booted()
{
  state_ = NmtState::PreOperational;
  resume_state_ = NmtState::PreOperational;
}

void NmtSlave::initialise()
{
  state_ = NmtState::Initialising;
  resume_state_ = NmtState::PreOperational;
}

bool NmtSlave::producing_process_data() const
{
  // Process data still counts as produced during a hold entered from Operational, or redirected to
  // it by a start command.
  return state_ == NmtState::Operational ||
         (state_ == NmtState::EmergencyStop && resume_state_ == NmtState::Operational);
}

}  // namespace velmarin_can_bridge::sim
