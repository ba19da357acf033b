/*
 * Runs the boot-slave process for one node: the assignment check, the device type and identity
 * reads, the software check, an optional state check, the configuration and the wait for a
 * heartbeat. Each run ends in one boot_finished call carrying an error status letter, or 0 on
 * success. Steps advance through callbacks from the host's SDO requests and through on_heartbeat,
 * config_result and on_timeout, which the owner calls. step_ names the event being awaited and
 * deadline_ the time at which on_timeout acts. Every callback captures run_ when its request is
 * sent; start, cancel and finish increment run_, so answers belonging to an older run are dropped.
 */
#include <lely/co/boot_diagnostics.hpp>
#include <lely/co/boot_slave.hpp>
#include <lely/co/object_dictionary.hpp>

#include "co/boot_slave_objects.hpp"

#include <utility>

namespace lely {
namespace co {

namespace {

using namespace boot_slave_objects;

constexpr uint16_t OBJ_DEVICE_TYPE = 0x1000;
constexpr uint16_t OBJ_IDENTITY = 0x1018;
constexpr uint16_t OBJ_NMT_STARTUP = 0x1F80;
constexpr uint16_t OBJ_EXPECTED_DEVICE_TYPE = 0x1F84;
constexpr uint16_t OBJ_EXPECTED_VENDOR = 0x1F85;

// Bits of this node's slave assignment value.
constexpr uint32_t ASSIGNMENT_SLAVE = 0x01;
constexpr uint32_t ASSIGNMENT_BOOT = 0x04;
// Bit of the master's NMT startup value that keeps end() from starting the node.
constexpr uint32_t STARTUP_NO_START = 0x08;

// Remote NMT state of a started node; end() and on_state compare against it.
constexpr uint8_t STATE_START = 0x05;
// A remote state that finish() reports as 0.
constexpr uint8_t STATE_UNKNOWN = 0xFF;

// Failed device-type reads per round; after the last one the node waits RETRY_DELAY and start()
// runs again.
constexpr int DEVICE_TYPE_ATTEMPTS = 4;
// An identity read that times out is sent again, up to this many times.
constexpr int IDENTITY_ATTEMPTS = 4;
constexpr auto RETRY_DELAY = std::chrono::seconds(1);


}  // namespace

// Status 0 maps to the empty string and any character outside A-O to a generic text. Every result
// is a string literal, so the pointer stays valid.
const char* boot_error_text(char es) noexcept {
  switch (es) {
    case 0: return "";
    case 'A': return "The CANopen device is not listed in object 1F81.";
    case 'B': return "No response received for upload request of object 1000.";
    case 'C':
      return "Value of object 1000 from CANopen device is different to value "
             "in object 1F84 (Device type).";
    case 'D':
      return "Value of object 1018:01 from CANopen device is different to "
             "value in object 1F85 (Vendor-ID).";
    case 'E':
      return "Heartbeat event. No heartbeat message received from CANopen "
             "device.";
    case 'F':
      return "Node guarding event. No confirmation for guarding request "
             "received from CANopen device.";
    case 'G':
      return "Objects for program download are not configured or "
             "inconsistent.";
    case 'H':
      return "Software update is required, but not allowed because of "
             "configuration or current status.";
    case 'I':
      return "Software update is required, but program download failed.";
    case 'J': return "Configuration download failed.";
    case 'K':
      return "Heartbeat event during start error control service. No "
             "heartbeat message received from CANopen device during start "
             "error control service.";
    case 'L': return "NMT slave was initially operational.";
    case 'M':
      return "Value of object 1018:02 from CANopen device is different to "
             "value in object 1F86 (Product code).";
    case 'N':
      return "Value of object 1018:03 from CANopen device is different to "
             "value in object 1F87 (Revision number).";
    case 'O':
      return "Value of object 1018:04 from CANopen device is different to "
             "value in object 1F88 (Serial number).";
    default: return "Unknown error status.";
  }
}

// Each call begins a new run. Incrementing run_ invalidates answers still pending from an earlier
// run, and attempts_ and reset_sent_ start over, including when on_timeout restarts the process
// after RETRY_DELAY.
void BootSlave::start() {
  ++run_;
  deadline_.reset();
  attempts_ = 0;
  reset_sent_ = false;
  // The heartbeat consumer time is fetched once per run; zero or less means no heartbeat is
  // awaited.
  consumer_ = host_->consumer_time(id_);
  step_ = Step::DEVICE_TYPE;  // active until finish() reports
  const uint32_t assigned = assignment();
  // A node without the slave bit ends at once with 'A', which finish() reports with state 0.
  if (!(assigned & ASSIGNMENT_SLAVE)) {
    finish('A');
    return;
  }
  if (!(assigned & ASSIGNMENT_BOOT)) {
    // Not to be booted: straight to error control, without a frame when no
    // heartbeat is consumed.
    wait_heartbeat();
    return;
  }
  read_device_type();
}

uint32_t BootSlave::assignment() const {
  return host_->local_value(OBJ_SLAVE_ASSIGNMENT, id_);
}

// Stops the run without calling boot_finished. Later answers see a changed run_ or an IDLE step,
// and on_timeout finds no deadline, so all of them are ignored.
void BootSlave::cancel() noexcept {
  ++run_;
  on_wait_ = nullptr;
  step_ = Step::IDLE;
  deadline_.reset();
}

// The device type is read first; the read is repeated on any error, not only on a time-out.
void BootSlave::read_device_type() {
  step_ = Step::DEVICE_TYPE;
  const uint64_t run = run_;
  host_->boot_upload(id_, OBJ_DEVICE_TYPE, 0,
                     [this, run](std::error_code ec, std::vector<uint8_t> value) {
                       // Drops a stale answer, or one that arrives after the step has moved on.
                       if (run != run_ || step_ != Step::DEVICE_TYPE) return;
                       if (ec) {
                         // attempts_ counts failures across the whole run: failures 1-3 resend the
                         // read, and the 4th goes to RETRY_WAIT, where on_timeout calls start()
                         // one second later, and start() sets attempts_ back to 0.
                         if (++attempts_ < DEVICE_TYPE_ATTEMPTS) {
                           read_device_type();
                           return;
                         }
                         // No report to the application: try again later.
                         report_boot_sdo_abort(id_, true, OBJ_DEVICE_TYPE, 0, "Device type", ec);
                         step_ = Step::RETRY_WAIT;
                         deadline_ = host_->now() + RETRY_DELAY;
                         return;
                       }
                       const uint32_t expected =
                           host_->local_value(OBJ_EXPECTED_DEVICE_TYPE, id_);
                       // An expected device type of 0 turns the comparison off.
                       if (expected != 0 &&
                           static_cast<uint32_t>(decode_unsigned(value)) != expected) {
                         finish('C');
                         return;
                       }
                       check_identity(1);
                     });
}

// Walks sub-indices 1-4 of the identity object against 0x1F85-0x1F88, skipping any whose expected
// value is 0. Each iteration sends one upload and returns; the answer resumes the walk at the next
// sub-index, and once none remain it moves on to check_software.
void BootSlave::check_identity(uint8_t subidx, int attempt) {
  static const char letters[] = {'D', 'M', 'N', 'O'};
  static const char* const names[] = {"Vendor-ID", "Product code", "Revision number",
                                      "Serial number"};
  for (; subidx <= 4; ++subidx) {
    const uint32_t expected = host_->local_value(
        static_cast<uint16_t>(OBJ_EXPECTED_VENDOR + subidx - 1), id_);
    if (expected == 0) continue;
    step_ = Step::IDENTITY;
    const uint64_t run = run_;
    host_->boot_upload(
        id_, OBJ_IDENTITY, subidx,
        [this, run, subidx, expected, attempt](std::error_code ec,
                                               std::vector<uint8_t> value) {
          if (run != run_ || step_ != Step::IDENTITY) return;
          // Only a time-out is retried, resending the same read with attempt + 1 until attempt
          // reaches IDENTITY_ATTEMPTS. The call for the next sub-index passes no attempt, so that
          // sub-index starts again from the default count.
          if (static_cast<uint32_t>(ec.value()) == SDO_TIMEOUT &&
              attempt < IDENTITY_ATTEMPTS) {
            check_identity(subidx, attempt + 1);
            return;
          }
          if (ec) report_boot_sdo_abort(id_, true, OBJ_IDENTITY, subidx, names[subidx - 1], ec);
          if (ec || static_cast<uint32_t>(decode_unsigned(value)) != expected) {
            // Sub-indices 1-4 map to letters 'D', 'M', 'N' and 'O'; an aborted read fails the same
            // way as a mismatching value.
            finish(letters[subidx - 1]);
            return;
          }
          check_identity(static_cast<uint8_t>(subidx + 1));
        });
    return;
  }
  check_software();
}

// Only a keep-alive node is checked for a running state; any other node goes straight to the
// configuration comparison.
void BootSlave::check_state() {
  if (!(assignment() & ASSIGNMENT_KEEP_ALIVE)) {
    check_configuration();
    return;
  }
  step_ = Step::CHECK_STATE;
  // Without a consumer time the last known remote state decides at once. Otherwise a heartbeat is
  // awaited, and if the consumer time elapses first, on_timeout reports 'E'.
  if (consumer_.count() <= 0) {
    on_state(host_->remote_state(id_));
    return;
  }
  deadline_ = host_->now() + consumer_;
}

// A started node keeps running and skips configuration. Any other state gets one
// reset-communication request and a second check; if the node is still not started after that, it
// is configured.
void BootSlave::on_state(uint8_t state) {
  if (state == STATE_START) {
    wait_heartbeat();  // kept alive: no configuration
  } else if (!reset_sent_) {
    reset_sent_ = true;
    host_->boot_reset_comm(id_);
    check_state();
  } else {
    check_configuration();
  }
}

void BootSlave::configure() {
  step_ = Step::CONFIGURE;
  host_->boot_configure(id_);
}

// The owner's report on boot_configure. It is ignored unless the configure step is current, so a
// late report after finish or cancel changes nothing.
void BootSlave::config_result(std::error_code ec) {
  if (step_ != Step::CONFIGURE) return;
  if (ec) {
    report_configuration_failure(id_, ec);
    finish('J');
    return;
  }
  wait_heartbeat();
}

// With no consumer time there is nothing to wait for, so the boot ends at once.
void BootSlave::wait_heartbeat() {
  if (consumer_.count() <= 0) {
    end();
    return;
  }
  step_ = Step::WAIT_HEARTBEAT;
  deadline_ = host_->now() + consumer_;
}

// Heartbeats matter only in the two steps that wait for one. In CHECK_STATE, the heartbeat's state
// decides the next step exactly as in on_state.
void BootSlave::on_heartbeat(uint8_t state) {
  if (step_ == Step::CHECK_STATE) {
    deadline_.reset();
    on_state(state);
  } else if (step_ == Step::WAIT_HEARTBEAT) {
    deadline_.reset();
    end();
  }
}

// Called by the owner; it acts only once the deadline has passed, so early calls do nothing. The
// deadline is cleared before dispatch so the handlers can set a new one. A pending wait callback
// is moved out before it is called, because it may install the next one.
void BootSlave::on_timeout() {
  if (!deadline_ || host_->now() < *deadline_) return;
  deadline_.reset();
  if (step_ == Step::RETRY_WAIT)
    start();
  else if (step_ == Step::CHECK_STATE)
    finish('E');
  else if (step_ == Step::WAIT_HEARTBEAT)
    finish('K');
  else if (step_ == Step::PROGRAM_WAIT && on_wait_)
    std::exchange(on_wait_, nullptr)();
}

// A node that is already started at this point is reported as 'L'. Otherwise a slave assigned for
// booting is started, unless the master's NMT startup value has the no-start bit set, and the boot
// ends successfully.
void BootSlave::end() {
  if (host_->remote_state(id_) == STATE_START) {
    finish('L');
    return;
  }
  const uint32_t booted = ASSIGNMENT_SLAVE | ASSIGNMENT_BOOT;
  if ((assignment() & booted) == booted &&
      !(host_->local_value(OBJ_NMT_STARTUP, 0) & STARTUP_NO_START))
    host_->boot_start(id_);
  finish(0);
}

void BootSlave::finish(char es) {
  const uint8_t remote = host_->remote_state(id_);
  // 'A' and an unknown remote state are reported as state 0; anything else passes the remote state
  // through.
  const uint8_t state = es == 'A' || remote == STATE_UNKNOWN ? 0 : remote;
  on_wait_ = nullptr;
  ++run_;
  step_ = Step::IDLE;
  deadline_.reset();
  // All run state is cleared before this call, so the owner may begin a new run from inside it.
  host_->boot_finished(id_, state, es);
}

}  // namespace co
}  // namespace lely
