// RPDO consumer of a simulated slave (CiA 301): RPDO 1..4 from 0x1400/0x1600.
//
// A frame on the COB-ID of a valid RPDO is consumed only while the node is
// Operational: its bytes are unpacked through the mapping into the dictionary
// (as PDO writes, so the objects' validators and observers run). Asynchronous
// types (254/255) apply at once, synchronous ones (0..240) at the next SYNC.
// A frame shorter than the mapping is not applied; the owner answers it with
// EMCY 0x8210 (PDO not processed due to length error). Every arrival is logged.
// An event timer (sub 5, ms) monitors the deadline: once an RPDO has been received
// while Operational, a gap longer than the timer is reported once (the owner
// sends EMCY 0x8250, RPDO timeout) until the next frame.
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

/// One RPDO frame as the node received it.
struct RpdoRecord
{
  enum class Status : uint8_t
  {
    Applied,         ///< written into the dictionary
    Pending,         ///< synchronous: waits for the next SYNC
    NotOperational,  ///< ignored: the node was not Operational
    LengthError,     ///< shorter than the mapping: ignored
    Refused,         ///< an object refused its value (validator)
  };
  unsigned pdo = 0;  ///< RPDO number, 1-based
  uint32_t cob_id = 0;
  std::vector<uint8_t> data;
  Status status = Status::Applied;
  TimePoint time{};
};

constexpr uint16_t kEmcyPdoLengthError = 0x8210;
constexpr uint16_t kEmcyRpdoTimeout = 0x8250;

class RpdoConsumer
{
public:
  explicit RpdoConsumer(ObjectDictionary & od);

  /// Handles a frame; returns the log record when it was one of the RPDOs.
  std::optional<RpdoRecord> handle(const Frame & frame, bool operational, TimePoint now);
  /// Applies the synchronous RPDOs received before this SYNC; returns their numbers.
  std::vector<unsigned> on_sync(bool operational);
  /// Drops buffered synchronous data and deadlines (reset, leaving Operational).
  void reset();
  /// RPDO numbers whose deadline passed at `now`, each reported once per gap.
  std::vector<unsigned> overdue(TimePoint now);
  /// When overdue() next could report an RPDO; nothing while none is watched.
  std::optional<TimePoint> next_deadline() const;

private:
  RpdoRecord::Status apply(unsigned number, const std::vector<uint8_t> & data);

  ObjectDictionary & od_;
  std::array<std::optional<std::vector<uint8_t>>, kPdoCount> pending_{};
  std::array<std::optional<TimePoint>, kPdoCount> last_received_{};
};

}  // namespace velmarin_can_bridge::sim
