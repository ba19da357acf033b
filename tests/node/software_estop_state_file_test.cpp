// The software stop's record on disk: what each content reads as, writes
// that replace the record whole, and writes that fail without leaving a
// record that reads as "no stop".
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "velmarin_can_bridge/node/software_estop_state_file.hpp"

namespace velmarin_can_bridge
{
namespace
{

namespace fs = std::filesystem;

class SoftwareEstopStateFileTest : public ::testing::Test
{
protected:
  // The directory name joins the process id and the test name, so parallel runs and each test get
  // their own directory. It is removed first in case an earlier run left it behind.
  SoftwareEstopStateFileTest()
  : dir(fs::temp_directory_path() /
      ("velmarin_estop_file_" + std::to_string(::getpid()) + "_" +
      ::testing::UnitTest::GetInstance()->current_test_info()->name()))
  {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~SoftwareEstopStateFileTest() override {fs::remove_all(dir);}

  void put(const fs::path & path, const std::string & content)
  {
    // Binary mode writes the content byte for byte. The temporary stream is flushed and closed at
    // the end of the statement, before the code under test reads the file.
    std::ofstream(path, std::ios::binary) << content;
  }

  static std::string content_of(const fs::path & path)
  {
    std::ifstream in(path, std::ios::binary);
    // The file is read whole, including bytes such as \xff, so the test compares exact content.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir;
};

TEST_F(SoftwareEstopStateFileTest, WhatEachRecordReadsAs)
{
  struct Case
  {
    const char * name;
    const char * content;  ///< nullptr: no file
    bool stop;
    bool error;
  };
  // Only a missing file or exactly one recognised line gives a definite answer. Leading blanks and
  // a missing line end are tolerated. Anything else, even empty content or a duplicated "false"
  // line, reads as a stop with an error.
  const Case cases[] = {
    {"absent", nullptr, false, false},
    {"stop recorded", "software_estop_active=true\n", true, false},
    {"no stop recorded", "software_estop_active=false\n", false, false},
    {"without a line end, with blanks", "  software_estop_active=true", true, false},
    {"empty", "", true, true},
    {"other text", "stop\n", true, true},
    {"another value", "software_estop_active=1\n", true, true},
    {"two records", "software_estop_active=false\nsoftware_estop_active=false\n", true, true},
    {"binary", "\xff\x01\x02", true, true},
  };
  const fs::path path = dir / "state";
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no file, so no case inherits the content of the one before.
    fs::remove(path);
    if (c.content != nullptr) {
      put(path, c.content);
    }
    const auto reading = SoftwareEstopStateFile(path.string()).read();
    EXPECT_EQ(reading.stop_in_force, c.stop);
    EXPECT_EQ(!reading.error.empty(), c.error) << reading.error;
  }
}

TEST_F(SoftwareEstopStateFileTest, APathThatCannotBeReadCountsAsAStop)
{
  struct Case
  {
    const char * name;
    fs::path path;
    std::function<void()> make;
    const char * error;
  };
  const Case cases[] = {
    // It exists and cannot be read.
    {"a directory", dir / "state", [&] {fs::create_directories(dir / "state");},
      "not a regular file"},
    // Only "does not exist" is no record: this path may hide one.
    {"below a regular file", dir / "plain" / "state", [&] {put(dir / "plain", "a file");},
      "cannot inspect the file: Not a directory"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto reading = SoftwareEstopStateFile(c.path.string()).read();
    // In both cases the path exists, or may exist behind the obstacle, so the reading falls back
    // to a stop.
    EXPECT_TRUE(reading.stop_in_force);
    EXPECT_EQ(reading.error, c.error);
  }
}

TEST_F(SoftwareEstopStateFileTest, WritesReplaceTheRecordWholeAndCreateItsDirectory)
{
  // Neither "var" nor "lib" exists yet, so the write must create both directories before it places
  // the record.
  const fs::path path = dir / "var" / "lib" / "state";
  const SoftwareEstopStateFile file(path.string());
  std::string error;
  ASSERT_TRUE(file.write(true, error)) << error;
  EXPECT_EQ(content_of(path), "software_estop_active=true\n");
  EXPECT_TRUE(file.read().stop_in_force);
  ASSERT_TRUE(file.write(false, error)) << error;
  EXPECT_EQ(content_of(path), "software_estop_active=false\n");
  EXPECT_FALSE(file.read().stop_in_force);
  // Only the record is left: the temporary file was renamed over it.
  std::size_t entries = 0;
  // The record's directory is counted entry by entry. After two writes, a count of one shows that
  // no ".tmp" file remains.
  for (const auto & entry : fs::directory_iterator(path.parent_path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(SoftwareEstopStateFileTest, AWriteThatCannotBeDoneSaysWhyAndKeepsTheOldRecord)
{
  // A regular file stands where a directory is needed, so the record's directory cannot be
  // created.
  put(dir / "plain", "not a directory");
  std::string error;
  EXPECT_FALSE(SoftwareEstopStateFile((dir / "plain" / "state").string()).write(true, error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;

  // The record's name is taken by a directory: the rename fails, and nothing is left behind.
  fs::create_directories(dir / "taken" / "x");
  EXPECT_FALSE(SoftwareEstopStateFile((dir / "taken").string()).write(false, error));
  EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
  // The temporary file, named by appending ".tmp" to the record's path, is removed after the
  // failed rename.
  EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
  // The directory left at the record's name reads as a stop, as in the "a directory" case above.
  EXPECT_TRUE(SoftwareEstopStateFile((dir / "taken").string()).read().stop_in_force);
}

TEST_F(SoftwareEstopStateFileTest, AStopThatCannotBeWrittenLeavesARecordThatReadsAsAStop)
{
  struct Case
  {
    const char * name;
    fs::path path;
    /// Sets the failure up; the record, if any, says "no stop" before.
    std::function<void(const fs::path &)> make;
    std::string error;  ///< the reason, whole
    // Set for cases that depend on permission checks; these cases are skipped when the test runs
    // as root.
    bool root_writes_anyway;
  };
  const fs::path state = dir / "state";
  // Both full-disk cases expect this exact text: the write fails on the temporary file, whose path
  // is the record's path plus ".tmp".
  const std::string no_space = "cannot write " + state.string() + ".tmp: No space left on device";
  const auto no_stop = [this](const fs::path & path) {
      put(path, "software_estop_active=false\n");
    };
  // The temporary file is the disk's end: every write to it finds the disk full.
  const auto full_disk = [](const fs::path & path) {
      fs::create_symlink("/dev/full", path.string() + ".tmp");
    };
  // For the first case the error joins two reasons with "; ": the directory cannot be created, and
  // the old record cannot be cleared either.
  const Case cases[] = {
    {"below a regular file", dir / "plain" / "state",
      [this](const fs::path &) {put(dir / "plain", "a file");},
      "cannot create " + (dir / "plain").string() + ": Not a directory; cannot clear " +
      (dir / "plain" / "state").string() + ": Not a directory", false},
    {"full disk", state, [&](const fs::path & path) {no_stop(path); full_disk(path);}, no_space,
      false},
    {"full disk, no record yet", state, full_disk, no_space, false},
    {"folder without write permission", state,
      [&](const fs::path & path) {
        no_stop(path);
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
      },
      "cannot create " + state.string() + ".tmp: Permission denied", true},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_writes_anyway && ::geteuid() == 0) {
      continue;  // permissions do not hold root back
    }
    // Write permission is restored before the removal, because the previous case may have left the
    // directory read-only, which would block deleting its entries.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make(c.path);
    const SoftwareEstopStateFile file(c.path.string());
    std::string error;
    EXPECT_FALSE(file.write(true, error));
    EXPECT_EQ(error, c.error);
    const auto reading = file.read();
    EXPECT_TRUE(reading.stop_in_force) << "the old record must not read as no stop";
    // symlink_status does not follow links, so a leftover ".tmp" link to /dev/full still counts as
    // existing; exists() alone would follow the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.path.string() + ".tmp")));
  }
  // Permissions are restored so that the fixture's destructor can remove the directory.
  fs::permissions(dir, fs::perms::owner_all);
}

TEST_F(SoftwareEstopStateFileTest, AnEmptyPathRecordsNothing)
{
  // A default-constructed file has an empty path and is disabled.
  const SoftwareEstopStateFile file;
  std::string error;
  EXPECT_FALSE(file.enabled());
  // A disabled file reports every write as done without touching the disk, and every read as no
  // stop with no error.
  EXPECT_TRUE(file.write(true, error));
  EXPECT_FALSE(file.read().stop_in_force);
  EXPECT_TRUE(file.read().error.empty());
}

}  // namespace
}  // namespace velmarin_can_bridge
