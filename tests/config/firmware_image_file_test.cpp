#include "temp_dir.hpp"

#include <velmarin_can_bridge/config/firmware_image_file.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace velmarin_can_bridge
{
namespace
{

namespace fs = std::filesystem;
using Outcome = FirmwareImageRead::Outcome;
using test::TempDir;

constexpr uint64_t kNoLimit = ~uint64_t{0};

TEST(FirmwareImageFile, ReadsARegularFileWholeWithinItsLimit)
{
  TempDir dir;
  const std::string content(10000, 'a');
  const std::string path = dir.write("fw.bin", content);
  for (const uint64_t limit : {uint64_t{10000}, kNoLimit}) {
    const FirmwareImageRead read = read_firmware_image(path, limit);
    ASSERT_EQ(read.outcome, Outcome::Read);
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), content);
  }
  EXPECT_EQ(read_firmware_image(dir.write("empty.bin", ""), 0).outcome, Outcome::Read);
}

TEST(FirmwareImageFile, AFileLargerThanTheLimitIsRefusedBeforeAnythingIsRead)
{
  TempDir dir;
  const std::string path = dir.write("fw.bin", std::string(1001, 'a'));
  FirmwareImageRead read = read_firmware_image(path, 1000);
  EXPECT_EQ(read.outcome, Outcome::TooLarge);
  EXPECT_TRUE(read.bytes.empty());

  // A sparse file of 2 TiB: allocating or reading it would fail the test
  // (the sanitizer refuses allocations of that size), refusing it costs nothing.
  const std::string huge = dir.write("huge.bin", "");
  if (::truncate(huge.c_str(), off_t{1} << 41) != 0) {
    GTEST_SKIP() << "the file system holds no sparse file of 2 TiB";
  }
  read = read_firmware_image(huge, 384 * 1024);
  EXPECT_EQ(read.outcome, Outcome::TooLarge);
}

TEST(FirmwareImageFile, WhatIsNotARegularFileIsRefusedWithoutBlocking)
{
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open of a FIFO waits for a writer: the test opens one if the
  // read has not returned in time, so that a fault fails instead of hanging.
  auto read = std::async(std::launch::async, [&] {return read_firmware_image(fifo, kNoLimit);});
  const bool returned = read.wait_for(testing::kPatience) == std::future_status::ready;
  if (!returned) {
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ::close(writer);
  }
  EXPECT_TRUE(returned) << "the read blocked on a FIFO";
  EXPECT_EQ(read.get().outcome, Outcome::NotRegularFile);

  EXPECT_EQ(read_firmware_image(dir.path().string(), kNoLimit).outcome, Outcome::NotRegularFile);
  EXPECT_EQ(read_firmware_image("/dev/null", kNoLimit).outcome, Outcome::NotRegularFile);
}

TEST(FirmwareImageFile, ALinkInTheImagesPlaceOrNoFileCannotBeOpened)
{
  TempDir dir;
  const std::string target = dir.write("real.bin", "abc");
  const fs::path link = dir.path() / "fw.bin";
  fs::create_symlink(target, link);
  EXPECT_EQ(read_firmware_image(link, kNoLimit).outcome, Outcome::CannotOpen);
  EXPECT_EQ(read_firmware_image((dir.path() / "none.bin").string(), kNoLimit).outcome,
    Outcome::CannotOpen);
}

// Files whose content does not match their size, as a file being written
// shows it: the kernel's own files give both cases every time.
TEST(FirmwareImageFile, AFileThatDoesNotEndAtItsSizeIsNeverReturned)
{
  struct stat status {};
  bool tried = false;
  const std::string grows = "/proc/self/status";  // size 0, content follows
  if (::stat(grows.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0) {
    tried = true;
    const FirmwareImageRead read = read_firmware_image(grows, kNoLimit);
    EXPECT_EQ(read.outcome, Outcome::Changed);
    EXPECT_TRUE(read.bytes.empty());
  }
  const std::string shorter = "/sys/kernel/mm/transparent_hugepage/enabled";  // size 4096
  if (::stat(shorter.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 100) {
    tried = true;
    const FirmwareImageRead read = read_firmware_image(shorter, kNoLimit);
    EXPECT_EQ(read.outcome, Outcome::CannotRead);
    EXPECT_TRUE(read.bytes.empty());
  }
  if (!tried) {
    GTEST_SKIP() << "no kernel file of either kind here";
  }
}

// Files read below an opened folder: a link anywhere on the way is not
// followed, even one that leads back inside; a FIFO is refused at once.
TEST(FirmwarePackageFolder, ReadsOnlyWhatLiesInTheFolderWithoutFollowingLinks)
{
  TempDir dir;
  dir.write("pkg/fw.bin", "abc");
  dir.write("pkg/sub/fw.bin", "def");
  dir.write("outside/fw.bin", "xyz");
  fs::create_symlink(dir.path() / "outside", dir.path() / "pkg" / "out");
  fs::create_symlink(dir.path() / "pkg" / "sub", dir.path() / "pkg" / "back");
  fs::create_symlink(dir.path() / "pkg" / "fw.bin", dir.path() / "pkg" / "link.bin");
  ASSERT_EQ(::mkfifo((dir.path() / "pkg" / "fifo.bin").c_str(), 0600), 0);
  const FirmwarePackageFolder folder((dir.path() / "pkg").string());
  ASSERT_TRUE(folder.is_open());

  const struct
  {
    const char * relative;
    Outcome outcome;
    const char * content;
  } cases[] = {
    {"fw.bin", Outcome::Read, "abc"},
    {"sub/fw.bin", Outcome::Read, "def"},
    {"out/fw.bin", Outcome::CannotOpen, ""},
    {"back/fw.bin", Outcome::CannotOpen, ""},
    {"link.bin", Outcome::CannotOpen, ""},
    {"../outside/fw.bin", Outcome::CannotOpen, ""},
    {"sub/../fw.bin", Outcome::CannotOpen, ""},
    {"", Outcome::CannotOpen, ""},
    {"none.bin", Outcome::CannotOpen, ""},
    {"fifo.bin", Outcome::NotRegularFile, ""},
    {"sub", Outcome::NotRegularFile, ""},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.relative);
    const FirmwareImageRead read = folder.read(c.relative, kNoLimit);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), c.content);
  }
  // An absolute path names nothing below the folder.
  EXPECT_EQ(folder.read((dir.path() / "pkg" / "fw.bin").string(), kNoLimit).outcome,
    Outcome::CannotOpen);

  // The folder renamed away after it was opened: its files are still its own.
  fs::rename(dir.path() / "pkg", dir.path() / "moved");
  dir.write("pkg/fw.bin", "new");
  const FirmwareImageRead read = folder.read("fw.bin", kNoLimit);
  EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "abc");

  const FirmwarePackageFolder missing((dir.path() / "none").string());
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_EQ(missing.read("fw.bin", kNoLimit).outcome, Outcome::CannotOpen);
}

}  // namespace
}  // namespace velmarin_can_bridge
