/*
 * Simulates one CANopen slave: it owns an object dictionary and the NMT, SDO, heartbeat, EMCY and
 * PDO handlers built on it, and drives them from two entry points. handle_frame runs for each
 * received frame and advance runs as time passes, and each ends by producing due TPDOs and waking
 * waiters. Outgoing frames go through emit to a single sink, and only while powered. One mutex_
 * guards all protocol state, and methods ending in _locked expect it to be held. A second mutex,
 * wait_mutex_, guards only a generation counter and the wake hook, which wait_until uses to block
 * until a predicate holds; further setters inject SDO delays, silence, aborts, reboots and power
 * loss.
 */
#include "velmarin_sim/slave_node.hpp"

#include <algorithm>

#include "velmarin_sim/pdo_mapping.hpp"
#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{

namespace
{
constexpr uint16_t kErrorField = 0x1003;
constexpr uint16_t kStoreParameters = 0x1010;
constexpr uint16_t kRestoreParameters = 0x1011;
constexpr uint32_t kSaveSignature = 0x65766173;  // "save"
constexpr uint32_t kLoadSignature = 0x64616F6C;  // "load"
constexpr uint16_t kHeartbeatTime = 0x1017;
constexpr uint16_t kFirstCommunicationObject = 0x1000;
constexpr uint16_t kLastCommunicationObject = 0x1FFF;

/// Whether an SDO request opens a transfer (expedited or segmented initiate,
/// either direction, or a block initiate).
bool begins_transfer(const Frame & request)
{
  // ccs is the top three bits of the command byte; the block kinds also need bit 0 clear, so their
  // follow-up frames with bit 0 set do not count as opening a transfer.
  const uint8_t ccs = request.data[0] >> 5;
  return ccs == 1 || ccs == 2 || ((ccs == 5 || ccs == 6) && (request.data[0] & 0x01) == 0);
}
}  // namespace

SlaveNode::SlaveNode(uint8_t node_id, const ObjectTable & objects, NodeOptions options)
: node_id_(node_id),
  options_(std::move(options)),
  od_(communication_objects(node_id, options_.communication)),
  nmt_(node_id),
  sdo_(od_, node_id),
  heartbeat_(node_id),
  heartbeat_consumer_(od_),
  emcy_(od_, node_id),
  tpdo_(od_),
  rpdo_(od_),
  sdo_log_(options_.log_capacity),
  rpdo_log_(options_.log_capacity),
  nmt_log_(options_.log_capacity),
  emcy_log_(options_.log_capacity)
{
  // Records whether the default clock is in use before the default is filled in on the next lines,
  // so the distinction survives.
  steady_clock_ = !options_.clock;
  if (!options_.clock) {
    options_.clock = [] {return Clock::now();};
  }
  // Program-download objects are inserted before the caller's table, and both go in before the PDO
  // validators and the observers are installed.
  if (options_.program_download) {
    for (const auto & spec : ProgramDownload::objects(*options_.program_download)) {
      od_.insert(spec);
    }
  }
  for (const auto & spec : objects) {
    od_.insert(spec);
  }
  install_pdo_validators(od_);
  if (options_.program_download) {
    // The restart callback only sets a flag; handle_frame and advance check it afterwards and run
    // a full boot there, so the boot happens after the step or SDO request that asked for it has
    // finished.
    program_download_ = std::make_unique<ProgramDownload>(od_, *options_.program_download,
        [this] {restart_requested_ = true;});
    program_download_->attach();
  }
  install_observers();
  sdo_.set_segment_timeout(options_.sdo_segment_timeout);
  sdo_.set_block_size(options_.sdo_block_size);
  tpdo_.set_change_detection(options_.tpdo_change_detection);
  tpdo_.set_change_interval(options_.tpdo_change_interval);
}

SlaveNode::~SlaveNode() = default;

