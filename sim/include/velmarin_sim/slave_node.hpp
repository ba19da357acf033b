// A simulated CANopen slave: one node id, its object dictionary and its services
// (NMT slave, SDO server, heartbeat producer and consumer, EMCY producer, TPDO
// producer, RPDO consumer) plus the application models that live on it, and the knobs that
// tests turn to make it misbehave.
//
// The node is transport-free: frames come in through handle_frame(), time passes
// through advance(), and transmitted frames leave through the frame sink. A
// runtime (SimBus) connects it to a CAN channel; unit tests drive it directly
// with a manual clock.
//
// Life cycle: constructed powered off (silent); power_on() sends the boot-up
// message and enters Pre-operational. NMT reset node/communication, reboot() and
// come_back() reset the dictionary as CiA 301 says and boot up again; drop_out()
// turns the node off (no frames out, none handled) until come_back().
//
// Thread safety: every public member may be called from any thread; one mutex
// serialises them and the sink is called with it held. wait_until() evaluates its
// predicate without that mutex, so predicates may call the node's accessors.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmarin_sim/bounded_log.hpp"
#include "velmarin_sim/communication_objects.hpp"
#include "velmarin_sim/device_model.hpp"
#include "velmarin_sim/emcy_producer.hpp"
#include "velmarin_sim/frame.hpp"
#include "velmarin_sim/heartbeat_consumer.hpp"
#include "velmarin_sim/heartbeat_producer.hpp"
#include "velmarin_sim/nmt_slave.hpp"
#include "velmarin_sim/object_dictionary.hpp"
#include "velmarin_sim/program_download.hpp"
#include "velmarin_sim/rpdo_consumer.hpp"
#include "velmarin_sim/sdo_server.hpp"
#include "velmarin_sim/tpdo_producer.hpp"

namespace velmarin_can_bridge::sim
{

struct NodeOptions
{
  CommunicationDefaults communication;
  /// Time source; steady_clock::now when empty.
  ClockFunction clock;
  /// A segmented SDO transfer idle this long is aborted (0x05040000).
  std::chrono::milliseconds sdo_segment_timeout{1000};
  /// Segments per sub-block the SDO server asks for in a block download (1..127).
  uint8_t sdo_block_size = 127;
  /// Event-driven TPDOs are also sent when their mapped data change...
  bool tpdo_change_detection = true;
  /// ...but not sooner than this after their previous send.
  std::chrono::microseconds tpdo_change_interval{0};
  /// EMCY code sent when NMT 0x10 holds the node (an error reset follows 0x11).
  std::optional<uint16_t> emergency_stop_emcy;
  /// EMCY code sent when a producer watched through 0x1016 falls silent.
  uint16_t heartbeat_loss_emcy = 0x8130;
  /// Losing a watched heartbeat also holds the node as NMT 0x10 does.
  bool hold_on_heartbeat_loss = false;
  /// A change of NMT state sends a heartbeat at once; without it the next
  /// heartbeat keeps its period.
  bool heartbeat_on_state_change = true;
  /// Records kept by each of the node's logs (the newest ones).
  size_t log_capacity = 10000;
  /// Offer the program download objects 0x1F50-0x1F57 (firmware updates).
  std::optional<ProgramDownloadOptions> program_download;
};

/// An EMCY as the node sent it.
struct EmcyRecord
{
  uint16_t code = 0;
  uint8_t error_register = 0;
  ManufacturerBytes mef{};
};

class SlaveNode
{
public:
  /// `objects` are added to (and may replace) the communication objects.
  SlaveNode(uint8_t node_id, const ObjectTable & objects = {}, NodeOptions options = {});
  ~SlaveNode();
  SlaveNode(const SlaveNode &) = delete;
  SlaveNode & operator=(const SlaveNode &) = delete;

  uint8_t node_id() const { return node_id_; }
  void set_frame_sink(FrameSink sink);
  /// Adds a model; its objects must already be in the dictionary (see DeviceModel::objects).
  void add_model(std::shared_ptr<DeviceModel> model);

