// A system whose boards all answer SDO late, but within the bridge's SDO
// time-out, across processes: bridgehub starts again and again, and each
// start configures, reads and starts every board with no source lost and no
// stop. An answer that still comes too late for its request (a loaded
// machine) costs that attempt, and does not meet every request after it.
// The bus hub, board_sim with the shipped boards, bridgehub and infofaker
// run as processes; this process records every frame on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "programs/emergency_system.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing::slow_boards_on_hub
{
namespace
{

using namespace std::chrono_literals;
using namespace emergency_system;

constexpr int kSdoTimeoutMs = 50;
constexpr int kAnswerDelayMs = 45;
constexpr int kStarts = 10;
// The shipped sdo_retry_count.
constexpr std::size_t kAttempts = 3;

constexpr uint32_t kClientAbort = 0x80;
// The client's aborts of an attempt it gave up on: the library's time-out,
// and the stack's own end of an attempt the library did not end.
constexpr uint32_t kTimedOut = 0x05040000;
constexpr uint32_t kGivenUp = 0x060A0023;

struct Frame
{
  uint32_t id = 0;
  std::vector<uint8_t> data;
};

Frame parse(const std::string & text)
{
  Frame frame;
  frame.id = static_cast<uint32_t>(std::stoul(text.substr(0, 3), nullptr, 16));
  for (std::size_t at = 4; at + 1 < text.size(); at += 2) {
    frame.data.push_back(static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
  }
  return frame;
}

uint32_t object_of(const Frame & frame)
{
  return static_cast<uint32_t>(frame.data[1] | frame.data[2] << 8) << 8 | frame.data[3];
}

uint32_t abort_code_of(const Frame & frame)
{
  return static_cast<uint32_t>(frame.data[4] | frame.data[5] << 8 | frame.data[6] << 16) |
         static_cast<uint32_t>(frame.data[7]) << 24;
}

// The SDO exchanges with one board as the bus shows them.
struct Exchanges
{
  std::size_t attempts = 0;
  /// The client's aborts, whatever their cause.
  std::size_t failed = 0;
  /// Answers that came later than the time-out by the hub's clock, or to a
  /// request the client gave up on for want of its answer (the client may
  /// hear an answer later than the bus carries it).
  std::size_t late = 0;
  /// The longest run of attempts given up on one after the other: a step
  /// fails only after as many as it has attempts.
  std::size_t late_in_a_row = 0;
  std::string failures;
};

// A server answers in order: an answer belongs to the oldest request of its
// object still unanswered.
Exchanges exchanges_with(const Board & board, const std::vector<std::string> & texts,
  const std::function<double(std::size_t)> & seconds_at, std::size_t from)
{
  struct Request
  {
    uint32_t object;
    double at;
    bool answered = false;
    bool given_up = false;
    bool late = false;
  };
  std::vector<Request> requests;
  Exchanges seen;
  bool configuring = false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Frame frame = parse(texts[i]);
    if (frame.data.size() < 8) {continue;}
    const uint8_t command = static_cast<uint8_t>(frame.data[0] >> 5);
    // From its configuration's first write on: its identification before
    // reads objects whose segments the bridge waits for as one attempt.
    configuring = configuring || (frame.id == 0x600u + board.node && command == 1);
    if (!configuring) {continue;}
    if (frame.id == 0x600u + board.node) {
      if (frame.data[0] == kClientAbort) {
        ++seen.failed;
        const uint32_t code = abort_code_of(frame);
        char text[64];
        std::snprintf(text, sizeof text, "abort 0x%06X 0x%08X; ", object_of(frame), code);
        seen.failures += text;
        if (code != kTimedOut && code != kGivenUp) {continue;}
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
          if (it->object == object_of(frame)) {
            it->given_up = true;
            break;
          }
        }
      } else if (command == 1 || command == 2) {
        ++seen.attempts;
        requests.push_back({object_of(frame), seconds_at(from + i)});
      }
    } else if (frame.id == 0x580u + board.node && (command == 2 || command == 3 || command == 4)) {
      for (Request & request : requests) {
        if (!request.answered && request.object == object_of(frame)) {
          request.answered = true;
          request.late = seconds_at(from + i) - request.at > kSdoTimeoutMs / 1000.0;
          break;
        }
      }
    }
  }
  std::size_t run = 0;
  for (const Request & request : requests) {
    seen.late += request.answered && (request.late || request.given_up) ? 1 : 0;
    run = request.given_up ? run + 1 : 0;
    seen.late_in_a_row = std::max(seen.late_in_a_row, run);
  }
  return seen;
}

class SlowBoardsOnHub : public WorkingSystem
{
protected:
  SlowBoardsOnHub()
  : WorkingSystem("slow_boards_on_hub_client",
      {"sdo_timeout_ms:=" + std::to_string(kSdoTimeoutMs)})
  {
  }
};

// Every board answers SDO 45 ms after each request, against a 50 ms
// time-out, through ten starts of bridgehub. In the exchanges of each
// board's bring-up (its configuration, its input read, its start), a late
// answer costs the attempt it came too late for, and no run of the attempts
// that follow. Each start brings every board up with no source lost and no
// stop. A loaded machine can still hand answers to the bridge after its
// time-out, one after the other: only a step whose every attempt was
// answered late (the shipped three) may fail, and a start where that
// happened is said so.
TEST_F(SlowBoardsOnHub, EveryStartOfASlowSystemRunsEveryBoardWithoutAStop)
{
  for (const Board & board : kBoards) {
    ASSERT_TRUE(board_command("sdodelay " + std::string(board.name) + " " +
      std::to_string(kAnswerDelayMs)));
  }
  std::vector<Exchanges> totals(kBoards.size());
  int excused = 0;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    stop_bridge(SIGINT);
    if (HasFatalFailure()) {return;}
    const std::size_t from_frame = observer_->size();
    start_bridge();
    // Every board configured, read and started (or held), then both sources
    // reporting released: the start-up's reconciliation, or the release of a
    // stop.
    ASSERT_TRUE(bridge_logs("event=node_ready", 0, 60s)) << frames_since(from_frame) <<
      bridge_->all();
    const bool running = eventually([&] {
          return bridge_lines_holding("event=startup_estop_reconcile_broadcast", 0) +
          bridge_lines_holding("event=physical_estop_released", 0) > 0;
        }, kPatience, [] {std::this_thread::sleep_for(20ms);});
    ASSERT_TRUE(observer_->wait_for_from(nmt(0x82, 0), from_frame, 0ms))
      << frames_since(from_frame);
    const bool beating = running && boards_beat(0x05, observer_->size());

    const std::vector<std::string> frames = observer_->frames_from(from_frame);
    std::size_t late_in_a_row = 0;
    for (std::size_t b = 0; b < kBoards.size(); ++b) {
      const Exchanges seen = exchanges_with(kBoards[b], frames,
          [this](std::size_t at) {return observer_->bus_seconds_at(at);}, from_frame);
      // A late answer costs the attempt it came too late for. On a loaded
      // machine the library may hear it only after the next request went
      // out, and abort that one too, which is tried again without counting:
      // two at most, never one on every exchange that follows.
      EXPECT_LE(seen.failed, 2 * seen.late) << kBoards[b].name << ": " << seen.failures <<
        "\n" << frames_since(from_frame) << bridge_->all();
      late_in_a_row = std::max(late_in_a_row, seen.late_in_a_row);
      totals[b].attempts += seen.attempts;
      totals[b].failed += seen.failed;
      totals[b].late += seen.late;
    }
    const std::size_t losses = bridge_lines_holding("event=estop_source_lost", 0);
    const std::size_t stops = frames_matching([](const std::string & frame) {
        return is_nmt(frame, 0x10);
      }, from_frame);
    if (late_in_a_row >= kAttempts) {
      ++excused;
      std::printf("start %d: %zu attempts in a row answered late (a loaded machine): "
        "%zu source(s) lost, %zu stop(s), %s\n", start, late_in_a_row, losses, stops,
        running ? "running" : "held");
      continue;
    }
    EXPECT_TRUE(running && beating) << frames_since(from_frame) << bridge_->all();
    EXPECT_EQ(losses, 0U) << bridge_->all();
    EXPECT_EQ(stops, 0U) << frames_since(from_frame) << bridge_->all();
  }
  for (std::size_t b = 0; b < kBoards.size(); ++b) {
    std::printf("%s: %zu attempts in %d starts, %zu given up, %zu answers late\n",
      kBoards[b].name, totals[b].attempts, kStarts, totals[b].failed, totals[b].late);
  }
  std::printf("%d of %d starts had a step whose every attempt was answered late\n", excused,
    kStarts);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing::slow_boards_on_hub