void SlaveNode::install_observers()
{
  od_.add_validator(kErrorField, [](uint16_t, uint8_t sub, const std::vector<uint8_t> & data) {
      // Only the count may be written, and only 0: it clears the history.
      return sub == 0 && from_le_bytes(data) == 0 ? sdo_abort::kNone : sdo_abort::kValueRange;
    });
  // Store and restore take only their signature; reading them tells that the
  // device saves on command (1).
  od_.add_validator(kStoreParameters, [](uint16_t, uint8_t, const std::vector<uint8_t> & data) {
      return from_le_bytes(data) == kSaveSignature ? sdo_abort::kNone : sdo_abort::kCannotStore;
    });
  od_.add_validator(kRestoreParameters, [](uint16_t, uint8_t,
    const std::vector<uint8_t> & data) {
      return from_le_bytes(data) == kLoadSignature ? sdo_abort::kNone : sdo_abort::kCannotStore;
    });
  // Writes of Origin::Application are ignored here; for any other write the sub is set back to 1,
  // so it reads as the comment above says, and the whole dictionary is stored.
  od_.add_observer(kStoreParameters, [this](uint16_t index, uint8_t sub, Origin origin) {
      if (origin != Origin::Application) {
        od_.set_int(index, sub, 1);
        od_.store_all();
      }
    });
  // Same pattern as store: the sub is set back to 1, then restore_factory is called.
  od_.add_observer(kRestoreParameters, [this](uint16_t index, uint8_t sub, Origin origin) {
      if (origin != Origin::Application) {
        od_.set_int(index, sub, 1);
        od_.restore_factory();
      }
    });
  od_.add_observer(kHeartbeatTime, [this](uint16_t, uint8_t, Origin) {
      // Re-reads 0x1017 sub 0 and restarts the producer period from now, so a newly written period
      // applies at once.
      heartbeat_.set_period(std::chrono::milliseconds(od_.get_uint(kHeartbeatTime, 0)), now());
    });
  // A write to any sub of TPDO n's communication or mapping parameter resets that TPDO's send
  // state and event timer, so the next poll treats it as never sent.
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    auto restart = [this, n](uint16_t, uint8_t, Origin) {tpdo_.restart(n, now());};
    od_.add_observer(pdo_comm_index(PdoDirection::Transmit, n), restart);
    od_.add_observer(pdo_map_index(PdoDirection::Transmit, n), restart);
  }
  // Each SDO access the server reports is appended to sdo_log_, which is sized by log_capacity.
  sdo_.set_access_observer([this](const SdoAccess & access) {sdo_log_.push(access);});
}

TimePoint SlaveNode::now() const
{
  return options_.clock();
}

void SlaveNode::set_frame_sink(FrameSink sink)
{
  // The sink is swapped under mutex_, so it never changes in the middle of an emit.
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

void SlaveNode::add_model(std::shared_ptr<DeviceModel> model)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Objects the node already has keep their spec; only missing ones are taken from the model.
    for (const auto & spec : model->objects()) {
      if (!od_.contains(spec.index, spec.sub_index)) {
        od_.insert(spec);
      }
    }
    // Both callbacks call _locked methods without taking mutex_, so the model may invoke them only
    // from calls made under the lock, such as reset and step.
    model->attach(od_, [this](uint16_t code, const ManufacturerBytes & mef) {
        raise_emcy_locked(code, mef, std::nullopt);
      });
    model->bind_process_data([this] {send_process_data_locked();});
    model->reset(now());
    models_.push_back(std::move(model));
  }
  changed_from_outside();
}

void SlaveNode::emit(const Frame & frame)
{
  // Frames are dropped while unpowered or without a sink. Every caller holds mutex_ here, so a
  // sink that calls a locking method of this node would deadlock.
  if (powered_ && sink_) {
    sink_(frame);
  }
}

void SlaveNode::emit_all(const std::vector<Frame> & frames)
{
  for (const auto & frame : frames) {
    emit(frame);
  }
}

void SlaveNode::power_on()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Already powered means no second boot-up; reboot() is the call that boots regardless.
    if (powered_) {
      return;
    }
    powered_ = true;
    boot(now(), true);
  }
  changed_from_outside();
}

