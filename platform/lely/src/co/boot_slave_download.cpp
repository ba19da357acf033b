// The software check and program download of the boot-slave process
// (CiA 302-3), entered after the identity check:
//
//  - 0x1F81 bit 5 clear: no check, on to the configuration step.
//  - 0x1F55 (expected software identification) 0, or a read of 0x1F56:01
//    (program software identification) that fails: 'G'.
//  - 0x1F56:01 of the node equal to 0x1F55: no download; the configuration
//    date and time decide on the configuration step (0x1020 against 0x1F26
//    and 0x1F27: both equal skip it).
//  - Otherwise a download needs 0x1F81 bit 6 without keep-alive (bit 4),
//    else 'H'. Program control 0x1F51:01 is read and set to 0 (stop) unless
//    it is 0 already, then to 3 (clear); the master's 0x1F58 entry goes to
//    0x1F50:01 by block transfer, by segmented transfer when the block
//    transfer fails (refused or unanswered). 0x1F57:01 (flash status, an
//    UNSIGNED32) is polled every 100 ms while it shows busy (bit 0), is not
//    four bytes long or its read fails; an error in bits 1-7 is 'I'.
//    0x1F56:01 must then equal 0x1F55. 0x1F51:01 = 1 starts the program;
//    from 100 ms later it is polled every 100 ms until it reads 1. The
//    started program is checked again from the device type (0x1000) on, so
//    one that still differs from 0x1F55 is downloaded again.
//
// A program that stops or starts may not answer: the stop and start writes
// are sent once and their time-out is ignored. Every other SDO request of
// these steps is sent up to 4 times when it times out; other failures are
// 'I'. The polls have no limit of their own: a node that never shows its
// flash done or its program started keeps the process going until the owner
// ends it (an aborted read of the program control, or four time-outs in a
// row, still end it with 'I').
#include <lely/co/boot_diagnostics.hpp>
#include <lely/co/boot_slave.hpp>
#include <lely/co/object_dictionary.hpp>

#include "co/boot_slave_objects.hpp"

#include <utility>

