// The two physical emergency sources (the power board's input and the
// self-clean board's emergency flag) and the robot's stop that they and the
// software stop decide.
//
// Plain data and transitions: no lock, no bus and no clock of its own. The
// bridge node hands it each event under its emergency mutex, with the time,
// and carries out the decision it returns (a stop, a release, a
// reconciliation, inputs to read by SDO, boards to configure again) in the
// order it got them. tests/node/emergency_sources_table_test.cpp holds its
// rules as one table: a new case is a row there.
//
// Each source's board lives in epochs. Every break in its life (a boot-up, a
// lost start, a heartbeat time-out, a firmware download, its removal, a
// failed start or configuration) makes the source lost and begins a new
// epoch, as does every configuration of the board. A reading counts only in
// the epoch it was taken in: the answer to an SDO read asked before the
// latest break is stale and changes nothing.
//
// A pressed reading counts at once, whatever its origin; so does an
// unreadable input, which counts as pressed. A released reading counts only
// while the board is configured in the current epoch:
// - at the end of its configuration: its reading taken during it, for the
//   decision taken there (the start or hold follows it);
// - started: its own process data; an SDO answer does not release, as it
//   may have been sampled before a press that the next process data shows;
// - held since it joined (it sends nothing): an SDO read asked for the
//   release at hand. Every release, automatic or by the recover, reads such
//   a board again first; started by that release, its reading stands until
//   its first process data. A press, or a refused recover, ends the release
//   at hand: the reading (or the read still in flight) counts for no later
//   one.
//
// A started board lost by its silence is back by its own process data; no
// SDO answer releases it, and the recover does not read it. While it beats on
// it is configured again, as one whose heartbeat came back is: from then on,
// only the reading of that configuration releases it. The recover asks for
// that configuration, and for that of a board whose start failed, and says
// so; once a board's configuration has failed again, it names the step that
// failed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmarin_can_bridge
{

class EmergencySources
{
public:
  enum class Source : std::size_t { Power = 0, SelfClean = 1 };

  /// An emergency input as a reading shows it.
  enum class Input { Released, Pressed, Unreadable };

  /// Where a source's board stands in its current epoch.
  enum class Phase
  {
    Absent,       ///< no board life known: never configured through the bridge
    Configuring,  ///< identified, being configured; its input is read before its start
    Ready,        ///< configured; its start (or hold) is next
    Started,      ///< started: its process data is due
    Held,         ///< held by the robot's stop since it joined: it sends nothing
    Down,         ///< a break; configured or heard again, it joins anew
  };

  /// Why a source is lost, as the log and the recover's refusal name it.
  enum class Loss
  {
    None,
    UnexpectedBoot,      ///< "unexpected_boot"
    StartLost,           ///< "start_lost"
    HeartbeatTimeout,    ///< "heartbeat_timeout"
    FirmwareUpdate,      ///< "firmware_update"
    Removed,             ///< "removed"
    StartFailed,         ///< "start_failed"
    ProcessDataTimeout,  ///< "process_data_timeout": started and silent; no break
    /// "duplicate_identity": another node has its board's identity; until one
    /// of the two is gone, nothing the board says counts
    DuplicateIdentity,
  };

  enum class Sequence { None, Stop, Release, Reconcile };

  /// What ends the robot's stop that the sources and the software stop hold.
  enum class Release
  {
    None,      ///< they hold no stop
    /// Each source that holds it releases it by a released reading of its
    /// own: a lost board once it is back and read, a started board's process
    /// data, a board being configured by its read.
    ByItself,
    /// Only the robot's recover: the software stop, or a board held pressed
    /// or unreadable (it sends nothing; the recover reads it).
    Recover,
  };

  /// An input to read by SDO; its answer goes to input_read with the request.
  struct ReadRequest
  {
    Source source = Source::Power;
    uint64_t epoch = 0;
    uint64_t ticket = 0;
  };

  /// What the bridge carries out after an event.
  struct Decision
  {
    Sequence sequence = Sequence::None;
    std::vector<ReadRequest> reads;
    /// Sources whose boards are to be configured again.
    std::vector<Source> configure_again;
    /// A source the event made lost, and why.
    struct Lost
    {
      Source source;
      Loss cause;
    };
    /// Sources the event made lost: a break, or their silence.
    std::vector<Lost> lost;
    /// The answer of a read was taken before the latest break (or a later
    /// read was asked, or a press overtook the release it was asked for):
    /// it counted for nothing.
    bool stale = false;

    /// Adds what a later event of the same call decided: its sequence, when
    /// it has one, stands for both.
    void absorb(Decision later);
  };

  /// What the bridge keeps of one source; read through source().
  struct SourceState
  {
    Phase phase = Phase::Absent;
    uint64_t epoch = 0;
    /// Counts as pressed; the stop follows its rising edges.
    bool active = false;
    Loss loss = Loss::None;
    /// Latest reading of this epoch, and whether process data (not SDO) gave it.
    bool has_reading = false;
    Input reading = Input::Unreadable;
    bool from_process_data = false;
    /// Started by a release that rested on a read of the held board: until
    /// its first process data, its latest SDO answer stands for it.
    bool started_on_read = false;
    /// Ready: the decision at the configuration's end is being taken.
    bool configuration_read_counts = false;
    /// Why the latest SDO read failed.
    std::string unreadable_reason;
    /// Time of the last numeric reading of this epoch; 0: none.
    int64_t last_seen_ns = 0;
    /// From when its process data is due (its silence counts from here).
    int64_t due_since_ns = 0;
    /// Onboarded in this epoch, and reported since the last source came online.
    bool online = false;
    bool reported_since_online = false;
    /// Latest SDO read asked, and whether its answer is still to come.
    uint64_t read_ticket = 0;
    bool read_pending = false;
    /// Held: the latest read answered released, and no source has been
    /// active since; the release at hand may rest on it.
    bool held_read_released = false;
    /// Failed starts in a row (a configuration step or the start itself),
    /// until the board is started or held; and the step the latest one
    /// failed at ("PDO 0x1800 step 7 (enable)", ...).
    unsigned failed_starts = 0;
    std::string failed_step;
  };

  /// The loss's name in logs and answers ("unexpected_boot", ...); "" for None.
  static const char * loss_name(Loss loss);
  static const char * input_name(Input input);

  const SourceState & source(Source which) const {return sources_[index(which)];}
  bool software_stop() const {return software_stop_;}
  /// What ends the stop they hold now.
  Release release_of_stop() const;
  bool reconciled() const {return reconciled_;}

  // --- the board's life ---

  /// The board is identified and its configuration begins: a new epoch. The
  /// decision asks for the read before its start.
  Decision joined(Source which, int64_t now_ns);
  /// Its configuration is done and its start (or hold) is next.
  Decision ready_to_start(Source which, int64_t now_ns);
  /// The board was started, or held by the robot's stop.
  Decision started(Source which, bool held, int64_t now_ns);
  /// The board's controller exists: the reconciliation waits for process
  /// data of both sources again.
  Decision onboarded(Source which);
  /// A break in the board's life: lost, a new epoch. For a failed start,
  /// `failed_step` names the step that failed.
  Decision broken(Source which, Loss cause, int64_t now_ns,
    const std::string & failed_step = std::string());
  /// The board beats: one lost by its heartbeat's time-out may have rebooted
  /// unseen meanwhile (and been held before it showed it), and one lost by
  /// the silence of its process data sends none without a configuration; so
  /// either is configured again, and joins anew (the silent one's epoch ends
  /// here).
  Decision returned(Source which);

  // --- readings ---

  /// A numeric reading in the board's process data (`pressed` decoded).
  Decision process_data(Source which, bool pressed, int64_t now_ns);
  /// The answer to an SDO read; `reason` tells why it is unreadable.
  Decision input_read(
    const ReadRequest & request, Input input, const std::string & reason, int64_t now_ns);

  // --- time ---

  /// Once per half heartbeat period: a started source that sent nothing for
  /// longer than `timeout_ns` is lost (not while the robot's stop holds the
  /// boards).
  Decision tick(int64_t now_ns, int64_t timeout_ns, bool robot_stopped);

  // --- the software stop and the robot's recover ---

  /// A software stop, also one restored at start-up.
  void software_stopped();
  /// Before the robot's recover: the SDO reads it needs (held boards, and
  /// started ones with no process data yet in this epoch). The first call
  /// of a recover begins it: a stop from then on overtakes it.
  std::vector<ReadRequest> recover_reads();
  /// A board held since it joined has no read of this recover yet (it was
  /// still being configured when recover_reads asked): read again first.
  bool recover_needs_reads() const;
  /// The refusal of a recover that a stop overtook.
  static constexpr const char * kOvertaken = "overtaken by an emergency stop asked meanwhile";

  /// The sources whose boards the robot's recover asks the node manager to
  /// configure again: a failed start, or one lost by its silence (which
  /// joins anew, as at returned()).
  std::vector<Source> recover_configurations();
  /// The robot's recover, after the answers of recover_reads came in: empty
  /// when it is granted (the stop ends, held boards will be started), else
  /// why, one "board: reason" per blocking source joined with "; ". A stop
  /// asked or decided since its first recover_reads refuses it with
  /// kOvertaken when no source is active (an active one is named), and a
  /// refused recover changes nothing of the stop.
  std::string recover(
    int64_t now_ns, int64_t timeout_ns, const std::array<std::string, 2> & boards);
  /// The offline lock: a source with no reading in its epoch yet, or silent
  /// for longer than `timeout_ns` while active.
  bool offline(int64_t now_ns, int64_t timeout_ns) const;

private:
  static std::size_t index(Source which) {return static_cast<std::size_t>(which);}
  SourceState & at(Source which) {return sources_[index(which)];}
  /// The source counts as released now.
  bool counts_released(const SourceState & state) const;
  /// The robot's recover asks for its board's configuration.
  static bool configured_by_recover(const SourceState & state);
  /// Clears what a loss or a press left once the source counts released.
  static void settle_released(SourceState & state);
  /// A board held since it joined is started by the release at hand.
  static void start_held(SourceState & state, int64_t now_ns);
  /// A new epoch of the board: nothing read before it counts.
  static void begin_epoch(SourceState & state, Phase phase);
  /// A started source lost by its silence and asked to be configured again
  /// begins a new epoch.
  static void join_anew_when_configured(SourceState & state);
  ReadRequest ask_read(Source which);
  /// The robot-level decision after an event that may have changed the
  /// sources, given their active flags before it.
  Decision decide(const std::array<bool, 2> & active_before, Decision decision, int64_t now_ns);
  std::array<bool, 2> active_flags() const;

  std::array<SourceState, 2> sources_{};
  bool software_stop_ = false;
  bool reconciled_ = false;
  /// A physical stop was sent and has not been released.
  bool release_owed_ = false;
  uint64_t next_ticket_ = 0;
  /// Between recover_reads and recover: the recover, not its reads, releases.
  bool recovering_ = false;
  /// A stop was asked or decided since the recover at hand began.
  bool stopped_during_recover_ = false;
};

}  // namespace velmarin_can_bridge
