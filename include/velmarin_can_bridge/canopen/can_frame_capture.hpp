// Optional diagnostic recorder of every CAN frame the master reads and writes.
//
// Producers (the CAN event loop, threads writing frames) only queue a record;
// one writer thread formats the records as text lines into rotating files named
// canframe_YYYYMMDD_HHMMSS.log and deletes such files once they are older than
// the configured number of days. Nothing is logged or reported: a capture
// problem never affects CAN traffic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "velmarin_can_bridge/canopen/can_frame.hpp"
#include "velmarin_can_bridge/common/types.hpp"

namespace velmarin_can_bridge
{

class CanFrameCapture
{
public:
  /// One captured frame.
  struct FrameRecord
  {
    int64_t timestamp_ns = 0;  ///< system clock, nanoseconds since the Unix epoch
    uint32_t can_id = 0;
    uint8_t dlc = 0;           ///< as handed in, not limited to 8
    uint8_t data[8] = {};      ///< the first min(dlc, 8) bytes, the rest zero
    bool tx = false;           ///< written by the master (true) or read (false)
  };

  /// The clocks and periods of the writer. Production uses the defaults; tests
  /// shorten the purge period and may pin the wall clock.
  struct Timing
  {
    /// Wall clock in nanoseconds since the Unix epoch (time stamps, file
    /// names, the purge cut-off).
    std::function<int64_t()> system_now_ns;
    /// Time between two purge passes.
    std::chrono::nanoseconds purge_interval = std::chrono::seconds(60);
    /// Longest wait of an idle writer; also the cadence of idle purge checks.
    std::chrono::nanoseconds idle_wait = std::chrono::milliseconds(200);
  };

  /// Most records ever queued; later ones are dropped until the writer catches up.
  static constexpr std::size_t kMaxQueuedRecords = 200000;
  /// Directory used when the configuration names none.
  static constexpr const char * kDefaultDirectory = "/var/log/velmarin_can_bridge";
  /// Name of the fallback directory inside the system's temporary directory.
  static constexpr const char * kFallbackDirectoryName = "velmarin_can_bridge";

  explicit CanFrameCapture(FrameCaptureConfig config);
  CanFrameCapture(FrameCaptureConfig config, Timing timing);
  ~CanFrameCapture();

  CanFrameCapture(const CanFrameCapture &) = delete;
  CanFrameCapture & operator=(const CanFrameCapture &) = delete;

  /// Creates the directory (or the private fallback in the temporary
  /// directory) and starts the writer, if enabled and not running. Stays idle
  /// when no directory can be used. Throws std::filesystem::filesystem_error
  /// only when the system's temporary directory cannot be determined.
  void start();
  /// Writes every queued record, stops the writer and closes the file.
  void stop();

  /// Queues a frame the master read (`data` holds at least min(length, 8) bytes).
  void record_rx(uint32_t id, uint8_t length, const uint8_t * data);
  /// Queues a frame the master wrote.
  void record_tx(const CanFrame & frame);

  /// The directory files are written to (after start: the one actually used).
  std::filesystem::path directory_in_use() const {return directory;}
  /// True while the writer runs.
  bool is_running() const {return running.load();}
  /// Records waiting for the writer.
  std::size_t queued_records() const;
  /// Purge passes the writer has run (each may delete nothing).
  uint64_t purge_passes() const {return purge_count.load();}
  /// Records the writer took but could not write (no file, failed write).
  uint64_t lost_records() const {return lost_count.load();}

private:
  void enqueue(const FrameRecord & record);
  bool open_next_file();
  void close_file();
  void purge_old_files();
  void writer_loop();
  void write_record(const FrameRecord & record);
  bool use_fallback_directory();
  int64_t steady_now_ns() const;

  FrameCaptureConfig config;
  Timing timing;
  std::filesystem::path directory;
  std::filesystem::path current_path;
  int file = -1;  ///< descriptor of the open capture file; -1 when none is open
  int64_t file_bytes = 0;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<FrameRecord> queue;
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  std::thread writer;
  int64_t last_purge_ns = 0;  ///< steady clock
  std::atomic<uint64_t> purge_count{0};
  std::atomic<uint64_t> lost_count{0};
};

}  // namespace velmarin_can_bridge
