// The NMT master's "boot slave" process for one node (CiA 302-2, 4.2),
// driven by the owner through a Host interface. The heartbeat consumer time
// of the node is taken from the Host when the process starts.
//
//  1. 0x1F81 (NMT slave assignment) of the node must have bit 0 set, else the
//     process ends with error status 'A' (reported state 0). Without bit 2
//     (may be booted) it goes straight to step 6.
//  2. Upload of 0x1000 (device type). It is tried four times; without an
//     answer the process starts again one second later, without a report.
//  3. Checks against 0x1F84 (device type, 'C') and 0x1F85 to 0x1F88 (vendor-
//     ID 'D', product code 'M', revision 'N', serial number 'O', compared with
//     0x1018 sub-indices 1 to 4). An expected value of 0 skips the check. A
//     read of 0x1018 that times out is sent up to four times.
//  4. Software version and program download (CiA 302-3), when 0x1F81 bit 5
//     asks for the check: see boot_slave_download.cpp. A started program is
//     checked again from step 2.
//  5. With 0x1F81 bit 4 (keep alive) the next heartbeat tells the node's
//     state ('E' when none comes within the consumer time): an operational
//     node skips the configuration; any other is sent NMT Reset Communication
//     once and configured after its next heartbeat. Otherwise the node is
//     configured: when 0x1F26 and 0x1F27 (expected configuration date and
//     time) are both set for the node and equal its 0x1020:01 and :02, the
//     configuration is skipped; else the owner's configuration step runs (no
//     time-out) and an error ends the process with 'J'.
//  6. With a consumer time, a heartbeat must arrive within it, else 'K'.
//  7. A node found operational ends the process with 'L'. Otherwise NMT Start
//     is sent when 0x1F81 has bits 0 and 2 set, unless 0x1F80 (NMT startup)
//     bit 3 leaves the start to the application; the process ends with 0.
//
// Reports carry the last NMT state the master received from the node (0 when
// none came), not a state the master's own NMT Start may have set. Boot-ups
// of the node during the process do not concern it.
#ifndef LELY_CO_BOOT_SLAVE_HPP_
#define LELY_CO_BOOT_SLAVE_HPP_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace lely {
namespace co {

/// The text of a CiA 302-2 boot error status ('A' to 'O'), "" for 0.
const char* boot_error_text(char es) noexcept;

class BootSlave {
 public:
  using Time = std::chrono::nanoseconds;
  using UploadDone = std::function<void(std::error_code, std::vector<uint8_t>)>;

  /// What the process needs from its master.
  class Host {
   public:
    virtual ~Host() = default;
    /// The current time.
    virtual Time now() const = 0;
    /// A value of the master's own dictionary (0 when absent).
    virtual uint32_t local_value(uint16_t idx, uint8_t subidx) const = 0;
    /// The last NMT state the node reported by heartbeat (0xFF: none).
    virtual uint8_t remote_state(uint8_t id) const = 0;
    /// The bytes of an entry of the master's own dictionary (empty when
    /// absent).
    virtual std::vector<uint8_t> local_bytes(uint16_t idx,
                                             uint8_t subidx) const = 0;
    /// Uploads a value of the node with the boot's SDO client.
    virtual void boot_upload(uint8_t id, uint16_t idx, uint8_t subidx,
                             UploadDone done) = 0;
    /// Downloads a value to the node with the boot's SDO client.
    virtual void boot_download(uint8_t id, uint16_t idx, uint8_t subidx,
                               std::vector<uint8_t> value, UploadDone done) = 0;
    /// Downloads a value by SDO block transfer.
    virtual void boot_block_download(uint8_t id, uint16_t idx, uint8_t subidx,
                                     std::vector<uint8_t> value,
                                     UploadDone done) = 0;
    /// Starts the configuration step; the owner answers with config_result().
    virtual void boot_configure(uint8_t id) = 0;
    /// The heartbeat consumer time of the node.
    virtual std::chrono::milliseconds consumer_time(uint8_t id) const = 0;
    /// Sends NMT Start to the node.
    virtual void boot_start(uint8_t id) = 0;
    /// Sends NMT Reset Communication to the node.
    virtual void boot_reset_comm(uint8_t id) = 0;
    /// The process ended: the node's state and error status (0 on success).
    virtual void boot_finished(uint8_t id, uint8_t state, char es) = 0;
  };

  BootSlave(uint8_t id, Host& host) : id_(id), host_(&host) {}

  /// Starts (or restarts) the process.
  void start();
  /// Ends the process without a report.
  void cancel() noexcept;

  bool active() const noexcept { return step_ != Step::IDLE; }
  /// True during the configuration step.
  bool configuring() const noexcept { return step_ == Step::CONFIGURE; }

  /// The result of the configuration step.
  void config_result(std::error_code ec);
  /// A heartbeat of the node (not a boot-up); the Host reports its state
  /// from now on.
  void on_heartbeat(uint8_t state);
  /// The expiry of deadline().
  void on_timeout();
  /// When the process waits for time to pass.
  std::optional<Time> deadline() const noexcept { return deadline_; }

 private:
  enum class Step {
    IDLE,
    DEVICE_TYPE,
    IDENTITY,
    SOFTWARE,
    PROGRAM,
    PROGRAM_WAIT,
    CHECK_STATE,
    CONFIGURE,
    WAIT_HEARTBEAT,
    RETRY_WAIT
  };

  void read_device_type();
  void check_identity(uint8_t subidx, int attempt = 1);
  // The software check and program download (boot_slave_download.cpp).
  using ReadDone = std::function<void(std::error_code, std::vector<uint8_t>)>;
  using WriteDone = std::function<void(std::error_code)>;
  void check_software();
  void program_read(uint16_t idx, uint8_t subidx, ReadDone next,
                    int attempt = 1);
  void program_write(uint16_t idx, uint8_t subidx, std::vector<uint8_t> value,
                     bool block, WriteDone next, int attempts = 4);
  void program_after(std::chrono::milliseconds delay, std::function<void()> next);
  void stop_program();
  void clear_program();
  void download_program(bool block);
  void poll_flash_status();
  void check_program_id();
  void start_program();
  void poll_program_started();
  void check_configuration();
  void check_state();
  void on_state(uint8_t state);
  void configure();
  void wait_heartbeat();
  void end();
  void finish(char es);
  uint32_t assignment() const;

  uint8_t id_;
  Host* host_;
  Step step_{Step::IDLE};
  std::optional<Time> deadline_;
  // Guards completions of uploads that belong to an earlier run.
  uint64_t run_{0};
  std::chrono::milliseconds consumer_{0};
  // Reads of 0x1000 in the current run.
  int attempts_{0};
  // The keep-alive check has reset the node's communication.
  bool reset_sent_{false};
  std::function<void()> on_wait_;
};

}  // namespace co
}  // namespace lely

#endif  // LELY_CO_BOOT_SLAVE_HPP_
