// The emergency sources' state and the robot-level decisions it leads to.
#include "velmarin_can_bridge/node/emergency_sources.hpp"

#include <algorithm>
#include <utility>

namespace velmarin_can_bridge
{
namespace
{

using Source = EmergencySources::Source;
using Phase = EmergencySources::Phase;
using Loss = EmergencySources::Loss;
using Input = EmergencySources::Input;

// The two sources, in the order every loop over kSources visits them.
constexpr Source kSources[] = {Source::Power, Source::SelfClean};

}  // namespace

// Gives the text used in recover's refusals, such as "board lost (heartbeat_timeout)"; Loss::None
// gives an empty string.
const char * EmergencySources::loss_name(Loss loss)
{
  switch (loss) {
    case Loss::UnexpectedBoot: return "unexpected_boot";
    case Loss::StartLost: return "start_lost";
    case Loss::HeartbeatTimeout: return "heartbeat_timeout";
    case Loss::FirmwareUpdate: return "firmware_update";
    case Loss::Removed: return "removed";
    case Loss::StartFailed: return "start_failed";
    case Loss::ProcessDataTimeout: return "process_data_timeout";
    case Loss::DuplicateIdentity: return "duplicate_identity";
    case Loss::None: break;
  }
  return "";
}

// Merges a later decision into this one. The later sequence wins unless it is None: Stop followed
// by None stays Stop, and Stop followed by Release becomes Release. The lists are appended in
// order, and stale is set if either decision is stale.
void EmergencySources::Decision::absorb(Decision later)
{
  if (later.sequence != Sequence::None) {
    sequence = later.sequence;
  }
  reads.insert(reads.end(), later.reads.begin(), later.reads.end());
  configure_again.insert(
    configure_again.end(), later.configure_again.begin(), later.configure_again.end());
  lost.insert(lost.end(), later.lost.begin(), later.lost.end());
  stale = stale || later.stale;
}

const char * EmergencySources::input_name(Input input)
{
  switch (input) {
    case Input::Released: return "released";
    case Input::Pressed: return "pressed";
    case Input::Unreadable: break;
  }
  return "unreadable";
}

// After a software stop only a recover releases. Otherwise the stop is held while a release is
// owed or any source is active. An active source with no loss, not in configuration without a
// reading, and not in a reporting phase (Started or Absent) needs a recover; for example, an
// active Held source does. If every active source will report its own release, the stop releases
// by itself.
EmergencySources::Release EmergencySources::release_of_stop() const
{
  if (software_stop_) {
    return Release::Recover;
  }
  bool held = release_owed_;
  for (const SourceState & state : sources_) {
    if (!state.active) {
      continue;
    }
    held = true;
    const bool being_configured =
      (state.phase == Phase::Configuring || state.phase == Phase::Ready) && !state.has_reading;
    const bool reports = state.phase == Phase::Started || state.phase == Phase::Absent;
    if (state.loss == Loss::None && !being_configured && !reports) {
      return Release::Recover;
    }
  }
  return held ? Release::ByItself : Release::None;
}

bool EmergencySources::counts_released(const SourceState & state) const
{
  // Nothing counts as released without a Released reading. After that, the phase decides whether
  // that reading is still valid.
  if (!state.has_reading || state.reading != Input::Released) {
    return false;
  }
  switch (state.phase) {
    case Phase::Ready:
      // Read during this configuration: it counts for the decision at the
      // configuration's end, which the start or hold then follows. Later,
      // until the board is started or held, the reading is already old.
      return state.configuration_read_counts;
    case Phase::Started:
      // In Started, the reading counts only if it came from process data, or if the start followed
      // a released read, and the board has not gone silent.
      return (state.from_process_data || state.started_on_read) &&
             state.loss != Loss::ProcessDataTimeout;
    case Phase::Held:
      return state.held_read_released;
    case Phase::Absent:
      // No board life known (never configured through the bridge): its
      // process data is all there is.
      return state.from_process_data;
    case Phase::Configuring:
    case Phase::Down:
      break;
  }
  return false;
}

bool EmergencySources::configured_by_recover(const SourceState & state)
{
  // These two losses are the ones a recover asks a configuration for.
  return state.loss == Loss::StartFailed || state.loss == Loss::ProcessDataTimeout;
}

void EmergencySources::settle_released(SourceState & state)
{
  state.active = false;
  state.loss = Loss::None;
}

// Starts a Held board and restarts its silence clock at now_ns. Its released read still counts
// through started_on_read until process data arrives. held_read_released is cleared in every
// phase, so a read found before counts for no later release.
void EmergencySources::start_held(SourceState & state, int64_t now_ns)
{
  if (state.phase == Phase::Held) {
    state.phase = Phase::Started;
    state.from_process_data = false;
    state.started_on_read = true;
    state.due_since_ns = now_ns;
  }
  state.held_read_released = false;
}

void EmergencySources::begin_epoch(SourceState & state, Phase phase)
{
  // A new epoch makes any read asked before it stale in input_read. Reading, online state and
  // report flags are cleared, while active, loss and the failure count are kept.
  ++state.epoch;
  state.phase = phase;
  state.has_reading = false;
  state.from_process_data = false;
  state.last_seen_ns = 0;
  state.online = false;
  state.reported_since_online = false;
  state.read_pending = false;
  state.held_read_released = false;
  state.started_on_read = false;
}

std::array<bool, 2> EmergencySources::active_flags() const
{
  return {sources_[0].active, sources_[1].active};
}

EmergencySources::ReadRequest EmergencySources::ask_read(Source which)
{
  SourceState & state = at(which);
  // One ticket counter serves both sources, so only the newest read asked for a source matches its
  // answer.
  state.read_ticket = ++next_ticket_;
  state.read_pending = true;
  state.held_read_released = false;
  return {which, state.epoch, state.read_ticket};
}

// Runs after every change, in this order. A newly active source yields Stop. While any source is
// active, nothing is released. An owed release happens once every source counts released, with
// reads asked of held boards. With nothing owed, a single Reconcile comes once every source is
// online and has reported released.
EmergencySources::Decision EmergencySources::decide(
  const std::array<bool, 2> & active_before, Decision decision, int64_t now_ns)
{
  const std::array<bool, 2> active = active_flags();
  // For example, active flags going from {false,false} to {true,false} yield Stop and owe a
  // release.
  if ((!active_before[0] && active[0]) || (!active_before[1] && active[1])) {
    reconciled_ = false;
    release_owed_ = true;
    stopped_during_recover_ = true;
    decision.sequence = Sequence::Stop;
  }
  if (active[0] || active[1]) {
    // A held board's reading counts only for the release decided at its
    // answer (or for the recover that asked it): a later release reads it
    // again. A press overtakes the release a read in flight was asked for,
    // so its answer counts for nothing either.
    if (!recovering_) {
      for (SourceState & state : sources_) {
        state.held_read_released = false;
        if (state.phase == Phase::Held) {
          state.read_pending = false;
        }
      }
    }
    return decision;
  }
  if (release_owed_) {
    // During a software stop or a recover, recover() decides the release instead.
    if (software_stop_ || recovering_) {
      return decision;   // the recover releases
    }
    bool all_released = true;
    for (const Source which : kSources) {
      SourceState & state = at(which);
      if (counts_released(state)) {
        continue;
      }
      all_released = false;
      // A held board sends nothing: its release rests on a read asked now.
      if (state.phase == Phase::Held && !state.read_pending) {
        decision.reads.push_back(ask_read(which));
      }
    }
    if (all_released) {
      release_owed_ = false;
      reconciled_ = true;
      decision.sequence = Sequence::Release;
      // The release starts every board held since it joined.
      for (SourceState & state : sources_) {
        start_held(state, now_ns);
      }
    }
    return decision;
  }
  // onboarded() clears reconciled_ and every report flag, so each onboarding allows one more
  // Reconcile, and only after fresh reports from both sources.
  const bool reconcile = !reconciled_ && !software_stop_ &&
    std::all_of(sources_.begin(), sources_.end(), [this](const SourceState & state) {
      return (state.online || state.phase == Phase::Absent) && state.reported_since_online &&
             counts_released(state);
    });
  if (reconcile) {
    reconciled_ = true;
    decision.sequence = Sequence::Reconcile;
  }
  return decision;
}

// Starts a new epoch in Configuring with the loss cleared and the active flag kept, and asks a
// read at once.
EmergencySources::Decision EmergencySources::joined(Source which, int64_t now_ns)
{
  const std::array<bool, 2> before = active_flags();
  SourceState & state = at(which);
  begin_epoch(state, Phase::Configuring);
  state.loss = Loss::None;   // back; still active until it reads released
  Decision decision;
  decision.reads.push_back(ask_read(which));
  return decide(before, std::move(decision), now_ns);
}

EmergencySources::Decision EmergencySources::ready_to_start(Source which, int64_t now_ns)
{
  SourceState & state = at(which);
  if (state.phase != Phase::Configuring) {
    return {};
  }
  const std::array<bool, 2> before = active_flags();
  state.phase = Phase::Ready;
  // configuration_read_counts is true only for this one decide. A Released read taken during the
  // configuration can settle the source and release now, but it no longer counts afterward.
  state.configuration_read_counts = true;
  if (counts_released(state)) {
    settle_released(state);
  }
  Decision decision = decide(before, {}, now_ns);
  state.configuration_read_counts = false;
  return decision;
}

// Acts only on a Ready source: a held start goes to Held, and any other start goes to Started. The
// failure count and failed step are reset, and due_since starts the silence clock.
EmergencySources::Decision EmergencySources::started(Source which, bool held, int64_t now_ns)
{
  SourceState & state = at(which);
  if (state.phase != Phase::Ready) {
    return {};
  }
  const std::array<bool, 2> before = active_flags();
  state.phase = held ? Phase::Held : Phase::Started;
  state.due_since_ns = now_ns;
  state.held_read_released = false;
  state.failed_starts = 0;
  state.failed_step.clear();
  return decide(before, {}, now_ns);
}

EmergencySources::Decision EmergencySources::onboarded(Source which)
{
  SourceState & state = at(which);
  // Only a board in Ready, Started or Held is marked online.
  if (state.phase == Phase::Ready || state.phase == Phase::Started ||
    state.phase == Phase::Held)
  {
    state.online = true;
  }
  reconciled_ = false;
  for (SourceState & each : sources_) {
    each.reported_since_online = false;
  }
  return {};
}

// Starts a new Down epoch and marks the source active with its cause. Each StartFailed raises
// failed_starts, and recover() changes its refusal text once that count reaches 2. The loss is
// always listed in the decision.
EmergencySources::Decision EmergencySources::broken(
  Source which, Loss cause, int64_t now_ns, const std::string & failed_step)
{
  const std::array<bool, 2> before = active_flags();
  SourceState & state = at(which);
  begin_epoch(state, Phase::Down);
  state.loss = cause;
  state.active = true;
  if (cause == Loss::StartFailed) {
    ++state.failed_starts;
    state.failed_step = failed_step;
  }
  Decision decision;
  decision.lost.push_back({which, cause});
  return decide(before, std::move(decision), now_ns);
}

// Asks for a new configuration when the source was down by heartbeat timeout, or had gone silent
// in any phase. No decision about release or stop is made here.
EmergencySources::Decision EmergencySources::returned(Source which)
{
  SourceState & state = at(which);
  Decision decision;
  const bool silent = state.loss == Loss::ProcessDataTimeout;
  if ((state.phase == Phase::Down && state.loss == Loss::HeartbeatTimeout) || silent) {
    decision.configure_again.push_back(which);
  }
  join_anew_when_configured(state);
  return decision;
}

EmergencySources::Decision EmergencySources::process_data(
  Source which, bool pressed, int64_t now_ns)
{
  SourceState & state = at(which);
  // Released data counts only from a board running in this epoch, while pressed data is taken in
  // every phase. A Ready board moves to Started with its first process data.
  const bool running = state.phase == Phase::Ready || state.phase == Phase::Started ||
    state.phase == Phase::Absent;
  if (!pressed && !running) {
    return {};   // a board not started in this epoch releases nothing
  }
  const std::array<bool, 2> before = active_flags();
  if (state.phase == Phase::Ready) {
    state.phase = Phase::Started;
  }
  state.has_reading = true;
  state.reading = pressed ? Input::Pressed : Input::Released;
  state.from_process_data = true;
  state.started_on_read = false;
  state.last_seen_ns = now_ns;
  if (state.online || state.phase == Phase::Absent) {
    state.reported_since_online = true;
  }
  if (pressed) {
    // A press clears the silence loss only for a Started board; a release clears any loss through
    // settle_released.
    if (state.loss == Loss::ProcessDataTimeout && state.phase == Phase::Started) {
      state.loss = Loss::None;
    }
    state.active = true;
  } else {
    settle_released(state);
  }
  return decide(before, {}, now_ns);
}

EmergencySources::Decision EmergencySources::input_read(
  const ReadRequest & request, Input input, const std::string & reason, int64_t now_ns)
{
  SourceState & state = at(request.source);
  Decision decision;
  // An answer is stale when a new epoch began, a newer read was asked, or decide() cancelled the
  // read because a press overtook it. A stale answer changes nothing and runs no decide.
  if (request.epoch != state.epoch || request.ticket != state.read_ticket ||
    !state.read_pending)
  {
    decision.stale = true;
    return decision;
  }
  const std::array<bool, 2> before = active_flags();
  state.read_pending = false;
  // A Released answer for a board already sending process data only updates last_seen_ns.
  if (input == Input::Released && state.phase == Phase::Started && state.from_process_data) {
    // Its process data came meanwhile, and says more than this answer.
    state.last_seen_ns = std::max(state.last_seen_ns, now_ns);
    return decide(before, std::move(decision), now_ns);
  }
  state.has_reading = true;
  state.reading = input;
  state.from_process_data = false;
  if (input == Input::Unreadable) {
    state.unreadable_reason = reason;
    state.active = true;   // what cannot be read counts as pressed
  } else {
    state.last_seen_ns = now_ns;
    if (input == Input::Pressed) {
      state.active = true;
    } else if (state.phase == Phase::Held) {
      state.held_read_released = true;
      settle_released(state);
    } else if (state.phase == Phase::Started && state.started_on_read &&
      state.loss != Loss::ProcessDataTimeout)
    {
      // Lost by its silence, it is back only by its own process data.
      settle_released(state);
    }
  }
  return decide(before, std::move(decision), now_ns);
}

// Checks each Started source for silence. The clock runs from the later of its last process data
// and due_since. A board that is not Started, or any board while the robot is stopped, has
// due_since moved to now, so its wait starts again. For example, with a 500 ms timeout, last data
// at 1.0 s, due_since at 0.8 s and now at 1.6 s, the 600 ms gap marks it lost. A silent source is
// skipped afterward, so each silence is reported once.
EmergencySources::Decision EmergencySources::tick(
  int64_t now_ns, int64_t timeout_ns, bool robot_stopped)
{
  const std::array<bool, 2> before = active_flags();
  Decision decision;
  for (const Source which : kSources) {
    SourceState & state = at(which);
    if (state.phase != Phase::Started || robot_stopped) {
      state.due_since_ns = now_ns;
      continue;
    }
    if (state.loss == Loss::ProcessDataTimeout) {
      continue;
    }
    const int64_t since = std::max(state.last_seen_ns, state.due_since_ns);
    if (now_ns - since > timeout_ns) {
      state.loss = Loss::ProcessDataTimeout;
      state.active = true;
      decision.lost.push_back({which, Loss::ProcessDataTimeout});
    }
  }
  return decide(before, std::move(decision), now_ns);
}

// Makes no decision here; only recover() clears software_stop_.
void EmergencySources::software_stopped()
{
  software_stop_ = true;
  reconciled_ = false;
  stopped_during_recover_ = true;
}

std::vector<EmergencySources::ReadRequest> EmergencySources::recover_reads()
{
  // Only the first call of a recover clears stopped_during_recover_, so a stop that comes after it
  // makes recover() report kOvertaken.
  if (!recovering_) {
    stopped_during_recover_ = false;   // the stops from here on overtake it
  }
  recovering_ = true;
  std::vector<ReadRequest> reads;
  for (const Source which : kSources) {
    const SourceState & state = at(which);
    // Lost by its silence, only its own process data releases it: no read.
    const bool silent_start = state.phase == Phase::Started && !state.from_process_data &&
      state.loss != Loss::ProcessDataTimeout;
    // Reads are asked only of Held boards and of Started boards whose reading did not come from
    // process data.
    if (state.phase == Phase::Held || silent_start) {
      reads.push_back(ask_read(which));
    }
  }
  return reads;
}

// True when a Held board is inactive and has no released read yet.
bool EmergencySources::recover_needs_reads() const
{
  return std::any_of(sources_.begin(), sources_.end(), [](const SourceState & state) {
      return state.phase == Phase::Held && !state.active && !state.held_read_released;
    });
}

void EmergencySources::join_anew_when_configured(SourceState & state)
{
  if (state.loss == Loss::ProcessDataTimeout && state.phase == Phase::Started) {
    // Configured again, it joins anew: what it sends before that
    // configuration has come through releases nothing.
    begin_epoch(state, Phase::Down);
  }
}

// Lists the sources whose loss a recover configures again. A silent Started source among them is
// moved to a new Down epoch, so what it sends before its configuration releases nothing.
std::vector<EmergencySources::Source> EmergencySources::recover_configurations()
{
  std::vector<Source> asked;
  for (const Source which : kSources) {
    SourceState & state = at(which);
    if (configured_by_recover(state)) {
      asked.push_back(which);
      join_anew_when_configured(state);
    }
  }
  return asked;
}

// Ends the recover. It returns an empty string on success, kOvertaken when a stop came during the
// recover and no source is active, and otherwise a refusal. A refusal joins one reason per
// blocking board with "; " in kSources order, for example "arm: input pressed; base: board lost
// (removed)".
std::string EmergencySources::recover(
  int64_t now_ns, int64_t timeout_ns, const std::array<std::string, 2> & boards)
{
  recovering_ = false;
  const std::array<bool, 2> active = active_flags();
  if (stopped_during_recover_ && !active[0] && !active[1]) {
    // Decided here, before anything changes: the stop stands, and what the
    // reads found counts for no later release. An active source is named
    // below instead.
    for (SourceState & state : sources_) {
      state.held_read_released = false;
    }
    return kOvertaken;
  }
  std::string refusal;
  bool all_released = true;
  for (const Source which : kSources) {
    const SourceState & state = at(which);
    if (!state.active && counts_released(state)) {
      continue;
    }
    all_released = false;
    // A held board read released blocks nothing itself: it is read again
    // with the next recover.
    if (!state.active && state.phase == Phase::Held && state.has_reading &&
      state.reading == Input::Released)
    {
      continue;
    }
    std::string reason;
    // With fewer than two failed starts, the recover has just asked for the board's configuration.
    // From two failures on, the text names the failed step when one is known.
    if (configured_by_recover(state)) {
      // The recover has asked for its configuration; once a configuration
      // failed again, asking once more will not bring it back.
      reason = state.failed_starts < 2 ? "being configured again; recover again once it is back" :
        "its configuration failed again" +
        (state.failed_step.empty() ? std::string() : " at " + state.failed_step);
    } else if (state.loss != Loss::None) {
      reason = std::string("board lost (") + loss_name(state.loss) + ")";
    } else if (!state.has_reading) {
      reason = state.phase == Phase::Configuring || state.phase == Phase::Ready ?
        "being configured" : "no reading of its input yet";
    } else if (state.reading == Input::Unreadable) {
      reason = "input unreadable (" + state.unreadable_reason + ")";
    } else if (state.reading == Input::Pressed) {
      // Only a press that came from process data is called silent. For example, a timeout_ns of
      // 500000000 gives "silent for more than 500 ms".
      reason = now_ns - state.last_seen_ns > timeout_ns && state.from_process_data ?
        "input pressed, and silent for more than " + std::to_string(timeout_ns / 1000000) +
        " ms" : "input pressed";
    } else if (state.phase == Phase::Started) {
      reason = "read released, waiting for its process data";
    } else {
      reason = "being configured";
    }
    refusal += (refusal.empty() ? "" : "; ") + boards[index(which)] + ": " + reason;
  }
  if (!all_released) {
    // What the reads of a refused recover found counts for no later release.
    for (SourceState & state : sources_) {
      state.held_read_released = false;
    }
    return refusal.empty() ? "an input to be read again" : refusal;
  }
  // On success the software stop and the owed release are cleared, the state counts as reconciled,
  // and every held board is started.
  software_stop_ = false;
  reconciled_ = true;
  release_owed_ = false;
  for (SourceState & state : sources_) {
    start_held(state, now_ns);
  }
  return {};
}

// True when any source has never been seen in its epoch (last_seen_ns of 0, as after every
// begin_epoch), or is active and silent for longer than the timeout.
bool EmergencySources::offline(int64_t now_ns, int64_t timeout_ns) const
{
  return std::any_of(sources_.begin(), sources_.end(), [&](const SourceState & state) {
      if (state.last_seen_ns == 0) {
        return true;
      }
      return state.active && now_ns - state.last_seen_ns > timeout_ns;
    });
}

}  // namespace velmarin_can_bridge
