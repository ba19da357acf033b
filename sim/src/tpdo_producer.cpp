/*
 * Decides when each transmit PDO is sent and packs its frame from the dictionary's current
 * mapping. Configuration is read afresh from the communication parameter on every call, while
 * per-PDO State remembers what was last sent, when, the event-timer deadline, and trigger and SYNC
 * bookkeeping. Event-driven types 254 and 255 go out from poll on change, timer or trigger, and
 * next_due schedules them. Types 0 and 1 to 240 go out from on_sync, with poll only marking type 0
 * as pending. Matching remote frames are served by on_remote_request, and every send goes through
 * send, which updates State.
 */
#include "velmarin_sim/tpdo_producer.hpp"

#include <algorithm>

namespace velmarin_can_bridge::sim
{

namespace
{
constexpr uint8_t kSyncAcyclic = 0;
constexpr uint8_t kSyncCyclicMax = 240;
constexpr uint8_t kEventDrivenFirst = 254;
}  // namespace

TpdoProducer::TpdoProducer(ObjectDictionary & od)
: od_(od)
{
}

TpdoProducer::Config TpdoProducer::config(unsigned number) const
{
  Config config;
  const uint16_t comm = pdo_comm_index(PdoDirection::Transmit, number);
  // Without sub 1 a default Config is returned. Otherwise flag bits in the COB-ID give validity
  // and RTR permission, and its low 11 bits give the identifier.
  if (!od_.contains(comm, 1)) {
    return config;
  }
  const auto cob_id = static_cast<uint32_t>(od_.get_uint(comm, 1));
  config.valid = (cob_id & kPdoNotValid) == 0;
  config.rtr_allowed = (cob_id & kPdoNoRtr) == 0;
  config.cob_id = cob_id & 0x7FF;
  // A missing transmission type counts as 255.
  config.transmission_type = od_.contains(comm, 2) ?
    static_cast<uint8_t>(od_.get_uint(comm, 2)) : 255;
  if (od_.contains(comm, 3)) {
    // Inhibit time is in units of 100 µs, so 50 gives 5 ms.
    config.inhibit = std::chrono::microseconds(100 * od_.get_uint(comm, 3));
  }
  if (od_.contains(comm, 5)) {
    config.event_timer = std::chrono::milliseconds(od_.get_uint(comm, 5));
  }
  return config;
}

void TpdoProducer::restart(TimePoint now)
{
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    restart(n, now);
  }
}

void TpdoProducer::restart(unsigned number, TimePoint now)
{
  State & state = states_[number - 1];
  state = State{};
  // Arms the event timer from now; with an event timer of 0, next_event equals now, but poll
  // ignores it.
  state.next_event = now + config(number).event_timer;
}

void TpdoProducer::send(unsigned number, const Config & config, std::vector<uint8_t> data,
  TimePoint now, std::vector<Frame> & out)
{
  State & state = states_[number - 1];
  out.push_back(Frame(config.cob_id, data));
  // The sent data becomes the base for change detection, and any send clears trigger and pending
  // SYNC, whatever caused it.
  state.last_sent = std::move(data);
  state.last_send = now;
  state.triggered = false;
  state.pending_sync = false;
  // The timer restarts after every send, so a change-driven send postpones the next timer send.
  if (config.event_timer.count() > 0) {
    state.next_event = now + config.event_timer;
  }
}