void SlaveNode::boot(TimePoint now, bool reset_application)
{
  nmt_.initialise();
  sdo_.reset();
  // Queued delayed answers are discarded, so none arrive after the boot-up.
  delayed_.clear();
  // A node reset restores the whole dictionary; a communication reset restores only 0x1000 to
  // 0x1FFF.
  od_.reset_range(reset_application ? 0x0000 : kFirstCommunicationObject,
    reset_application ? 0xFFFF : kLastCommunicationObject);
  if (reset_application) {
    for (const auto & model : models_) {
      model->reset(now);
    }
    if (program_download_) {
      program_download_->reset();
    }
  }
  // These run after the dictionary reset, so the TPDO event timers and the heartbeat period read
  // here use the reset values. The boot-up frame goes out before nmt_.booted() is called.
  rpdo_.reset();
  tpdo_.restart(now);
  heartbeat_consumer_.reset();
  heartbeat_.set_period(std::chrono::milliseconds(od_.get_uint(kHeartbeatTime, 0)), now);
  emit(heartbeat_.boot_up());
  nmt_.booted();
}

void SlaveNode::handle_frame(const Frame & frame)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!powered_) {
      return;
    }
    const TimePoint t = now();
    if (frame.id == cob::kNmt) {
      // Only two-byte commands addressed to this node or broadcast to node 0 are logged, and only
      // their command byte; NMT handling still gets every frame.
      if (frame.len == 2 && (frame.data[1] == 0 || frame.data[1] == node_id_)) {
        nmt_log_.push(frame.data[0]);
      }
      // Saved so that on_state_changed can act on the state being left.
      const NmtState previous = nmt_.state();
      switch (nmt_.handle_command(frame)) {
        case NmtSlave::Action::StateChanged:
          on_state_changed(previous, t);
          break;
        case NmtSlave::Action::ResetNode:
          boot(t, true);
          break;
        case NmtSlave::Action::ResetCommunication:
          boot(t, false);
          break;
        case NmtSlave::Action::None:
          break;
      }
    } else if (frame.id == cob::kSync && !frame.rtr) {
      std::vector<Frame> out;
      tpdo_.on_sync(t, nmt_.producing_process_data(), out);
      emit_all(out);
      for (unsigned pdo : rpdo_.on_sync(nmt_.state() == NmtState::Operational)) {
        ++rpdo_applied_[pdo - 1];
      }
    } else if (frame.id == sdo_.request_cob_id()) {
      handle_sdo(frame, t);
      if (restart_requested_) {  // started, stopped or asked: the board reboots
        restart_requested_ = false;
        boot(t, true);
      }
    } else if (frame.id > cob::kHeartbeat && frame.id <= cob::kHeartbeat + 127) {
      heartbeat_consumer_.on_heartbeat(frame, t);
    } else if (frame.rtr) {
      std::vector<Frame> out;
      tpdo_.on_remote_request(frame, t, nmt_.producing_process_data(), out);
      emit_all(out);
    } else if (auto record = rpdo_.handle(frame, nmt_.state() == NmtState::Operational, t)) {
      // A length mismatch raises the PDO-length EMCY; the record is logged whatever its status.
      if (record->status == RpdoRecord::Status::LengthError) {
        raise_emcy_locked(kEmcyPdoLengthError, {}, std::nullopt);
      }
      if (record->status == RpdoRecord::Status::Applied) {
        ++rpdo_applied_[record->pdo - 1];
      }
      rpdo_log_.push(std::move(*record));
    }
    // Runs after every handled frame, so object changes made by SDO or RPDO reach event-driven
    // TPDOs at once.
    produce(t);
  }
  // handle_frame and advance call changed() only, not changed_from_outside(), so the wake hook is
  // not run for them.
  changed();
}

