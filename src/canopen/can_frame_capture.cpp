/*
 * Records received and sent CAN frames to rotating text files on a background writer thread.
 * record_rx and record_tx stamp each frame with the injectable system clock and queue it under the
 * mutex; a frame is dropped when kMaxQueuedRecords are already waiting. writer_loop pops records
 * and opens a new time-named file when none is open or the current one has reached max_file_bytes,
 * then writes one line per record. At most once per purge interval, it deletes capture files older
 * than ttl_days. start creates the directory and the writer, and stop wakes and joins the writer,
 * then closes the file.
 */
#include "velmarin_can_bridge/canopen/can_frame_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

namespace velmarin_can_bridge
{
namespace
{

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

int64_t system_clock_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whole seconds of a nanosecond time stamp, rounded towards minus infinity.
int64_t floor_seconds(int64_t ns)
{
  int64_t seconds = ns / kNanosPerSecond;
  // Division truncates toward zero. For -1500000000 ns the quotient is -1 with remainder
  // -500000000, and the decrement gives -2.
  if (ns % kNanosPerSecond < 0) {
    --seconds;
  }
  return seconds;
}

std::tm local_time(int64_t seconds)
{
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  return parts;
}

std::filesystem::path configured_directory(const FrameCaptureConfig & config)
{
  return config.dir.empty() ? std::filesystem::path(CanFrameCapture::kDefaultDirectory) :
         std::filesystem::path(config.dir);
}

bool is_capture_file_name(const std::string & name)
{
  // The 13 in the length test is the prefix (9) plus the suffix (4). The two compares therefore
  // never overlap or run past the name, and "canframe_.log" itself matches.
  static const std::string prefix = "canframe_";
  static const std::string suffix = ".log";
  return name.size() >= 13 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Writes all of `size` bytes; false on any error (the tail may be missing).
bool write_all(int fd, const char * bytes, std::size_t size)
{
  while (size > 0) {
    // A short write advances past the bytes written and retries the rest. EINTR retries with no
    // progress.
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The fallback lives in a directory every user can write to: create it private
// to us, and refuse one that someone else prepared (a link, or not ours).
bool private_directory_usable(const std::filesystem::path & path)
{
  if (::mkdir(path.c_str(), 0700) == 0) {
    return true;
  }
  if (errno != EEXIST) {
    return false;
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a directory fails the S_ISDIR test. The
  // directory must also belong to the effective uid.
  if (::lstat(path.c_str(), &st) != 0) {
    return false;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

CanFrameCapture::CanFrameCapture(FrameCaptureConfig config)
: CanFrameCapture(std::move(config), Timing{})
{
}

CanFrameCapture::CanFrameCapture(FrameCaptureConfig config, Timing timing)
: config(std::move(config)),
  timing(std::move(timing)),
  directory(configured_directory(this->config))
{
  // An empty clock hook falls back to the real system clock.
  if (!this->timing.system_now_ns) {
    this->timing.system_now_ns = system_clock_now_ns;
  }
}

CanFrameCapture::~CanFrameCapture()
{
  stop();
}

int64_t CanFrameCapture::steady_now_ns() const
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool CanFrameCapture::use_fallback_directory()
{
  // directory is switched to the fallback even when the check then fails. In that case start
  // returns without a writer.
  directory = std::filesystem::temp_directory_path() / kFallbackDirectoryName;
  return private_directory_usable(directory);
}

void CanFrameCapture::start()
{
  // A disabled capture or one already running is left as it is.
  if (!config.enabled || running.load()) {
    return;
  }
  // Chosen afresh each time: a fallback used before is checked again rather
  // than trusted, since it lives in a directory everyone can write to.
  directory = configured_directory(config);
  std::error_code ec;
  // The error_code overload does not throw, and an existing directory is not an error.
  std::filesystem::create_directories(directory, ec);
  // The fallback is tried only when the configured directory could not be created. If it is
  // unusable too, running stays false and no thread starts.
  if (ec && !use_fallback_directory()) {
    return;
  }
  // The flags are set before the thread starts, so the writer never sees a stale stop request.
  running = true;
  stop_requested = false;
  // Setting this to now makes the first purge wait a full interval after start.
  last_purge_ns = steady_now_ns();
  writer = std::thread([this] {writer_loop();});
}

void CanFrameCapture::stop()
{
  // A stop without a successful start returns here; the destructor relies on this.
  if (!running.load()) {
    return;
  }
  {
    // Under the mutex so that the writer cannot miss the wake-up between its
    // test and its wait.
    std::lock_guard<std::mutex> lock(mutex);
    stop_requested = true;
  }
  cv.notify_all();
  // The writer is joined before close_file, so it is no longer touching the descriptor when it is
  // closed. running drops last.
  if (writer.joinable()) {
    writer.join();
  }
  close_file();
  running = false;
}

void CanFrameCapture::record_rx(uint32_t id, uint8_t length, const uint8_t * data)
{
  if (!config.enabled) {
    return;
  }
  FrameRecord record;
  record.timestamp_ns = timing.system_now_ns();
  record.can_id = id;
  // dlc keeps the given length even above 8, but at most 8 bytes are copied. The n > 0 test lets
  // data be null when length is 0.
  record.dlc = length;
  const std::size_t n = std::min<std::size_t>(length, 8);
  if (n > 0) {
    std::memcpy(record.data, data, n);
  }
  record.tx = false;
  enqueue(record);
}

void CanFrameCapture::record_tx(const CanFrame & frame)
{
  if (!config.enabled) {
    return;
  }
  FrameRecord record;
  record.timestamp_ns = timing.system_now_ns();
  record.can_id = frame.id;
  record.dlc = frame.len;
  std::memcpy(record.data, frame.data, std::min<std::size_t>(frame.len, 8));
  record.tx = true;
  enqueue(record);
}

std::size_t CanFrameCapture::queued_records() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return queue.size();
}

void CanFrameCapture::enqueue(const FrameRecord & record)
{
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A full queue drops the frame silently; lost_count is not increased.
    if (queue.size() >= kMaxQueuedRecords) {
      return;
    }
    was_empty = queue.empty();
    queue.push_back(record);
  }
  // The writer waits only on an empty queue.
  if (was_empty) {
    cv.notify_one();
  }
}

void CanFrameCapture::close_file()
{
  if (file >= 0) {
    ::close(file);
    file = -1;
  }
  file_bytes = 0;
}

bool CanFrameCapture::open_next_file()
{
  close_file();
  // The name has the form canframe_YYYYMMDD_HHMMSS.log in local time. Reopening within the same
  // second gets the same file, appended to, with file_bytes starting from its current size.
  const std::tm t = local_time(floor_seconds(timing.system_now_ns()));
  char name[64];
  std::snprintf(name, sizeof(name), "%s%04d%02d%02d_%02d%02d%02d%s", "canframe_",
    t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ".log");
  current_path = directory / name;
  // Never through a symbolic link: the directory may be shared.
  const int fd = ::open(current_path.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // On failure file stays -1, and writer_loop counts the record as lost.
  if (fd < 0) {
    return false;
  }
  struct stat st{};
  // An existing non-regular file, such as a FIFO, is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  file = fd;
  file_bytes = static_cast<int64_t>(st.st_size);
  return true;
}

void CanFrameCapture::write_record(const FrameRecord & record)
{
  const int64_t seconds = floor_seconds(record.timestamp_ns);
  // Take 1500000123 ns: seconds is 1 and micros is 1500000 - 1000000 = 500000. For -1500000000 ns,
  // seconds is -2 and micros is -1500000 + 2000000 = 500000.
  const long long micros = static_cast<long long>(record.timestamp_ns / 1000 - seconds * 1000000);
  const std::tm t = local_time(seconds);

  char line[160];
  // The line has the form date, time with microseconds, RX or TX, the id as 0x%04X and the
  // two-digit dlc, followed by the data bytes and epoch=<ns>.
  int len = std::snprintf(line, sizeof(line),
      "%04d-%02d-%02d %02d:%02d:%02d.%06lld %s 0x%04X %02u",
      t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, micros,
      record.tx ? "TX" : "RX", static_cast<unsigned>(record.can_id),
      static_cast<unsigned>(record.dlc));
  const std::size_t n = std::min<std::size_t>(record.dlc, 8);
  // snprintf returns the length it wanted, which can pass the buffer end. The loop stops once the
  // line is full, and the clamp below cuts len back to the characters actually stored.
  for (std::size_t i = 0; i < n && len < static_cast<int>(sizeof(line)); ++i) {
    len += std::snprintf(line + len, sizeof(line) - len, " %02X", record.data[i]);
  }
  len = std::min(len, static_cast<int>(sizeof(line)) - 1);
  std::string text(line, static_cast<std::size_t>(len));
  text += " epoch=";
  text += std::to_string(record.timestamp_ns);
  // The count includes the newline, and file_bytes grows only when the whole line was written.
  const int64_t counted = static_cast<int64_t>(text.size()) + 1;
  text += '\n';

  // After a failed write the file is closed, so the next record's file >= 0 test fails and
  // open_next_file is tried again.
  if (!write_all(file, text.data(), text.size())) {
    // Start over with a fresh descriptor for the next record.
    close_file();
    ++lost_count;
    return;
  }
  file_bytes += counted;
}

void CanFrameCapture::writer_loop()
{
  // If this first open fails, the loop retries it for each record.
  open_next_file();
  const int64_t purge_interval_ns = static_cast<int64_t>(timing.purge_interval.count());
  for (;;) {
    FrameRecord record;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The deadline is fixed before the inner loop, so spurious wake-ups do not stretch the idle
      // wait beyond idle_wait.
      const auto deadline = std::chrono::steady_clock::now() + timing.idle_wait;
      while (!stop_requested.load() && queue.empty()) {
        if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
          break;
        }
      }
      // The writer returns only when the queue is empty. Records still queued when stop is
      // requested are therefore written first.
      if (queue.empty()) {
        if (stop_requested.load()) {
          return;
        }
        const int64_t now = steady_now_ns();
        if (now - last_purge_ns >= purge_interval_ns) {
          last_purge_ns = now;
          purge_old_files();
        }
        continue;
      }
      // The record is copied out and the lock is released before any file I/O, so producers never
      // wait on disk writes.
      record = queue.front();
      queue.pop_front();
    }

    bool ready = file >= 0 || open_next_file();
    // Rotation is checked before each write, so a file can exceed max_file_bytes by at most one
    // line.
    if (ready && file_bytes >= config.max_file_bytes) {
      ready = open_next_file();
    }
    if (ready) {
      write_record(record);
    } else {
      ++lost_count;
    }

    const int64_t now = steady_now_ns();
    if (now - last_purge_ns >= purge_interval_ns) {
      last_purge_ns = now;
      purge_old_files();
    }
  }
}

void CanFrameCapture::purge_old_files()
{
  // purge_count counts every call, including calls when purging is disabled.
  ++purge_count;
  // A ttl_days below 1 turns deletion off.
  if (config.ttl_days < 1) {
    return;
  }
  // In seconds and 64 bits: no time-to-live can push the cut-off into the future.
  const int64_t cutoff_s = floor_seconds(timing.system_now_ns()) -
    static_cast<int64_t>(config.ttl_days) * kSecondsPerDay;

  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) {
    return;
  }
  // Any iteration error ends this pass; the next interval tries again.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      return;
    }
    const std::filesystem::path path = it->path();
    const std::string name = path.filename().string();
    // Only files named like capture files are considered, so other files in the directory are
    // never removed.
    if (!is_capture_file_name(name)) {
      continue;
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // Only a file whose modification time is strictly before the cut-off is removed. Removal
    // errors are ignored.
    if (static_cast<int64_t>(st.st_mtime) < cutoff_s) {
      std::error_code remove_ec;
      std::filesystem::remove(path, remove_ec);
    }
  }
}

}  // namespace velmarin_can_bridge
