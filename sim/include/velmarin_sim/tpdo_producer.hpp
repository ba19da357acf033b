// TPDO producer of a simulated slave (CiA 301): TPDO 1..4 from 0x1800/0x1A00.
//
// A TPDO is sent only while the node produces process data (Operational, or held
// in emergency stop after Operational) and only when its COB-ID is valid. By
// transmission type:
//   254/255 (event-driven): once on activation, whenever the packed mapped data
//           differ from what was last sent ("on change"), every event-timer period
//           (sub 5, ms; 0 = off), and on demand through trigger();
//   0       (synchronous, acyclic): at the next SYNC after a change or a trigger;
//   1..240  (synchronous, cyclic): at every n-th SYNC;
//   252/253 (RTR only): on a remote request.
// A remote request is answered for every type unless COB-ID bit 30 forbids RTR.
// The inhibit time (sub 3, 100 us) separates two event-driven sends; a change
// interval can space change-triggered sends further.
//
// Not thread-safe: the owning SlaveNode serialises all access.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "velmarin_sim/frame.hpp"
#include "velmarin_sim/object_dictionary.hpp"
#include "velmarin_sim/pdo_mapping.hpp"

namespace velmarin_can_bridge::sim
{

class TpdoProducer
{
public:
  explicit TpdoProducer(ObjectDictionary & od);

  /// Forgets what was sent and restarts the timers (activation, reset, reconfiguration).
  void restart(TimePoint now);
  void restart(unsigned number, TimePoint now);
  /// Event-driven production due at `now`.
  void poll(TimePoint now, bool active, std::vector<Frame> & out);
  /// When poll() next could send (an event timer, or a change or trigger held
  /// back by the inhibit time or change interval); nothing when only a new
  /// change could make it send.
  std::optional<TimePoint> next_due(bool active) const;
  /// SYNC received.
  void on_sync(TimePoint now, bool active, std::vector<Frame> & out);
  /// A remote frame: answers it when it asks for one of the TPDOs.
  void on_remote_request(const Frame & frame, TimePoint now, bool active,
    std::vector<Frame> & out);
  /// Asks for TPDO `number` (1-based) to be sent at the next opportunity.
  void trigger(unsigned number);
  /// Change detection of event-driven TPDOs (on by default).
  void set_change_detection(bool on) { change_detection_ = on; }
  /// Least time between two sends caused by a change (on top of the inhibit time),
  /// so that a value that moves every step does not flood the bus.
  void set_change_interval(std::chrono::microseconds interval) { change_interval_ = interval; }

private:
  struct State
  {
    std::optional<std::vector<uint8_t>> last_sent;
    TimePoint last_send{};
    TimePoint next_event{};
    bool triggered = false;
    bool pending_sync = false;
    unsigned sync_count = 0;
  };

  struct Config
  {
    bool valid = false;
    bool rtr_allowed = false;
    uint32_t cob_id = 0;
    uint8_t transmission_type = 0;
    std::chrono::microseconds inhibit{0};
    std::chrono::milliseconds event_timer{0};
  };

  Config config(unsigned number) const;
  void send(unsigned number, const Config & config, std::vector<uint8_t> data, TimePoint now,
    std::vector<Frame> & out);

  ObjectDictionary & od_;
  std::array<State, kPdoCount> states_{};
  bool change_detection_ = true;
  std::chrono::microseconds change_interval_{0};
};

}  // namespace velmarin_can_bridge::sim
