/*
 * Tests CanFrameCapture, which queues received and sent CAN frames. Between start and stop, a
 * writer thread appends one text line per frame to files named after the local second in which
 * they were opened. The tests drive it with a hand-moved clock passed in the Timing argument and
 * predict file names with the same local-time format. They cover the line format, size rotation,
 * restarts, purging of expired capture files, the queue cap, the fallback directory under TMPDIR
 * with its link and owner checks, and records lost to links or failed writes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "temp_directory.hpp"
#include "velmarin_can_bridge/canopen/can_frame_capture.hpp"

namespace velmarin_can_bridge
{
namespace
{

namespace fs = std::filesystem;
using testing::TempDirectory;

constexpr int64_t kSecond = 1000000000;
// 2026-12-11 05:17:00 UTC plus 123456789 ns.
constexpr int64_t kBaseNs = 1797059820LL * kSecond + 123456789;

// A wall clock that tests move by hand.
struct ManualClock
{
  // Atomic because the writer thread reads the time while the test thread advances it.
  std::atomic<int64_t> now{kBaseNs};
  // The returned function captures this, so the clock must outlive the capture. Each test declares
  // the clock first, so it is destroyed last.
  std::function<int64_t()> function()
  {
    return [this] {return now.load();};
  }
};

// Formats the whole seconds of ns in the machine's local time zone, as the file names and line
// stamps expect. The nanosecond part is dropped.
std::string local_stamp(int64_t ns, const char * format)
{
  const std::time_t t = static_cast<std::time_t>(ns / kSecond);
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[64];
  std::strftime(text, sizeof(text), format, &parts);
  return text;
}

std::string file_name_for(int64_t ns)
{
  return "canframe_" + local_stamp(ns, "%Y%m%d_%H%M%S") + ".log";
}

// Returns no lines while the file does not exist, which lets eventually() poll for a file the
// writer has not created yet.
std::vector<std::string> read_lines(const fs::path & path)
{
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line); ) {
    lines.push_back(line);
  }
  return lines;
}

// Purges as often as the writer wakes, and wakes every millisecond.
const CanFrameCapture::Timing kFastPurge{
  nullptr, std::chrono::milliseconds(1), std::chrono::milliseconds(1)};

FrameCaptureConfig enabled_config(const fs::path & dir)
{
  FrameCaptureConfig config;
  config.enabled = true;
  config.dir = dir.string();
  return config;
}

// Sets both access and modification time to seconds_ago before the real current time. An ASSERT
// failure here returns only from this helper.
void set_mtime(const fs::path & path, int64_t seconds_ago)
{
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(seconds_ago);
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void touch(const fs::path & path)
{
  std::ofstream(path) << "x\n";
}

// Points TMPDIR at a test directory for the lifetime of the object.
class ScopedTmpdir
{
public:
  explicit ScopedTmpdir(const fs::path & dir)
  {
    // Keeps any existing TMPDIR so the destructor can restore it, or unset TMPDIR if none was set.
    if (const char * old = ::getenv("TMPDIR")) {
      old_ = old;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir()
  {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

private:
  std::optional<std::string> old_;
};

TEST(CanFrameCaptureTest, DisabledCaptureTouchesNothing)
{
  TempDirectory tmp;
  FrameCaptureConfig config = enabled_config(tmp.path() / "captures");
  config.enabled = false;
  CanFrameCapture capture(config);
  capture.start();
  const uint8_t data[8] = {1, 2, 3};
  capture.record_rx(0x181, 3, data);
  capture.record_tx(CanFrame{});
  EXPECT_FALSE(capture.is_running());
  EXPECT_EQ(capture.queued_records(), 0u);
  capture.stop();
  // While capture is disabled, not even the configured directory is created.
  EXPECT_FALSE(fs::exists(tmp.path() / "captures"));
}

TEST(CanFrameCaptureTest, DefaultDirectoryWhenNoneConfigured)
{
  FrameCaptureConfig config;
  config.enabled = true;
  CanFrameCapture capture(config);
  // With capture enabled and no directory set, this fixed path is used. It is read without start,
  // so nothing is created.
  EXPECT_EQ(capture.directory_in_use(), fs::path("/var/log/velmarin_can_bridge"));
}

TEST(CanFrameCaptureTest, WritesOneLinePerFrameInOrder)
{
  TempDirectory tmp;
  ManualClock clock;
  const fs::path dir = tmp.path() / "a" / "b";
  CanFrameCapture capture(enabled_config(dir), {clock.function(), std::chrono::seconds(60)});
  capture.start();
  ASSERT_TRUE(capture.is_running());

  const uint8_t tpdo[8] = {0x01, 0x02, 0x03, 0x04, 0x0A, 0xFF, 0x00, 0x7F};
  capture.record_rx(0x181, 8, tpdo);
  CanFrame nmt = make_nmt_frame(NmtCommand::Start, 5);
  // This step moves the fraction from .123456789 to exactly .500000000. Lines print truncated
  // microseconds, while the epoch field keeps full nanoseconds.
  clock.now += 376543211;  // .500000
  capture.record_tx(nmt);
  const uint8_t long_frame[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // A 12-byte frame records its length as 12, but only its first eight data bytes appear. The id
  // 0x12345 prints five digits; shorter ids are padded to four.
  capture.record_rx(0x12345, 12, long_frame);
  // A zero length with null data is accepted and prints a length of 00 and no bytes.
  capture.record_rx(0x080, 0, nullptr);
  capture.stop();  // everything recorded before stop reaches the file

  // All four records fall in kBaseNs's second, so one file holds them, inside the nested a/b that
  // was created for it.
  const fs::path file = dir / file_name_for(kBaseNs);
  const std::vector<std::string> lines = read_lines(file);
  ASSERT_EQ(lines.size(), 4u) << file;
  const std::string day = local_stamp(kBaseNs, "%Y-%m-%d %H:%M:%S");
  const std::string e0 = std::to_string(kBaseNs);
  const std::string e1 = std::to_string(kBaseNs + 376543211);
  EXPECT_EQ(lines[0], day + ".123456 RX 0x0181 08 01 02 03 04 0A FF 00 7F epoch=" + e0);
  EXPECT_EQ(lines[1], day + ".500000 TX 0x0000 02 01 05 epoch=" + e1);
  EXPECT_EQ(lines[2], day + ".500000 RX 0x12345 12 01 02 03 04 05 06 07 08 epoch=" + e1);
  EXPECT_EQ(lines[3], day + ".500000 RX 0x0080 00 epoch=" + e1);
}

TEST(CanFrameCaptureTest, RotatesAtTheSizeLimitIntoTheNextSecondsFile)
{
  TempDirectory tmp;
  ManualClock clock;
  FrameCaptureConfig config = enabled_config(tmp.path());
  config.max_file_bytes = 10;  // every line fills a file
  CanFrameCapture capture(config, {clock.function(), std::chrono::seconds(60)});
  capture.start();
  const fs::path first = tmp.path() / file_name_for(kBaseNs);
  const fs::path second = tmp.path() / file_name_for(kBaseNs + kSecond);
  const uint8_t data[2] = {0xAA, 0xBB};

  capture.record_rx(0x181, 2, data);
  // Waiting until each line is on disk before the clock moves makes the result independent of when
  // the writer thread runs.
  ASSERT_TRUE(testing::eventually([&] {return read_lines(first).size() == 1;}));
  // Within the same second a rotation continues the same file.
  capture.record_rx(0x182, 2, data);
  ASSERT_TRUE(testing::eventually([&] {return read_lines(first).size() == 2;}));
  // One second later, the next rotation opens the file named for kBaseNs + 1 s.
  clock.now += kSecond;
  capture.record_rx(0x183, 2, data);
  capture.stop();

  EXPECT_EQ(read_lines(first).size(), 2u);
  const std::vector<std::string> lines = read_lines(second);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("RX 0x0183 02 AA BB"), std::string::npos) << lines[0];
}

TEST(CanFrameCaptureTest, RestartAfterStopAppendsToTheSameSecondsFile)
{
  TempDirectory tmp;
  ManualClock clock;
  CanFrameCapture capture(enabled_config(tmp.path()), {clock.function(), std::chrono::seconds(60)});
  const uint8_t data[1] = {7};
  capture.start();
  capture.record_rx(0x701, 1, data);
  capture.stop();
  capture.record_rx(0x702, 1, data);  // queued while idle, written after restart
  capture.start();
  capture.record_rx(0x703, 1, data);
  capture.stop();
  // Three lines in one file show that a restart appends to the same-second file instead of
  // truncating it.
  const std::vector<std::string> lines = read_lines(tmp.path() / file_name_for(kBaseNs));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("0x0702"), std::string::npos);
  EXPECT_NE(lines[2].find("0x0703"), std::string::npos);
}

TEST(CanFrameCaptureTest, PurgesOnlyExpiredCaptureFiles)
{
  TempDirectory tmp;
  const fs::path dir = tmp.path();
  const int64_t day = 86400;
  // Only this first file is a regular file, matches both the canframe_ prefix and the .log suffix,
  // and is older than the two-day ttl at three days. The others are too recent, differ in prefix
  // or suffix, or are a directory.
  touch(dir / "canframe_20200101_000000.log");
  set_mtime(dir / "canframe_20200101_000000.log", 3 * day);
  touch(dir / "canframe_recent.log");
  set_mtime(dir / "canframe_recent.log", 1 * day);
  touch(dir / "other.log");
  set_mtime(dir / "other.log", 30 * day);
  touch(dir / "canframe_.lo");
  set_mtime(dir / "canframe_.lo", 30 * day);
  touch(dir / "canframe_x.txt");
  set_mtime(dir / "canframe_x.txt", 30 * day);
  fs::create_directory(dir / "canframe_dir.log");
  set_mtime(dir / "canframe_dir.log", 30 * day);

  FrameCaptureConfig config = enabled_config(dir);
  config.ttl_days = 2;
  CanFrameCapture capture(config, kFastPurge);
  capture.start();
  // Waiting for completed passes, not for a fixed time, keeps the test quick under kFastPurge.
  ASSERT_TRUE(testing::eventually([&] {return capture.purge_passes() >= 2;}));
  capture.stop();

  EXPECT_FALSE(fs::exists(dir / "canframe_20200101_000000.log"));
  EXPECT_TRUE(fs::exists(dir / "canframe_recent.log"));
  EXPECT_TRUE(fs::exists(dir / "other.log"));
  EXPECT_TRUE(fs::exists(dir / "canframe_.lo"));
  EXPECT_TRUE(fs::exists(dir / "canframe_x.txt"));
  EXPECT_TRUE(fs::exists(dir / "canframe_dir.log"));
}

// A time-to-live of zero, a negative one, or one so long that days * 86400 s
// exceeds 32 bits (or nanoseconds would exceed 64) never deletes anything.
TEST(CanFrameCaptureTest, NoTimeToLiveDeletesRecentOrAllFiles)
{
  // 25000 days is 25000 × 86400 = 2160000000 seconds, just above 2147483647. A wrapped product
  // would turn negative and make every file look expired.
  for (int32_t ttl : {0, -5, 25000, 2147483647}) {
    TempDirectory tmp;
    touch(tmp.path() / "canframe_20200101_000000.log");
    // At 400 days the file is older than a ttl of 0 or -5, so surviving shows that those values
    // turn purging off instead of purging everything.
    set_mtime(tmp.path() / "canframe_20200101_000000.log", 400 * 86400);
    FrameCaptureConfig config = enabled_config(tmp.path());
    config.ttl_days = ttl;
    CanFrameCapture capture(config, kFastPurge);
    capture.start();
    ASSERT_TRUE(testing::eventually([&] {return capture.purge_passes() >= 2;}));
    capture.stop();
    EXPECT_TRUE(fs::exists(tmp.path() / "canframe_20200101_000000.log")) << "ttl " << ttl;
  }
}

TEST(CanFrameCaptureTest, QueueIsCappedWhileNoWriterRuns)
{
  TempDirectory tmp;
  CanFrameCapture capture(enabled_config(tmp.path()));  // enabled but never started
  const uint8_t data[8] = {};
  // The record beyond the cap is dropped, because nothing drains the queue, so the count stays at
  // kMaxQueuedRecords.
  for (std::size_t i = 0; i < CanFrameCapture::kMaxQueuedRecords + 1; ++i) {
    capture.record_rx(0x181, 8, data);
  }
  EXPECT_EQ(capture.queued_records(), CanFrameCapture::kMaxQueuedRecords);
}

TEST(CanFrameCaptureTest, FallsBackToAPrivateTemporaryDirectory)
{
  TempDirectory tmp;
  // Redirects the fallback into this test's own directory.
  ScopedTmpdir tmpdir(tmp.path());
  touch(tmp.path() / "plain_file");
  // A directory below a regular file can never be created.
  CanFrameCapture capture(enabled_config(tmp.path() / "plain_file" / "sub"));
  capture.start();
  ASSERT_TRUE(capture.is_running());
  // The fallback is velmarin_can_bridge directly under TMPDIR.
  const fs::path fallback = tmp.path() / "velmarin_can_bridge";
  EXPECT_EQ(capture.directory_in_use(), fallback);
  struct stat st{};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  // Mode 0700: only the owner may read, write or enter the fallback.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const uint8_t data[1] = {1};
  capture.record_rx(0x181, 1, data);
  capture.stop();
  // The file name here follows the real clock, so lines are counted over every file instead of
  // predicting the name.
  std::size_t files = 0;
  for (const auto & entry : fs::directory_iterator(fallback)) {
    files += read_lines(entry.path()).size();
  }
  EXPECT_EQ(files, 1u);
}

TEST(CanFrameCaptureTest, RefusesAFallbackThatIsALink)
{
  TempDirectory tmp;
  ScopedTmpdir tmpdir(tmp.path());
  touch(tmp.path() / "plain_file");
  fs::create_directory(tmp.path() / "elsewhere");
  // The fallback name is a directory link made before start, which the capture must refuse.
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "velmarin_can_bridge");
  CanFrameCapture capture(enabled_config(tmp.path() / "plain_file" / "sub"));
  capture.start();
  EXPECT_FALSE(capture.is_running());
  capture.stop();
  // Nothing was written through the link into its target.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

// The fallback used by one start is checked again by the next one: a link put
// in its place meanwhile is refused as well.
TEST(CanFrameCaptureTest, RestartChecksTheFallbackAgain)
{
  TempDirectory tmp;
  ScopedTmpdir tmpdir(tmp.path());
  touch(tmp.path() / "plain_file");
  const fs::path fallback = tmp.path() / "velmarin_can_bridge";
  CanFrameCapture capture(enabled_config(tmp.path() / "plain_file" / "sub"));
  capture.start();
  ASSERT_TRUE(capture.is_running());
  capture.stop();

  // Between the two starts the real fallback directory is replaced by a link.
  fs::remove_all(fallback);
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", fallback);
  capture.start();
  EXPECT_FALSE(capture.is_running());
  const uint8_t data[1] = {1};
  capture.record_rx(0x181, 1, data);
  capture.stop();
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

TEST(CanFrameCaptureTest, RefusesAFallbackOwnedBySomeoneElse)
{
  TempDirectory tmp;
  ScopedTmpdir tmpdir(tmp.path());
  touch(tmp.path() / "plain_file");
  const fs::path fallback = tmp.path() / "velmarin_can_bridge";
  fs::create_directory(fallback);
  // Changing the owner needs privileges. Without them the test is skipped instead of failing.
  if (::chown(fallback.c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "changing the owner needs privileges";
  }
  CanFrameCapture capture(enabled_config(tmp.path() / "plain_file" / "sub"));
  capture.start();
  EXPECT_FALSE(capture.is_running());
  EXPECT_TRUE(fs::is_empty(fallback));
}

TEST(CanFrameCaptureTest, NeverWritesThroughALinkedCaptureFile)
{
  TempDirectory tmp;
  ManualClock clock;
  const fs::path victim = tmp.path() / "victim";
  touch(victim);
  const auto victim_size = fs::file_size(victim);
  fs::create_directory(tmp.path() / "captures");
  // The file name for the first record's second already exists as a link to victim.
  fs::create_symlink(victim, tmp.path() / "captures" / file_name_for(kBaseNs));
  CanFrameCapture capture(enabled_config(tmp.path() / "captures"),
    {clock.function(), std::chrono::seconds(60)});
  capture.start();
  const uint8_t data[1] = {1};
  capture.record_rx(0x181, 1, data);
  capture.stop();
  // victim keeps its size and the record is counted as lost instead.
  EXPECT_EQ(fs::file_size(victim), victim_size);
  EXPECT_EQ(capture.lost_records(), 1u);
}

// A failed write loses that record only: the file is closed and the next
// record opens it again.
TEST(CanFrameCaptureTest, RecoversFromAFailedWrite)
{
  TempDirectory tmp;
  ManualClock clock;
  CanFrameCapture capture(enabled_config(tmp.path()), {clock.function(), std::chrono::seconds(60)});
  const fs::path file = tmp.path() / file_name_for(kBaseNs);
  const uint8_t data[1] = {1};
  capture.start();
  capture.record_rx(0x181, 1, data);
  ASSERT_TRUE(testing::eventually([&] {return read_lines(file).size() == 1;}));

  struct rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring the
  // signal turns the oversized write into an ordinary error.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old_limit;
  // The limit equals the file's current size, so any further byte fails while the existing line
  // stays intact.
  tight.rlim_cur = static_cast<rlim_t>(fs::file_size(file));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  capture.record_rx(0x182, 1, data);  // fails: the file may not grow
  const bool failed = testing::eventually([&] {return capture.lost_records() == 1;});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(failed);

  capture.record_rx(0x183, 1, data);
  capture.stop();
  const std::vector<std::string> lines = read_lines(file);
  // The first line stays intact and 0x183 follows it directly, so nothing of 0x182 reached the
  // file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("0x0183"), std::string::npos);
}

}  // namespace
}  // namespace velmarin_can_bridge