void SlaveNode::handle_sdo(const Frame & frame, TimePoint now)
{
  const NmtState state = nmt_.state();
  // A silent, stopped or initialising node ignores SDO entirely: no answer and no change in the
  // server's state.
  if (silent_ || state == NmtState::Stopped || state == NmtState::Initialising) {
    return;
  }
  // The index is in little-endian bytes 1 and 2 and the sub-index in byte 3. These bytes carry
  // that meaning only in initiate frames, which is why the checks below need begins_transfer and
  // no block being received.
  const std::pair<uint16_t, uint8_t> object{
    static_cast<uint16_t>(frame.data[1] | frame.data[2] << 8), frame.data[3]};
  if (!sdo_.receiving_block() && begins_transfer(frame)) {
    // One-shot: the first initiate for that object triggers a full reboot instead of any answer.
    if (reboot_on_request_ == object) {
      reboot_on_request_.reset();
      restart_requested_ = true;
      return;
    }
    // Objects marked unanswered get no reply, and the request never reaches the server.
    if (unanswered_.count(object)) {
      return;
    }
  }
  if (auto response = sdo_.handle_request(frame, now)) {
    send_sdo_answer(*response, now);
  }
}

void SlaveNode::send_sdo_answer(const Frame & answer, TimePoint now)
{
  // There are two delay sources: the standing sdo_delay_ and a single late answer. With prompt 2
  // the counter reads 2, then 1, then 0, so the third answer is the late one.
  std::chrono::milliseconds delay = sdo_delay_;
  if (answers_before_late_ && (*answers_before_late_)-- == 0) {
    delay = late_answer_delay_;
    answers_before_late_.reset();
  }
  // An answer is sent at once only when no delay applies and nothing is queued; otherwise even a
  // zero-delay answer queues, so answers keep their order.
  if (delay.count() <= 0 && delayed_.empty()) {
    emit(answer);
    return;
  }
  // Dues never decrease along the queue, so advance() releases it in order.
  TimePoint due = now + delay;
  // The count-limited delay runs down here. With answers 2, the second queued answer drops it to 0
  // and clears sdo_delay_, yet both answers keep the delay already taken above.
  if (delayed_answers_left_ && --*delayed_answers_left_ == 0) {
    sdo_delay_ = std::chrono::milliseconds(0);
    delayed_answers_left_.reset();
  }
  if (!delayed_.empty()) {
    // Example: the queue tail is due at 100 ms and a new answer with no delay arrives at 50 ms;
    // its due becomes max(50, 100) = 100, so it cannot overtake.
    due = std::max(due, delayed_.back().due);
  }
  delayed_.push_back({due, answer});
}

void SlaveNode::on_state_changed(NmtState previous, TimePoint now)
{
  const NmtState state = nmt_.state();
  // Optionally sends an immediate heartbeat on each state change, when the producer returns a
  // frame.
  if (options_.heartbeat_on_state_change) {
    if (auto frame = heartbeat_.send_now(state, now)) {
      emit(*frame);
    }
  }
  // Leaving Operational resets the RPDO state.
  if (previous == NmtState::Operational) {
    rpdo_.reset();
  }
  // Entering EmergencyStop raises the configured code and leaving it raises the board's
  // error-reset code. raise_emcy_locked still drops the latter when the new state is Stopped.
  if (options_.emergency_stop_emcy) {
    if (state == NmtState::EmergencyStop) {
      raise_emcy_locked(*options_.emergency_stop_emcy, {}, std::nullopt);
    } else if (previous == NmtState::EmergencyStop) {
      raise_emcy_locked(board_emcy::kErrorReset, {}, std::nullopt);
    }
  }
}