void TpdoProducer::poll(TimePoint now, bool active, std::vector<Frame> & out)
{
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    State & state = states_[n - 1];
    const Config config = this->config(n);
    // Clearing last_sent makes the first poll after the PDO is active and valid again treat its
    // data as changed.
    if (!active || !config.valid) {
      state.last_sent.reset();
      state.triggered = false;
      continue;
    }
    auto data = pack_pdo(od_, read_mapping(od_, pdo_map_index(PdoDirection::Transmit, n)));
    // With change detection off, only the first send after a reset counts as a change.
    const bool changed = !state.last_sent || (change_detection_ && *state.last_sent != data);
    // Types below 254 are never sent here; only type 0 is flagged for the next SYNC.
    if (config.transmission_type < kEventDrivenFirst) {
      if (config.transmission_type == kSyncAcyclic && (changed || state.triggered)) {
        state.pending_sync = true;
      }
      continue;
    }
    // Inhibit blocks every cause, timer and trigger too, but never the first send. Example: sent
    // at 100 ms with inhibit 5 ms, nothing goes out before 105 ms.
    const bool inhibited = state.last_sent && now < state.last_send + config.inhibit;
    if (inhibited) {
      continue;
    }
    const bool timer_due = config.event_timer.count() > 0 && now >= state.next_event;
    // Changes are also rate-limited by change_interval_ after the last send.
    const bool change_due = changed &&
      (!state.last_sent || now >= state.last_send + change_interval_);
    if (change_due || timer_due || state.triggered) {
      send(n, config, std::move(data), now, out);
    }
  }
}

std::optional<TimePoint> TpdoProducer::next_due(bool active) const
{
  if (!active) {
    return std::nullopt;
  }
  std::optional<TimePoint> next;
  const auto consider = [&next](TimePoint due) {next = next ? std::min(*next, due) : due;};
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    const State & state = states_[n - 1];
    const Config config = this->config(n);
    if (!config.valid || config.transmission_type < kEventDrivenFirst) {
      continue;
    }
    if (!state.last_sent) {
      // The zero time point is earlier than any real time, so it reads as already due.
      consider(TimePoint{});  // first send pending: at once
      continue;
    }
    // Mirrors poll: timer and trigger wait for the inhibit time, and changes also wait for
    // change_interval_.
    const TimePoint free = state.last_send + config.inhibit;
    if (config.event_timer.count() > 0) {
      consider(std::max(state.next_event, free));
    }
    if (state.triggered) {
      consider(free);
    }
    if (change_detection_ &&
      *state.last_sent != pack_pdo(od_, read_mapping(od_, pdo_map_index(PdoDirection::Transmit, n))))
    {
      consider(std::max(free, state.last_send + change_interval_));
    }
  }
  return next;
}

void TpdoProducer::on_sync(TimePoint now, bool active, std::vector<Frame> & out)
{
  if (!active) {
    return;
  }
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    State & state = states_[n - 1];
    const Config config = this->config(n);
    if (!config.valid) {
      continue;
    }
    const uint8_t type = config.transmission_type;
    bool due = false;
    if (type == kSyncAcyclic) {
      due = state.pending_sync || state.triggered;
    } else if (type <= kSyncCyclicMax) {
      // Cyclic type N sends on every Nth SYNC: with 3 the count goes 1, 2, 3, and the third SYNC
      // sends and resets it. Types above 240 are never sent here.
      due = ++state.sync_count >= type;
    }
    if (due) {
      state.sync_count = 0;
      send(n, config, pack_pdo(od_, read_mapping(od_, pdo_map_index(PdoDirection::Transmit, n))),
        now, out);
    }
  }
}

void TpdoProducer::on_remote_request(const Frame & frame, TimePoint now, bool active,
  std::vector<Frame> & out)
{
  if (!active || !frame.rtr) {
    return;
  }
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    const Config config = this->config(n);
    // Ignores transmission type, inhibit time and trigger; every valid PDO with RTR allowed and
    // the same identifier sends.
    if (config.valid && config.rtr_allowed && config.cob_id == frame.id) {
      send(n, config, pack_pdo(od_, read_mapping(od_, pdo_map_index(PdoDirection::Transmit, n))),
        now, out);
    }
  }
}

void TpdoProducer::trigger(unsigned number)
{
  // Numbers outside 1 to kPdoCount are ignored.
  if (number >= 1 && number <= kPdoCount) {
    states_[number - 1].triggered = true;
  }
}

}  // namespace velmarin_can_bridge::sim
