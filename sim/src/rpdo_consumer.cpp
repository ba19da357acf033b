/*
 * Matches received frames to a valid receive PDO by 11-bit identifier and writes the unpacked
 * values as PDO-origin writes, so access rights and validators apply to them. PDOs with a
 * synchronous transmission type keep their payload in pending_ until on_sync, while the other
 * types apply at once. last_received_ records when each PDO last accepted a frame, for the event
 * timer at sub-index 5 that overdue reports and next_deadline schedules; reset clears both.
 */
#include "velmarin_sim/rpdo_consumer.hpp"

#include <algorithm>

#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{

RpdoConsumer::RpdoConsumer(ObjectDictionary & od)
: od_(od)
{
}

std::optional<RpdoRecord> RpdoConsumer::handle(const Frame & frame, bool operational,
  TimePoint now)
{
  if (frame.rtr) {
    return std::nullopt;
  }
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    const uint16_t comm = pdo_comm_index(PdoDirection::Receive, n);
    if (!od_.contains(comm, 1)) {
      continue;
    }
    const auto cob_id = static_cast<uint32_t>(od_.get_uint(comm, 1));
    // The first valid PDO with this identifier takes the frame, so later PDOs with the same
    // identifier never see it.
    if ((cob_id & kPdoNotValid) != 0 || (cob_id & 0x7FF) != frame.id) {
      continue;
    }
    RpdoRecord record{n, frame.id, frame.payload(), RpdoRecord::Status::Applied, now};
    const auto mapping = read_mapping(od_, pdo_map_index(PdoDirection::Receive, n));
    if (!operational) {
      record.status = RpdoRecord::Status::NotOperational;
    } else if (frame.len * 8U < mapping_bits(mapping)) {
      record.status = RpdoRecord::Status::LengthError;
    } else {
      // Only frames accepted while operational and long enough restart the event timer.
      last_received_[n - 1] = now;
      const uint8_t type = od_.contains(comm, 2) ?
        static_cast<uint8_t>(od_.get_uint(comm, 2)) : 255;
      // Types 0 to 240 wait for sync, and a newer frame before the sync replaces the pending one;
      // a PDO without sub-index 2 counts as type 255 and applies at once.
      if (type <= 240) {
        pending_[n - 1] = record.data;
        record.status = RpdoRecord::Status::Pending;
      } else {
        record.status = apply(n, record.data);
      }
    }
    return record;
  }
  return std::nullopt;
}

std::vector<unsigned> RpdoConsumer::on_sync(bool operational)
{
  std::vector<unsigned> applied;
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    auto & pending = pending_[n - 1];
    if (pending && operational && apply(n, *pending) == RpdoRecord::Status::Applied) {
      applied.push_back(n);
    }
    // Pending data is dropped at every sync, even when the node is not operational or the write is
    // refused.
    pending.reset();
  }
  return applied;
}

void RpdoConsumer::reset()
{
  for (auto & pending : pending_) {
    pending.reset();
  }
  for (auto & last : last_received_) {
    last.reset();
  }
}

std::vector<unsigned> RpdoConsumer::overdue(TimePoint now)
{
  std::vector<unsigned> late;
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    auto & last = last_received_[n - 1];
    const uint16_t comm = pdo_comm_index(PdoDirection::Receive, n);
    if (!last || !od_.contains(comm, 5)) {
      continue;
    }
    const std::chrono::milliseconds deadline(od_.get_uint(comm, 5));
    if (deadline.count() > 0 && now - *last > deadline) {
      // Clearing the time reports each timeout once, until the next accepted frame sets it again.
      last.reset();
      late.push_back(n);
    }
  }
  return late;
}

std::optional<TimePoint> RpdoConsumer::next_deadline() const
{
  std::optional<TimePoint> next;
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    const auto & last = last_received_[n - 1];
    const uint16_t comm = pdo_comm_index(PdoDirection::Receive, n);
    if (!last || !od_.contains(comm, 5)) {
      continue;
    }
    const std::chrono::milliseconds deadline(od_.get_uint(comm, 5));
    if (deadline.count() > 0) {
      // One nanosecond past the deadline, so that calling overdue at this time passes its strict
      // comparison.
      const TimePoint due = *last + deadline + std::chrono::nanoseconds(1);
      next = next ? std::min(*next, due) : due;
    }
  }
  return next;
}

RpdoRecord::Status RpdoConsumer::apply(unsigned number, const std::vector<uint8_t> & data)
{
  const auto mapping = read_mapping(od_, pdo_map_index(PdoDirection::Receive, number));
  auto status = RpdoRecord::Status::Applied;
  for (const auto & [object, value] : unpack_pdo(od_, mapping, data)) {
    // Every value is still tried after a refusal, so a partly refused PDO may change some objects
    // anyway.
    if (od_.write(object.index, object.sub_index, value, Origin::Pdo) != sdo_abort::kNone) {
      status = RpdoRecord::Status::Refused;
    }
  }
  return status;
}

}  // namespace velmarin_can_bridge::sim