void SlaveNode::advance()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!powered_) {
      return;
    }
    const TimePoint t = now();
    for (const auto & model : models_) {
      // Steps run in a fixed order: models, then the program download with any reboot it asks for,
      // then due delayed answers, the SDO timeout, the heartbeat, RPDO and heartbeat-consumer
      // timeouts, and finally TPDOs.
      model->step(t, nmt_.held());
    }
    if (program_download_) {
      program_download_->step(t);
      // A reboot requested by the download step happens here, before queued answers are released;
      // the boot also empties that queue.
      if (restart_requested_) {
        restart_requested_ = false;
        boot(t, true);
      }
    }
    // The queue is sorted by due time, so the due frames form a prefix that ends at the first one
    // still in the future.
    auto due_end = std::find_if(delayed_.begin(), delayed_.end(),
        [t](const DelayedFrame & delayed) {return delayed.due > t;});
    for (auto it = delayed_.begin(); it != due_end; ++it) {
      emit(it->frame);
    }
    delayed_.erase(delayed_.begin(), due_end);
    // An SDO timeout abort goes through the same delay queue as normal answers.
    if (auto abort = sdo_.check_timeout(t)) {
      send_sdo_answer(*abort, t);
    }
    if (auto frame = heartbeat_.poll(nmt_.state(), t)) {
      emit(*frame);
    }
    // RPDO timeouts are checked only in Operational; the PDO number goes in the first manufacturer
    // byte.
    if (nmt_.state() == NmtState::Operational) {
      for (unsigned pdo : rpdo_.overdue(t)) {
        raise_emcy_locked(kEmcyRpdoTimeout, {static_cast<uint8_t>(pdo), 0, 0, 0, 0},
          std::nullopt);
      }
    }
    for (uint8_t producer : heartbeat_consumer_.poll(t)) {
      // Each lost producer raises the configured EMCY with its node id in the first manufacturer
      // byte. When hold_on_heartbeat_loss is set and nmt_.hold() returns true, the usual
      // state-change actions follow.
      raise_emcy_locked(options_.heartbeat_loss_emcy, {producer, 0, 0, 0, 0}, std::nullopt);
      const NmtState previous = nmt_.state();
      if (options_.hold_on_heartbeat_loss && nmt_.hold()) {
        on_state_changed(previous, t);
      }
    }
    produce(t);
  }
  changed();
}

bool SlaveNode::process_data_held() const
{
  // True if any model holds process data; while true, no TPDO is polled or scheduled.
  return std::any_of(models_.begin(), models_.end(),
           [](const std::shared_ptr<DeviceModel> & model) {return model->holds_process_data();});
}

void SlaveNode::produce(TimePoint now)
{
  if (process_data_held()) {
    return;
  }
  std::vector<Frame> out;
  tpdo_.poll(now, nmt_.producing_process_data(), out);
  emit_all(out);
}

void SlaveNode::send_process_data_locked()
{
  // Marks every TPDO triggered and polls; models call this under mutex_. A type-0 TPDO then goes
  // out on the next SYNC.
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    tpdo_.trigger(n);
  }
  produce(now());
}

void SlaveNode::raise_emcy_locked(uint16_t code, const ManufacturerBytes & mef,
  std::optional<uint8_t> error_register)
{
  // raise is called before the checks, so it runs even when the frame is then dropped; only
  // emission and the log depend on power, the EMCY enable and the NMT state. Byte 2 of the frame
  // is logged as the error register.
  const Frame frame = emcy_.raise(code, mef, error_register);
  const NmtState state = nmt_.state();
  if (!powered_ || !emcy_.enabled() || state == NmtState::Stopped ||
    state == NmtState::Initialising)
  {
    return;
  }
  emit(frame);
  emcy_log_.push(EmcyRecord{code, frame.data[2], mef});
}

NmtState SlaveNode::nmt_state() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return nmt_.state();
}

bool SlaveNode::powered() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return powered_;
}

std::vector<uint8_t> SlaveNode::read(uint16_t index, uint8_t sub) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return od_.get(index, sub);
}

int64_t SlaveNode::read_int(uint16_t index, uint8_t sub) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return od_.get_int(index, sub);
}

uint64_t SlaveNode::read_uint(uint16_t index, uint8_t sub) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return od_.get_uint(index, sub);
}

void SlaveNode::write(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    od_.set(index, sub, data);
    // TPDOs are polled at once when powered, so a changed mapped value can go out without waiting
    // for advance.
    if (powered_) {
      produce(now());
    }
  }
  changed_from_outside();
}

void SlaveNode::write_int(uint16_t index, uint8_t sub, int64_t value)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    od_.set_int(index, sub, value);
    if (powered_) {
      produce(now());
    }
  }
  changed_from_outside();
}

void SlaveNode::insert_object(const ObjectSpec & spec)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    od_.insert(spec);
  }
  changed_from_outside();
}