  // --- runtime entry points ---------------------------------------------------
  /// Power on: boot-up message, Pre-operational. Does nothing when already on.
  void power_on();
  /// One frame from the bus.
  void handle_frame(const Frame & frame);
  /// Lets time pass: models, heartbeats, TPDO timers, delayed SDO answers.
  void advance();
  /// When advance() next has something to do (in the node's clock): the
  /// earliest of the models' next steps, the heartbeat, TPDO timers and held
  /// back TPDOs, delayed SDO answers, SDO, RPDO and heartbeat-consumer
  /// time-outs. Nothing while powered off or while nothing is scheduled; a
  /// frame or a change from outside (see set_wake_hook) can schedule more.
  std::optional<TimePoint> next_due() const;
  /// Whether the node keeps time on the steady clock (no NodeOptions::clock).
  bool on_steady_clock() const { return steady_clock_; }
  /// Called, outside the node's lock, after a change made from outside the
  /// node's runtime (a write, an EMCY, a power change, a model run locked),
  /// so that a runtime waiting for next_due() looks again.
  void set_wake_hook(std::function<void()> hook);

  // --- state and dictionary -----------------------------------------------------
  NmtState nmt_state() const;
  bool powered() const;
  /// Application view of the dictionary; throw ObjectDictionaryError on a missing
  /// object or a value of the wrong size. Writes run the observers (models react).
  std::vector<uint8_t> read(uint16_t index, uint8_t sub) const;
  void write(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data);
  int64_t read_int(uint16_t index, uint8_t sub) const;
  uint64_t read_uint(uint16_t index, uint8_t sub) const;
  void write_int(uint16_t index, uint8_t sub, int64_t value);
  /// Adds or replaces an object at run time.
  void insert_object(const ObjectSpec & spec);
  /// Changes an object's power-on value (kept across resets) and its current value.
  void set_power_on_value(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data);
  /// Changes only an object's power-on value: the current value stays until the
  /// next reset that covers the object (reboot(), come_back(), NMT reset node;
  /// NMT reset communication for 0x1000-0x1FFF).
  void set_reset_value(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data);
  /// Runs `fn` with the node locked (for models the caller keeps a pointer to).
  void run_locked(const std::function<void(ObjectDictionary &)> & fn);

  /// The last firmware image downloaded (empty without program download).
  std::vector<uint8_t> program_image() const;

  // --- services -------------------------------------------------------------------
  /// Sends an EMCY (when the NMT state allows it); updates 0x1001/0x1003.
  void raise_emcy(uint16_t code, const ManufacturerBytes & mef = {},
    std::optional<uint8_t> error_register = std::nullopt);
  /// Asks TPDO `number` (1..4) to be sent now (event-driven) or at the next SYNC.
  void trigger_tpdo(unsigned number);

  // --- knobs for tests ------------------------------------------------------------
  /// Silent: SDO requests are not answered (heartbeats and PDOs go on).
  void set_silent(bool silent);
  /// SDO answers (server time-out aborts included) leave `delay` after their
  /// request; an answer never overtakes an earlier one, even after the delay was
  /// shortened. Heartbeats, PDOs and EMCYs are not delayed. With `answers`,
  /// only the next that many answers are delayed; the delay ends after them.
  void set_sdo_delay(std::chrono::milliseconds delay,
    std::optional<unsigned> answers = std::nullopt);
  /// One SDO answer late: the next `prompt` answers keep the delay that
  /// set_sdo_delay() gives them, the one after them leaves `delay` after its
  /// request (later ones queue behind it, in order).
  void set_one_late_sdo_answer(unsigned prompt, std::chrono::milliseconds delay);
  /// Block download knobs of the SDO server (see SdoServer).
  void set_sdo_block_size(uint8_t size);
  void set_sdo_block_supported(bool supported);
  void set_sdo_block_crc_offered(bool offered);
  void drop_sdo_block_segment_once(size_t k);
  /// SDO accesses to (index, sub) — every sub-index when `sub` is empty — abort with `code`.
  void force_sdo_abort(uint16_t index, std::optional<uint8_t> sub, uint32_t code);
  void clear_sdo_aborts();
  /// SDO requests that begin a transfer of (index, sub) get no answer (others do).
  void set_sdo_unanswered(uint16_t index, uint8_t sub, bool unanswered);
  /// The next SDO request that begins a transfer of (index, sub) gets no
  /// answer: the board reboots as it comes in, as on a power failure.
  void reboot_on_request(uint16_t index, uint8_t sub);
  /// Drops off the bus: no heartbeat, no answers, nothing handled.
  void drop_out();
  /// Comes back after drop_out() (or from power-off): power-on reset and boot-up.
  void come_back();
  /// Reboots like NMT reset node: dictionary reset, boot-up, Pre-operational.
  void reboot();

