// NMT slave state machine of a simulated board (CiA 301), with the robot's own
// emergency commands.
//
// Commands (COB-ID 0x000, exactly 2 bytes: command, node id or 0 for all nodes):
//   0x01 start (Operational), 0x02 stop (Stopped), 0x80 enter Pre-operational,
//   0x81 reset node, 0x82 reset communication — the resets are carried out by the
//   owner, which answers them with a boot-up message and ends in Pre-operational;
//   0x10 emergency stop: the node holds in EmergencyStop (heartbeat state 0x06);
//   0x11 emergency recover: the node returns to the state it held before 0x10.
// While held, start/stop/pre-operational commands only change the state the node
// returns to on 0x11; the resets end the hold. 0x11 outside the hold is ignored.
//
// Not thread-safe: the owning SlaveNode serialises all access.
#pragma once

#include <cstdint>
#include <optional>

#include "velmarin_sim/frame.hpp"

namespace velmarin_can_bridge::sim
{

/// NMT states as the heartbeat byte reports them.
enum class NmtState : uint8_t
{
  Initialising = 0x00,
  Stopped = 0x04,
  Operational = 0x05,
  EmergencyStop = 0x06,
  PreOperational = 0x7F,
};

/// NMT command specifiers.
namespace nmt_command
{
constexpr uint8_t kStart = 0x01;
constexpr uint8_t kStop = 0x02;
constexpr uint8_t kEmergencyStop = 0x10;
constexpr uint8_t kEmergencyRecover = 0x11;
constexpr uint8_t kEnterPreOperational = 0x80;
constexpr uint8_t kResetNode = 0x81;
constexpr uint8_t kResetCommunication = 0x82;
}  // namespace nmt_command

class NmtSlave
{
public:
  /// What the owner must do after a command.
  enum class Action : uint8_t
  {
    None,                ///< not for this node, or no effect
    StateChanged,        ///< the state changed
    ResetNode,           ///< reset application and communication, then boot up
    ResetCommunication,  ///< reset communication objects, then boot up
  };

  explicit NmtSlave(uint8_t node_id) : node_id_(node_id) {}

  /// Interprets an NMT frame; frames that are not NMT commands are ignored.
  Action handle_command(const Frame & frame);
  /// Boot-up completed: Initialising -> Pre-operational.
  void booted();
  /// Back to Initialising (power-on or reset in progress).
  void initialise();
  /// Holds the node as NMT 0x10 does; false when it already was held.
  bool hold();

  NmtState state() const { return state_; }
  /// The state the node resumes on 0x11 (meaningful while held).
  NmtState resume_state() const { return resume_state_; }
  bool held() const { return state_ == NmtState::EmergencyStop; }
  /// Operational, or held while it was Operational: process data keeps flowing out.
  bool producing_process_data() const;
  uint8_t node_id() const { return node_id_; }

private:
  Action move_to(NmtState next);

  uint8_t node_id_;
  NmtState state_ = NmtState::Initialising;
  NmtState resume_state_ = NmtState::PreOperational;
};

}  // namespace velmarin_can_bridge::sim