void SlaveNode::set_power_on_value(uint16_t index, uint8_t sub,
  const std::vector<uint8_t> & data)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    od_.set_default(index, sub, data);
    if (powered_) {
      produce(now());
    }
  }
  changed_from_outside();
}

void SlaveNode::set_reset_value(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike the other setters, this neither polls TPDOs nor wakes waiters.
  od_.set_reset_value(index, sub, data);
}

void SlaveNode::run_locked(const std::function<void(ObjectDictionary &)> & fn)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // fn runs with mutex_ held and gets the dictionary directly, so it must not call locking
    // methods of this node.
    fn(od_);
  }
  changed_from_outside();
}

std::vector<uint8_t> SlaveNode::program_image() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty when no program download is configured.
  return program_download_ ? program_download_->image() : std::vector<uint8_t>{};
}

void SlaveNode::raise_emcy(uint16_t code, const ManufacturerBytes & mef,
  std::optional<uint8_t> error_register)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raise_emcy_locked(code, mef, error_register);
  }
  changed_from_outside();
}

void SlaveNode::trigger_tpdo(unsigned number)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tpdo_.trigger(number);
    if (powered_) {
      produce(now());
    }
  }
  changed_from_outside();
}

void SlaveNode::set_silent(bool silent)
{
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

void SlaveNode::set_sdo_delay(std::chrono::milliseconds delay, std::optional<unsigned> answers)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // answers 0 switches the delay off, nullopt keeps it for every answer, and N keeps it for the
  // next N queued answers, counted down in send_sdo_answer.
  sdo_delay_ = answers == 0U ? std::chrono::milliseconds(0) : delay;
  delayed_answers_left_ = answers;
}

void SlaveNode::set_one_late_sdo_answer(unsigned prompt, std::chrono::milliseconds delay)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // prompt answers go out as usual before the one held back by delay.
  answers_before_late_ = prompt;
  late_answer_delay_ = delay;
}

void SlaveNode::set_sdo_block_size(uint8_t size)
{
  std::lock_guard<std::mutex> lock(mutex_);
  sdo_.set_block_size(size);
}

void SlaveNode::set_sdo_block_supported(bool supported)
{
  std::lock_guard<std::mutex> lock(mutex_);
  sdo_.set_block_supported(supported);
}

void SlaveNode::set_sdo_block_crc_offered(bool offered)
{
  std::lock_guard<std::mutex> lock(mutex_);
  sdo_.set_block_crc_offered(offered);
}

void SlaveNode::drop_sdo_block_segment_once(size_t k)
{
  std::lock_guard<std::mutex> lock(mutex_);
  sdo_.drop_block_segment_once(k);
}

void SlaveNode::force_sdo_abort(uint16_t index, std::optional<uint8_t> sub, uint32_t code)
{
  std::lock_guard<std::mutex> lock(mutex_);
  sdo_.force_abort(index, sub, code);
}

void SlaveNode::set_sdo_unanswered(uint16_t index, uint8_t sub, bool unanswered)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // A set of (index, sub) pairs: inserting twice or erasing an absent pair has no effect.
  if (unanswered) {
    unanswered_.insert({index, sub});
  } else {
    unanswered_.erase({index, sub});
  }
}

void SlaveNode::reboot_on_request(uint16_t index, uint8_t sub)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Only one object is armed at a time; a second call replaces the first.
  reboot_on_request_ = std::make_pair(index, sub);
}

void SlaveNode::clear_sdo_aborts()
{
  std::lock_guard<std::mutex> lock(mutex_);
  sdo_.clear_forced_aborts();
}

void SlaveNode::drop_out()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // powered_ is cleared first, so nothing is emitted; queued answers and SDO transfers are
    // discarded and none survive the power cut.
    powered_ = false;
    delayed_.clear();
    sdo_.reset();
    nmt_.initialise();
  }
  changed_from_outside();
}

void SlaveNode::come_back()
{
  // power_on boots only when powered_ is false, so this does nothing on a node that never dropped
  // out.
  power_on();
}