  // --- what happened (for tests) --------------------------------------------------
  // The logs keep the newest NodeOptions::log_capacity records.
  std::vector<SdoAccess> sdo_log() const;
  std::vector<RpdoRecord> rpdo_log() const;
  std::vector<uint8_t> nmt_log() const;  ///< NMT commands addressed to this node, in order
  std::vector<EmcyRecord> emcy_log() const;
  /// Frames of RPDO `number` applied since construction or clear_logs() (not bounded).
  size_t rpdo_count(unsigned number) const;
  void clear_logs();

  /// Waits until `predicate` holds (re-evaluated after every change of the node) or
  /// `timeout` passes; returns the predicate's last value.
  bool wait_until(const std::function<bool()> & predicate,
    std::chrono::milliseconds timeout) const;
  /// Waits until at least `count` frames of RPDO `number` were applied.
  bool wait_for_rpdo(unsigned number, size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_state(NmtState state, std::chrono::milliseconds timeout) const;

private:
  struct DelayedFrame
  {
    TimePoint due;
    Frame frame;
  };

  TimePoint now() const;
  void emit(const Frame & frame);
  void emit_all(const std::vector<Frame> & frames);
  void boot(TimePoint now, bool reset_application);
  void on_state_changed(NmtState previous, TimePoint now);
  void raise_emcy_locked(uint16_t code, const ManufacturerBytes & mef,
    std::optional<uint8_t> error_register);
  void produce(TimePoint now);
  /// Every TPDO once now (a model's cycle asks for it); the lock is held.
  void send_process_data_locked();
  /// A model holds the event-driven TPDOs until its next cycle.
  bool process_data_held() const;
  void handle_sdo(const Frame & frame, TimePoint now);
  /// Sends an SDO answer now or, behind the ones held back, after the delay.
  void send_sdo_answer(const Frame & answer, TimePoint now);
  void install_observers();
  void changed() const;
  /// changed(), then the wake hook.
  void changed_from_outside() const;

  const uint8_t node_id_;
  NodeOptions options_;
  mutable std::mutex mutex_;
  ObjectDictionary od_;
  NmtSlave nmt_;
  SdoServer sdo_;
  HeartbeatProducer heartbeat_;
  HeartbeatConsumer heartbeat_consumer_;
  EmcyProducer emcy_;
  TpdoProducer tpdo_;
  RpdoConsumer rpdo_;
  std::unique_ptr<ProgramDownload> program_download_;
  bool restart_requested_ = false;
  std::vector<std::shared_ptr<DeviceModel>> models_;
  FrameSink sink_;

  bool powered_ = false;
  bool silent_ = false;
  std::set<std::pair<uint16_t, uint8_t>> unanswered_;
  std::optional<std::pair<uint16_t, uint8_t>> reboot_on_request_;
  std::chrono::milliseconds sdo_delay_{0};
  std::optional<unsigned> delayed_answers_left_;
  /// set_one_late_sdo_answer(): answers still to go before the late one.
  std::optional<unsigned> answers_before_late_;
  std::chrono::milliseconds late_answer_delay_{0};
  std::vector<DelayedFrame> delayed_;

  BoundedLog<SdoAccess> sdo_log_;
  BoundedLog<RpdoRecord> rpdo_log_;
  BoundedLog<uint8_t> nmt_log_;
  BoundedLog<EmcyRecord> emcy_log_;
  std::array<size_t, kPdoCount> rpdo_applied_{};

  bool steady_clock_ = true;
  std::function<void()> wake_hook_;  // guarded by wait_mutex_

  mutable std::mutex wait_mutex_;
  mutable std::condition_variable wait_cv_;
  mutable uint64_t generation_ = 0;
};

}  // namespace velmarin_can_bridge::sim
