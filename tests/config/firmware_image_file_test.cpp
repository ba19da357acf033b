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

// Files looked up below an opened folder: links are followed, from what
// was opened, while they stay inside it; one that leaves it, even to come
// back, is not. A FIFO is never opened, a loop ends, and nothing outside is
// opened.
TEST(FirmwarePackageFolder, FollowsLinksOnlyWhileTheyStayInTheFolder)
{
  using Place = FirmwarePackageFile::Place;
  TempDir dir;
  dir.write("pkg/fw.bin", "abc");
  dir.write("pkg/sub/fw.bin", "def");
  dir.write("outside/fw.bin", "xyz");
  const fs::path pkg = dir.path() / "pkg";
  fs::create_symlink(dir.path() / "outside", pkg / "out");
  fs::create_symlink(pkg / "sub", pkg / "back");
  fs::create_symlink(pkg / "fw.bin", pkg / "link.bin");
  fs::create_symlink("sub/fw.bin", pkg / "rel.bin");
  fs::create_symlink("../fw.bin", pkg / "sub" / "up.bin");
  fs::create_symlink("../pkg/fw.bin", pkg / "climb.bin");
  fs::create_symlink("loop.bin", pkg / "loop.bin");
  fs::create_symlink("none.bin", pkg / "dangling.bin");
  ASSERT_EQ(::mkfifo((pkg / "fifo.bin").c_str(), 0600), 0);
  const FirmwarePackageFolder folder(pkg.string());
  ASSERT_TRUE(folder.is_open());
  const std::string canonical = fs::canonical(pkg).string();
  EXPECT_EQ(folder.path(), canonical);

  const struct
  {
    std::string relative;
    Place place;
    const char * found;  // below the folder, links resolved
    Outcome outcome;
    const char * content;
    int error;
  } cases[] = {
    {"fw.bin", Place::Inside, "fw.bin", Outcome::Read, "abc", 0},
    {"sub/fw.bin", Place::Inside, "sub/fw.bin", Outcome::Read, "def", 0},
    {"back/fw.bin", Place::Inside, "sub/fw.bin", Outcome::Read, "def", 0},
    {"link.bin", Place::Inside, "fw.bin", Outcome::Read, "abc", 0},
    {"rel.bin", Place::Inside, "sub/fw.bin", Outcome::Read, "def", 0},
    {"sub/up.bin", Place::Inside, "fw.bin", Outcome::Read, "abc", 0},
    {"sub/../fw.bin", Place::Inside, "fw.bin", Outcome::Read, "abc", 0},
    {"fifo.bin", Place::Inside, "fifo.bin", Outcome::NotRegularFile, "", 0},
    {"sub", Place::Inside, "sub", Outcome::NotRegularFile, "", 0},
    {"", Place::Inside, "", Outcome::NotRegularFile, "", 0},
    {"out/fw.bin", Place::Outside, "", Outcome::CannotOpen, "", 0},
    {"climb.bin", Place::Outside, "", Outcome::CannotOpen, "", 0},
    {"../outside/fw.bin", Place::Outside, "", Outcome::CannotOpen, "", 0},
    {(dir.path() / "outside" / "fw.bin").string(), Place::Outside, "", Outcome::CannotOpen, "",
      0},
    {"none.bin", Place::Missing, "", Outcome::CannotOpen, "", 0},
    {"dangling.bin", Place::Missing, "", Outcome::CannotOpen, "", 0},
    {"loop.bin", Place::Unresolved, "", Outcome::CannotOpen, "", ELOOP},
    {std::string(300, 'a') + ".bin", Place::Unresolved, "", Outcome::CannotOpen, "",
      ENAMETOOLONG},
    {std::string("fw.bin\0.x", 9), Place::Unresolved, "", Outcome::CannotOpen, "", EINVAL},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.relative);
    const FirmwarePackageFile file = folder.open(c.relative);
    EXPECT_EQ(file.place(), c.place);
    EXPECT_EQ(file.error(), c.error);
    if (c.place == Place::Inside) {
      EXPECT_EQ(file.relative(), c.found);
      EXPECT_EQ(file.path(), *c.found ? canonical + "/" + c.found : canonical);
    }
    const FirmwareImageRead read = file.read(kNoLimit);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), c.content);
  }

  // The folder renamed away after it was opened: its files are still its
  // own, and a file looked up before is read as it was found.
  const FirmwarePackageFile found = folder.open("fw.bin");
  fs::rename(pkg, dir.path() / "moved");
  dir.write("pkg/fw.bin", "new");
  const FirmwareImageRead read = folder.open("sub/up.bin").read(kNoLimit);
  EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "abc");
  EXPECT_EQ(found.read(kNoLimit).bytes, read.bytes);
  EXPECT_EQ(folder.path(), canonical);
}

TEST(FirmwarePackageFolder, AFolderThatCannotBeFoundSaysWhy)
{
  TempDir dir;
  const std::string file = dir.write("file", "");
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
  const struct
  {
    std::string path;
    int error;
  } cases[] = {
    {(dir.path() / "none").string(), ENOENT},
    {(dir.path() / "none" / "sub").string(), ENOENT},
    {file, ENOTDIR},
    {file + "/sub", ENOTDIR},
    {(dir.path() / "loop").string(), ELOOP},
    {(dir.path() / std::string(300, 'a')).string(), ENAMETOOLONG},
    {"/" + std::string(5000, 'a'), ENAMETOOLONG},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.path.substr(0, 100));
    const FirmwarePackageFolder folder(c.path);
    EXPECT_FALSE(folder.is_open());
    EXPECT_EQ(folder.error(), c.error);
    EXPECT_EQ(folder.open("fw.bin").read(kNoLimit).outcome, Outcome::CannotOpen);
  }
  // Links on the way to the folder are followed, and the path says where they led.
  dir.write("real/fw.bin", "abc");
  fs::create_symlink("real", dir.path() / "current");
  const FirmwarePackageFolder linked((dir.path() / "current" / ".." / "current").string());
  ASSERT_TRUE(linked.is_open());
  EXPECT_EQ(linked.path(), fs::canonical(dir.path() / "real").string());
  EXPECT_EQ(linked.open("fw.bin").path(), fs::canonical(dir.path() / "real" / "fw.bin").string());
}

}  // namespace
}  // namespace velmarin_can_bridge
