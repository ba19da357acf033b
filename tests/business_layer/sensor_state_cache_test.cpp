/*
 * Exercises SensorStateCache, which keeps one DeviceData per board/device pair. update merges a
 * later record into the stored entry field by field when the board name is set, and replaces the
 * entry whole when the board name is empty. get returns a copy. wait_for checks a predicate
 * against the stored entry again after updates, until it holds or the timeout passes. The tests
 * cover the key format, merging, copies, zero, negative and maximum timeouts, a throwing
 * predicate, wakeups from other threads, and concurrent use.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"

namespace velmarin_can_bridge::business_layer
{
namespace
{

using namespace std::chrono_literals;

// Builds one record with device type "io" and stamp 1 unless others are given, so most tests name
// only board, device and fields.
DeviceData record(
  const std::string & board, const std::string & device,
  std::unordered_map<std::string, DeviceFieldValue> fields,
  const std::string & type = "io", int64_t stamp = 1)
{
  DeviceData data;
  data.board_name = board;
  data.device_name = device;
  data.device_type = type;
  data.timestamp_ns = stamp;
  data.fields = std::move(fields);
  return data;
}

TEST(SensorStateCacheTest, KeyJoinsBoardAndDeviceWithNewline)
{
  EXPECT_EQ(SensorStateCache::make_key("power_board", "bms_tpdo"), "power_board\nbms_tpdo");
  EXPECT_EQ(SensorStateCache::make_key("", "x"), "\nx");
  // The separator keeps pairs apart that plain concatenation would merge.
  EXPECT_NE(SensorStateCache::make_key("ab", "c"), SensorStateCache::make_key("a", "bc"));
}

TEST(SensorStateCacheTest, MergesLaterRecordsFieldByField)
{
  SensorStateCache cache;
  cache.update(record("b", "d", {{"a", int64_t{1}}, {"b", 2.5}, {"c", std::string("x")}},
    "motor", 100));
  // A subset, a changed value type, an empty device type and an older stamp.
  cache.update(record("b", "d", {{"a", 3.0}, {"e", int64_t{9}}}, "", 50));

  // The later record's device type and stamp win even though one is empty and the other older:
  // only the fields are merged. "a" changes from int64_t 1 to double 3.0, "b" and "c" survive, and
  // "e" is added, which makes four.
  const auto entry = cache.get("b", "d");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->board_name, "b");
  EXPECT_EQ(entry->device_name, "d");
  EXPECT_EQ(entry->device_type, "");
  EXPECT_EQ(entry->timestamp_ns, 50);
  ASSERT_EQ(entry->fields.size(), 4u);
  EXPECT_EQ(entry->fields.at("a"), DeviceFieldValue(3.0));
  EXPECT_EQ(entry->fields.at("b"), DeviceFieldValue(2.5));
  EXPECT_EQ(entry->fields.at("c"), DeviceFieldValue(std::string("x")));
  EXPECT_EQ(entry->fields.at("e"), DeviceFieldValue(int64_t{9}));
}

TEST(SensorStateCacheTest, PairsAreKeptApart)
{
  SensorStateCache cache;
  cache.update(record("b", "d1", {{"a", int64_t{1}}}));
  cache.update(record("b", "d2", {{"z", int64_t{2}}}));
  // Fields of one device never appear in another device on the same board.
  EXPECT_EQ(cache.get("b", "d1")->fields.count("z"), 0u);
  EXPECT_EQ(cache.get("b", "d2")->fields.count("a"), 0u);
  EXPECT_FALSE(cache.get("b", "d3").has_value());
  // A lookup needs both names, so the same device under an empty board is a different pair.
  EXPECT_FALSE(cache.get("", "d1").has_value());
}

TEST(SensorStateCacheTest, EntryWithoutBoardNameIsReplacedWhole)
{
  SensorStateCache cache;
  cache.update(record("", "d", {{"a", int64_t{1}}, {"b", int64_t{2}}}));
  // With an empty board name the second record replaces the first whole, so "a" and "b" vanish and
  // only "c" is left.
  cache.update(record("", "d", {{"c", int64_t{3}}}));
  const auto entry = cache.get("", "d");
  ASSERT_TRUE(entry.has_value());
  ASSERT_EQ(entry->fields.size(), 1u);
  EXPECT_EQ(entry->fields.at("c"), DeviceFieldValue(int64_t{3}));
}

TEST(SensorStateCacheTest, GetReturnsACopy)
{
  SensorStateCache cache;
  cache.update(record("b", "d", {{"a", int64_t{1}}}));
  auto copy = cache.get("b", "d");
  copy->fields["a"] = int64_t{7};
  // Editing the copy returned by get leaves the stored entry as it was.
  EXPECT_EQ(cache.get("b", "d")->fields.at("a"), DeviceFieldValue(int64_t{1}));
}

// True only when the field exists and equals value held as an int64_t. A missing field gives false
// instead of throwing as at() would.
bool field_equals(const DeviceData & data, const std::string & name, int64_t value)
{
  const auto it = data.fields.find(name);
  return it != data.fields.end() && it->second == DeviceFieldValue(value);
}

TEST(SensorStateCacheTest, ZeroTimeoutGivesTheCurrentVerdict)
{
  SensorStateCache cache;
  // A zero timeout checks once and returns that verdict, and it returns false while the pair has
  // no entry yet.
  EXPECT_FALSE(cache.wait_for("b", "d", [](const DeviceData &) {return true;}, 0ms));
  cache.update(record("b", "d", {{"a", int64_t{1}}}));
  EXPECT_TRUE(cache.wait_for("b", "d",
    [](const DeviceData & d) {return field_equals(d, "a", 1);}, 0ms));
  EXPECT_FALSE(cache.wait_for("b", "d",
    [](const DeviceData & d) {return field_equals(d, "a", 2);}, 0ms));
  // A negative timeout behaves like zero.
  EXPECT_FALSE(cache.wait_for("b", "d",
    [](const DeviceData & d) {return field_equals(d, "a", 2);}, -5ms));
}

TEST(SensorStateCacheTest, NeverStoredPairTimesOutWithoutCallingThePredicate)
{
  SensorStateCache cache;
  cache.update(record("b", "other", {{"a", int64_t{1}}}));
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  // The pair was never stored, so the predicate, which would return true, is never called.
  // wait_for returns false only after the full 30 ms.
  EXPECT_FALSE(cache.wait_for("b", "d", [&calls](const DeviceData &) {
      ++calls;
      return true;
    }, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(calls, 0);
}

TEST(SensorStateCacheTest, ThrowingPredicatePropagatesAndLeavesTheCacheUsable)
{
  SensorStateCache cache;
  cache.update(record("b", "d", {{"a", int64_t{1}}}));
  EXPECT_THROW(cache.wait_for("b", "d", [](const DeviceData &) -> bool {
      throw std::runtime_error("boom");
    }, 1000ms), std::runtime_error);
  // The lock was released on the way out.
  cache.update(record("b", "d", {{"a", int64_t{2}}}));
  // This zero-timeout wait can succeed only if the throw left the cache's lock free.
  EXPECT_TRUE(cache.wait_for("b", "d",
    [](const DeviceData & d) {return field_equals(d, "a", 2);}, 0ms));
}

TEST(SensorStateCacheTest, UpdateFromAnotherThreadEndsTheWaitEarly)
{
  SensorStateCache cache;
  cache.update(record("b", "d", {{"a", int64_t{0}}}));
  std::atomic<bool> checked_once{false};
  // The writer starts only after the predicate has run once. The waiter is then already inside
  // wait_for, so it must be woken by these updates instead of seeing them on entry.
  std::thread writer([&] {
      while (!checked_once.load()) {
        std::this_thread::yield();
      }
      cache.update(record("b", "other", {{"x", int64_t{1}}}));  // wakes, does not satisfy
      cache.update(record("b", "d", {{"a", int64_t{5}}}));
    });
  const auto start = std::chrono::steady_clock::now();
  const bool result = cache.wait_for("b", "d", [&](const DeviceData & d) {
      checked_once.store(true);
      return field_equals(d, "a", 5);
    }, 60s);
  writer.join();
  EXPECT_TRUE(result);
  // The 60 s timeout and the 30 s bound show that the update ended the wait, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SensorStateCacheTest, MaximumTimeoutWaitsInsteadOfExpiring)
{
  SensorStateCache cache;
  cache.update(record("b", "d", {{"a", int64_t{1}}}));
  // milliseconds::max() added to the current time must not overflow into a deadline in the past.
  // Here the predicate already holds, so the call returns true at once.
  EXPECT_TRUE(cache.wait_for("b", "d", [](const DeviceData &) {return true;},
    std::chrono::milliseconds::max()));

  // Not yet holding: it must block until an update makes it hold, not
  // return false at once from an overflowed deadline.
  std::atomic<bool> checked_once{false};
  std::thread writer([&] {
      while (!checked_once.load()) {
        std::this_thread::yield();
      }
      cache.update(record("b", "d", {{"a", int64_t{2}}}));
    });
  const bool result = cache.wait_for("b", "d", [&](const DeviceData & d) {
      checked_once.store(true);
      return field_equals(d, "a", 2);
    }, std::chrono::milliseconds::max());
  writer.join();
  EXPECT_TRUE(result);
}

// Two writers, readers and waiters at once; run under ThreadSanitizer too.
TEST(SensorStateCacheTest, ConcurrentUpdatesReadsAndWaits)
{
  SensorStateCache cache;
  constexpr int kRounds = 300;
  // The seed field is written once and then only merged around, so it must survive every update.
  cache.update(record("b", "d", {{"seed", int64_t{0}}}));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // Each writer sets its own counter field to 1 through 300 and one of five suffixed fields. For
    // example, i = 7 writes "w0" and "w0_2".
    threads.emplace_back([&cache, w] {
        const std::string name = "w" + std::to_string(w);
        for (int i = 1; i <= kRounds; ++i) {
          cache.update(record("b", "d", {{name, int64_t{i}}, {name + "_" + std::to_string(i % 5),
                int64_t{i}}}));
        }
      });
  }
  // This thread lands at index 2 and loops until stop is set. Its ASSERT ends only this lambda,
  // not the test.
  threads.emplace_back([&] {
      while (!stop.load()) {
        const auto entry = cache.get("b", "d");
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->board_name, "b");
      }
    });
  std::atomic<int> waiters_true{0};
  for (int w = 0; w < 2; ++w) {
    // Each waiter waits for its writer's counter to reach kRounds. If that happened before the
    // waiter started, the first check already succeeds.
    threads.emplace_back([&cache, &waiters_true, w] {
        const std::string name = "w" + std::to_string(w);
        if (cache.wait_for("b", "d",
          [&name](const DeviceData & d) {return field_equals(d, name, kRounds);}, 60s))
        {
          ++waiters_true;
        }
      });
  }
  // Every thread except the reader ends by itself. The reader is joined only after stop is set,
  // because joining it earlier would never return.
  for (size_t i = 0; i < threads.size(); ++i) {
    if (i != 2) {
      threads[i].join();
    }
  }
  stop.store(true);
  threads[2].join();

  EXPECT_EQ(waiters_true.load(), 2);
  const auto entry = cache.get("b", "d");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->fields.size(), 1u + 2u * 6u);  // seed, w0, w1 and five suffixed each
  EXPECT_TRUE(field_equals(*entry, "seed", 0));
  // Both counters end at kRounds: each writer's last update writes 300, and the other writer
  // touches only its own names.
  EXPECT_TRUE(field_equals(*entry, "w0", kRounds));
  EXPECT_TRUE(field_equals(*entry, "w1", kRounds));
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer
