// The software stop's record written off the caller's thread: in order, the
// latest state winning over those still waiting, each caller told how its
// state ended, and nothing lost when the recorder goes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gated_record_writer.hpp"
#include "velmarin_can_bridge/node/software_estop_recorder.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;
using Outcome = SoftwareEstopRecorder::Outcome;
using Result = Outcome::Result;

bool ready(std::future<Outcome> & outcome, std::chrono::milliseconds timeout = 0ms)
{
  return outcome.wait_for(timeout) == std::future_status::ready;
}

TEST(SoftwareEstopRecorderTest, StatesAreWrittenInOrderAndTheLatestWins)
{
  GatedRecordWriter disk;
  // The gate starts closed, so the first write stalls inside the writer and keeps the recorder's
  // thread busy while the later states queue behind it.
  disk.close();
  SoftwareEstopRecorder recorder(disk.writer());
  auto first = recorder.record(true);
  // Waiting until one write has begun makes the first state the one being written rather than one
  // still waiting, so it cannot be superseded.
  ASSERT_TRUE(disk.wait_started(1, 5000ms));

  // Every call returns while the first write is stalled; the states that
  // wait behind it replace one another.
  auto second = recorder.record(false);
  auto third = recorder.record(true);
  auto last = recorder.record(false);
  // Superseded outcomes are set at once, with no wait, because the next call replaced that state
  // in the queue.
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(second.get().result, Result::Superseded);
  ASSERT_TRUE(ready(third));
  EXPECT_EQ(third.get().result, Result::Superseded);
  // The first is still pending because its write is stalled; the last is pending because it waits
  // behind it.
  EXPECT_FALSE(ready(first));
  EXPECT_FALSE(ready(last));

  disk.open();
  ASSERT_TRUE(ready(first, 5000ms));
  EXPECT_EQ(first.get().result, Result::Written);
  ASSERT_TRUE(ready(last, 5000ms));
  EXPECT_EQ(last.get().result, Result::Written);
  // Only two writes reached the disk: the stalled true and the latest false. The two replaced
  // states never reached the writer.
  EXPECT_EQ(disk.started(), (std::vector<bool>{true, false}));

  // A state given once the thread is idle again is written on its own.
  auto again = recorder.record(true);
  ASSERT_TRUE(ready(again, 5000ms));
  EXPECT_EQ(again.get().result, Result::Written);
  EXPECT_EQ(disk.started(), (std::vector<bool>{true, false, true}));
}

TEST(SoftwareEstopRecorderTest, EachCallerIsToldHowItsWriteEnded)
{
  struct Case
  {
    const char * name;
    SoftwareEstopRecorder::Writer writer;
    Result result;
    const char * error;
  };
  const Case cases[] = {
    {"written", [](bool, std::string &) {return true;}, Result::Written, ""},
    {"written, with a stray text", [](bool, std::string & error) {
        error = "ignored";
        return true;
      }, Result::Written, ""},
    {"failed", [](bool, std::string & error) {
        error = "cannot write x.tmp: No space left on device";
        return false;
      }, Result::Failed, "cannot write x.tmp: No space left on device"},
    {"threw", [](bool, std::string &) -> bool {throw std::runtime_error("disk gone");},
      Result::Failed, "disk gone"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder starts with an always-succeeding writer and then takes the case's writer, so
    // each record goes through the one set_writer installed.
    SoftwareEstopRecorder recorder([](bool, std::string &) {return true;});
    recorder.set_writer(c.writer);
    auto outcome = recorder.record(true);
    ASSERT_TRUE(ready(outcome, 5000ms));
    const Outcome got = outcome.get();
    EXPECT_EQ(got.result, c.result);
    // A success gives an empty error even when the writer left text behind; a throw gives the
    // exception's what() as the error.
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(SoftwareEstopRecorderTest, TheLastFailureIsKeptUntilAWriteSucceeds)
{
  std::string disk_error = "cannot create x.tmp: Is a directory";
  // The writer succeeds only while disk_error is empty, so clearing the string below turns the
  // next write into a success.
  SoftwareEstopRecorder recorder([&](bool, std::string & error) {
      error = disk_error;
      return disk_error.empty();
    }, "failed at start");
  EXPECT_EQ(recorder.last_failure(), "failed at start");

  // Known by the time the caller is told.
  auto failed = recorder.record(true);
  ASSERT_TRUE(ready(failed, 5000ms));
  EXPECT_EQ(recorder.last_failure(), "cannot create x.tmp: Is a directory");

  disk_error.clear();
  auto written = recorder.record(false);
  ASSERT_TRUE(ready(written, 5000ms));
  // A successful write clears the kept failure.
  EXPECT_EQ(recorder.last_failure(), "");

  recorder.set_writer([](bool, std::string &) -> bool {throw std::runtime_error("disk gone");});
  auto threw = recorder.record(true);
  ASSERT_TRUE(ready(threw, 5000ms));
  EXPECT_EQ(recorder.last_failure(), "disk gone");
}

TEST(SoftwareEstopRecorderTest, GoingAwayWritesTheStateThatWaitsFirst)
{
  GatedRecordWriter disk;
  disk.close();
  auto recorder = std::make_unique<SoftwareEstopRecorder>(disk.writer());
  auto first = recorder->record(true);
  ASSERT_TRUE(disk.wait_started(1, 5000ms));
  auto last = recorder->record(false);

  // The destruction runs on its own thread so that this thread can open the gate that the stalled
  // write waits on.
  std::thread going([&] {recorder.reset();});
  disk.open();
  going.join();
  // A zero timeout is enough here: both outcomes must be set by the time the destruction has
  // returned.
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get().result, Result::Written);
  ASSERT_TRUE(ready(last));
  EXPECT_EQ(last.get().result, Result::Written);
  EXPECT_EQ(disk.started(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