void SlaveNode::reboot()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Boots even when already powered, unlike power_on.
    powered_ = true;
    boot(now(), true);
  }
  changed_from_outside();
}

std::vector<SdoAccess> SlaveNode::sdo_log() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return sdo_log_.snapshot();
}

std::vector<RpdoRecord> SlaveNode::rpdo_log() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return rpdo_log_.snapshot();
}

std::vector<uint8_t> SlaveNode::nmt_log() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return nmt_log_.snapshot();
}

std::vector<EmcyRecord> SlaveNode::emcy_log() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return emcy_log_.snapshot();
}

void SlaveNode::clear_logs()
{
  std::lock_guard<std::mutex> lock(mutex_);
  sdo_log_.clear();
  rpdo_log_.clear();
  nmt_log_.clear();
  emcy_log_.clear();
  // Also zeroes the per-RPDO applied counters.
  rpdo_applied_ = {};
}

size_t SlaveNode::rpdo_count(unsigned number) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbers outside 1 to kPdoCount read as 0.
  return number >= 1 && number <= kPdoCount ? rpdo_applied_[number - 1] : 0;
}

void SlaveNode::set_wake_hook(std::function<void()> hook)
{
  std::lock_guard<std::mutex> lock(wait_mutex_);
  wake_hook_ = std::move(hook);
}

void SlaveNode::changed_from_outside() const
{
  changed();
  // The hook is copied under wait_mutex_ and called with neither mutex held, so it may call back
  // into the node.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    hook = wake_hook_;
  }
  if (hook) {
    hook();
  }
}

std::optional<TimePoint> SlaveNode::next_due() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // No deadline while unpowered. Otherwise the earliest of all sources is returned, gated as
  // advance gates them: RPDO deadlines count only in Operational and TPDOs only when process data
  // is not held.
  if (!powered_) {
    return std::nullopt;
  }
  const TimePoint t = now();
  std::optional<TimePoint> next;
  const auto consider = [&next](const std::optional<TimePoint> & due) {
      if (due) {
        next = next ? std::min(*next, *due) : *due;
      }
    };
  for (const auto & model : models_) {
    consider(model->next_step(t));
  }
  consider(sdo_.timeout_deadline());
  for (const DelayedFrame & delayed : delayed_) {
    consider(delayed.due);
  }
  consider(heartbeat_.next_due());
  if (nmt_.state() == NmtState::Operational) {
    consider(rpdo_.next_deadline());
  }
  consider(heartbeat_consumer_.next_deadline());
  if (!process_data_held()) {
    consider(tpdo_.next_due(nmt_.producing_process_data()));
  }
  return next;
}

void SlaveNode::changed() const
{
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    // Every change bumps the generation; wait_until compares it with the value it saw before its
    // last predicate check.
    ++generation_;
  }
  wait_cv_.notify_all();
}

bool SlaveNode::wait_until(const std::function<bool()> & predicate,
  std::chrono::milliseconds timeout) const
{
  // The deadline uses Clock directly, not options_.clock, so the timeout does not follow the
  // node's configurable clock.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(wait_mutex_);
  for (;;) {
    // The generation is read before the predicate, which runs without wait_mutex_ because it may
    // lock mutex_. A change made during the check then differs from seen, and the wait returns at
    // once.
    const uint64_t seen = generation_;
    lock.unlock();
    if (predicate()) {
      return true;
    }
    lock.lock();
    // On timeout the predicate gets one last check, so a change right at the deadline still
    // counts.
    if (!wait_cv_.wait_until(lock, deadline, [&] {return generation_ != seen;})) {
      lock.unlock();
      return predicate();
    }
  }
}

bool SlaveNode::wait_for_rpdo(unsigned number, size_t count,
  std::chrono::milliseconds timeout) const
{
  return wait_until([&] {return rpdo_count(number) >= count;}, timeout);
}

bool SlaveNode::wait_for_state(NmtState state, std::chrono::milliseconds timeout) const
{
  return wait_until([&] {return nmt_state() == state;}, timeout);
}

}  // namespace velmarin_can_bridge::sim