namespace lely {
namespace co {

namespace {

using namespace boot_slave_objects;

constexpr uint16_t OBJ_STORED_CONFIGURATION = 0x1020;
constexpr uint16_t OBJ_CONFIGURATION_DATE = 0x1F26;
constexpr uint16_t OBJ_CONFIGURATION_TIME = 0x1F27;
constexpr uint16_t OBJ_PROGRAM_DATA = 0x1F50;
constexpr uint16_t OBJ_PROGRAM_CONTROL = 0x1F51;
constexpr uint16_t OBJ_EXPECTED_SOFTWARE = 0x1F55;
constexpr uint16_t OBJ_SOFTWARE_ID = 0x1F56;
constexpr uint16_t OBJ_FLASH_STATUS = 0x1F57;
constexpr uint16_t OBJ_PROGRAM_IMAGE = 0x1F58;

constexpr uint32_t ASSIGNMENT_CHECK_SOFTWARE = 0x20;
constexpr uint32_t ASSIGNMENT_UPDATE_SOFTWARE = 0x40;

constexpr uint8_t PROGRAM_STOP = 0;
constexpr uint8_t PROGRAM_START = 1;
constexpr uint8_t PROGRAM_CLEAR = 3;

constexpr uint32_t FLASH_BUSY = 0x01;
constexpr uint32_t FLASH_ERROR = 0xFE;

constexpr std::size_t FLASH_STATUS_SIZE = 4;

constexpr int SDO_ATTEMPTS = 4;
constexpr auto POLL_PERIOD = std::chrono::milliseconds(100);

bool timed_out(std::error_code ec) {
  return static_cast<uint32_t>(ec.value()) == SDO_TIMEOUT;
}

constexpr const char* SOFTWARE_ID_NAME = "Program software identification";
constexpr const char* PROGRAM_CONTROL_NAME = "Program control";

}  // namespace

void BootSlave::program_read(uint16_t idx, uint8_t subidx, ReadDone next,
                             int attempt) {
  step_ = Step::PROGRAM;
  const uint64_t run = run_;
  host_->boot_upload(
      id_, idx, subidx,
      [this, run, idx, subidx, next = std::move(next), attempt](
          std::error_code ec, std::vector<uint8_t> value) mutable {
        if (run != run_ || step_ != Step::PROGRAM) return;
        if (ec && timed_out(ec) && attempt < SDO_ATTEMPTS) {
          program_read(idx, subidx, std::move(next), attempt + 1);
          return;
        }
        next(ec, ec ? std::vector<uint8_t>() : std::move(value));
      });
}

void BootSlave::program_write(uint16_t idx, uint8_t subidx,
                              std::vector<uint8_t> value, bool block,
                              WriteDone next, int attempts) {
  step_ = Step::PROGRAM;
  const uint64_t run = run_;
  auto done = [this, run, idx, subidx, value, block, next = std::move(next),
               attempts](std::error_code ec, std::vector<uint8_t>) mutable {
    if (run != run_ || step_ != Step::PROGRAM) return;
    if (ec && timed_out(ec) && attempts > 1) {
      program_write(idx, subidx, std::move(value), block, std::move(next),
                    attempts - 1);
      return;
    }
    next(ec);
  };
  if (block)
    host_->boot_block_download(id_, idx, subidx, std::move(value), std::move(done));
  else
    host_->boot_download(id_, idx, subidx, std::move(value), std::move(done));
}

void BootSlave::program_after(std::chrono::milliseconds delay,
                              std::function<void()> next) {
  step_ = Step::PROGRAM_WAIT;
  on_wait_ = std::move(next);
  deadline_ = host_->now() + delay;
}

void BootSlave::check_software() {
  const uint32_t assignment = host_->local_value(OBJ_SLAVE_ASSIGNMENT, id_);
  if (!(assignment & ASSIGNMENT_CHECK_SOFTWARE)) {
    check_state();
    return;
  }
  const uint32_t expected = host_->local_value(OBJ_EXPECTED_SOFTWARE, id_);
  if (expected == 0) {
    finish('G');
    return;
  }
  step_ = Step::SOFTWARE;
  program_read(OBJ_SOFTWARE_ID, 1,
               [this, assignment, expected](std::error_code ec,
                                            std::vector<uint8_t> value) {
                 if (ec) {
                   report_boot_sdo_abort(id_, true, OBJ_SOFTWARE_ID, 1, SOFTWARE_ID_NAME, ec);
                   finish('G');
                 } else if (decode_unsigned(value) == expected) {
                   check_configuration();
                 } else if ((assignment & (ASSIGNMENT_UPDATE_SOFTWARE |
                                           ASSIGNMENT_KEEP_ALIVE)) !=
                            ASSIGNMENT_UPDATE_SOFTWARE) {
                   finish('H');
                 } else {
                   stop_program();
                 }
               });
}

void BootSlave::stop_program() {
  program_read(OBJ_PROGRAM_CONTROL, 1,
               [this](std::error_code ec, std::vector<uint8_t> control) {
                 if (!ec && decode_unsigned(control) == PROGRAM_STOP) {
                   clear_program();
                   return;
                 }
                 program_write(OBJ_PROGRAM_CONTROL, 1, {PROGRAM_STOP}, false,
                               [this](std::error_code ec) {
                                 if (ec && !timed_out(ec)) {
                                   report_boot_sdo_abort(id_, false, OBJ_PROGRAM_CONTROL, 1,
                                                         PROGRAM_CONTROL_NAME, ec);
                                   finish('I');
                                   return;
                                 }
                                 clear_program();
                               },
                               1);
               });
}

void BootSlave::clear_program() {
  program_write(OBJ_PROGRAM_CONTROL, 1, {PROGRAM_CLEAR}, false,
                [this](std::error_code ec) {
                  if (ec) {
                    report_boot_sdo_abort(id_, false, OBJ_PROGRAM_CONTROL, 1,
                                          PROGRAM_CONTROL_NAME, ec);
                    finish('I');
                    return;
                  }
                  download_program(true);
                });
}

void BootSlave::download_program(bool block) {
  program_write(OBJ_PROGRAM_DATA, 1, host_->local_bytes(OBJ_PROGRAM_IMAGE, id_),
                block, [this, block](std::error_code ec) {
                  if (!ec)
                    program_after(POLL_PERIOD, [this] { poll_flash_status(); });
                  else if (block)
                    download_program(false);
                  else {
                    report_boot_sdo_abort(id_, false, OBJ_PROGRAM_DATA, 1, "Program data", ec);
                    finish('I');
                  }
                });
}

void BootSlave::poll_flash_status() {
  program_read(OBJ_FLASH_STATUS, 1,
               [this](std::error_code ec, std::vector<uint8_t> value) {
                 // A read that is aborted or not answered, or an answer
                 // that is no UNSIGNED32, says nothing yet.
                 if (ec)
                   report_boot_sdo_abort(id_, true, OBJ_FLASH_STATUS, 1,
                                         "Flash status indication", ec);
                 if (ec || value.size() != FLASH_STATUS_SIZE) {
                   program_after(POLL_PERIOD, [this] { poll_flash_status(); });
                   return;
                 }
                 const auto status = static_cast<uint32_t>(decode_unsigned(value));
                 if (status & FLASH_ERROR) {
                   report_flash_status(status);
                   finish('I');
                 }
                 else if (status & FLASH_BUSY)
                   program_after(POLL_PERIOD, [this] { poll_flash_status(); });
                 else
                   check_program_id();
               });
}

void BootSlave::check_program_id() {
  program_read(OBJ_SOFTWARE_ID, 1,
               [this](std::error_code ec, std::vector<uint8_t> value) {
                 if (ec)
                   report_boot_sdo_abort(id_, true, OBJ_SOFTWARE_ID, 1, SOFTWARE_ID_NAME, ec);
                 if (ec || decode_unsigned(value) !=
                               host_->local_value(OBJ_EXPECTED_SOFTWARE, id_)) {
                   finish('I');
                   return;
                 }
                 start_program();
               });
}

void BootSlave::start_program() {
  program_write(OBJ_PROGRAM_CONTROL, 1, {PROGRAM_START}, false,
                [this](std::error_code ec) {
                  if (ec && !timed_out(ec)) {
                    report_boot_sdo_abort(id_, false, OBJ_PROGRAM_CONTROL, 1,
                                          PROGRAM_CONTROL_NAME, ec);
                    finish('I');
                    return;
                  }
                  program_after(POLL_PERIOD, [this] { poll_program_started(); });
                },
                1);
}

void BootSlave::poll_program_started() {
  program_read(OBJ_PROGRAM_CONTROL, 1,
               [this](std::error_code ec, std::vector<uint8_t> control) {
                 if (ec) {
                   report_boot_sdo_abort(id_, true, OBJ_PROGRAM_CONTROL, 1,
                                         PROGRAM_CONTROL_NAME, ec);
                   finish('I');
                 } else if (decode_unsigned(control) == PROGRAM_START) {
                   attempts_ = 0;
                   read_device_type();
                 } else {
                   program_after(POLL_PERIOD, [this] { poll_program_started(); });
                 }
               });
}

void BootSlave::check_configuration() {
  const uint32_t date = host_->local_value(OBJ_CONFIGURATION_DATE, id_);
  const uint32_t time = host_->local_value(OBJ_CONFIGURATION_TIME, id_);
  // Without both an expected date and time there is nothing to compare.
  if (date == 0 || time == 0) {
    configure();
    return;
  }
  program_read(OBJ_STORED_CONFIGURATION, 1,
               [this, date, time](std::error_code ec, std::vector<uint8_t> stored) {
                 if (ec)
                   report_boot_sdo_abort(id_, true, OBJ_STORED_CONFIGURATION, 1,
                                         "Configuration date", ec);
                 if (ec || decode_unsigned(stored) != date) {
                   configure();
                   return;
                 }
                 program_read(OBJ_STORED_CONFIGURATION, 2,
                              [this, time](std::error_code ec,
                                           std::vector<uint8_t> stored) {
                                if (ec)
                                  report_boot_sdo_abort(id_, true, OBJ_STORED_CONFIGURATION,
                                                        2, "Configuration time", ec);
                                if (ec || decode_unsigned(stored) != time)
                                  configure();
                                else
                                  wait_heartbeat();
                              });
               });
}

}  // namespace co
}  // namespace lely
