// Shared helpers of the I/O and event-loop tests: an I/O stack with its loop,
// bounded waits, unique virtual bus names and temporary files, frame builders.
#ifndef TESTS_LELY_IO_TEST_SUPPORT_HPP_
#define TESTS_LELY_IO_TEST_SUPPORT_HPP_

#include <gtest/gtest.h>

#include <lely/can/msg.h>
#include <lely/ev/loop.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>

#include <unistd.h>

#include "support/eventually.hpp"

namespace lely_io_test {

using namespace std::chrono_literals;

/// The objects every user of the I/O layer creates, in their order.
struct IoStack {
  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::io::Poll poll{ctx};
  lely::ev::Loop loop{poll.get_poll()};

  lely::ev::Executor exec() const { return loop.get_executor(); }
};

/// Runs `loop` on the calling thread until `pred()` holds or `timeout`
/// passes; returns whether it holds.
template <class Pred>
bool run_until(lely::ev::Loop& loop, Pred pred,
               std::chrono::milliseconds timeout = velmarin_can_bridge::testing::kPatience) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A loop that ran out of work has stopped itself; work may come from
    // another thread, so it runs again. Without work it returns at once: do
    // not spin then.
    loop.restart();
    if (loop.run_one_for(deadline - now) == 0) std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// Runs the tasks of `loop` that are ready, and those they post, until none
/// is; never waits. Returns how many ran.
inline std::size_t run_ready(lely::ev::Loop& loop) {
  std::size_t total = 0;
  for (;;) {
    // A loop that found no work outstanding has stopped itself.
    loop.restart();
    const std::size_t n = loop.poll();
    if (n == 0) return total;
    total += n;
  }
}

/// A bus name used by no other test: "sim_<test>_<n>".
inline std::string unique_bus(const char* prefix = "sim") {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(prefix) + "_" + (info ? info->name() : "bus") + "_" +
         std::to_string(counter++);
}

/// A path in the temporary folder that no other process uses, so that test
/// processes running side by side never read each other's half-written files:
/// "<temp>/<stem>_<pid><extension>".
inline std::string process_temp_path(const std::string& stem, const std::string& extension) {
  return ::testing::TempDir() + stem + "_" + std::to_string(::getpid()) + extension;
}

/// A base-format data frame.
inline can_msg frame(std::uint32_t id, std::initializer_list<std::uint8_t> data = {}) {
  can_msg msg = CAN_MSG_INIT;
  msg.id = id;
  for (std::uint8_t byte : data) msg.data[msg.len++] = byte;
  return msg;
}

}  // namespace lely_io_test

#endif  // TESTS_LELY_IO_TEST_SUPPORT_HPP_
