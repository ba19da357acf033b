// One SDO answer later than the time-out in a board's bring-up, on the real
// master: the board decides exactly which answer is late and by how much, and
// every other answer comes at once, so the attempts it costs are what the test
// counts, whatever the machine's load.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "node_manager_bus_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

/// The client's aborts of its requests to `node`.
std::size_t client_aborts(const std::vector<can_msg> & frames, uint8_t node)
{
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(),
         [node](const can_msg & m) {
           return m.id == 0x600u + node && m.len == 8 && m.data[0] == 0x80;
         }));
}

/// The SDO frames between the master and `node`, one a line.
std::string exchange_with(const std::vector<can_msg> & frames, uint8_t node)
{
  std::string text;
  for (const can_msg & m : frames) {
    if (m.id != 0x600u + node && m.id != 0x580u + node) {
      continue;
    }
    char line[64];
    std::snprintf(line, sizeof line, "%03X %02X %02X%02X:%02X %02X%02X%02X%02X\n",
      static_cast<unsigned>(m.id), m.data[0], m.data[2], m.data[1], m.data[3], m.data[4],
      m.data[5], m.data[6], m.data[7]);
    text += line;
  }
  return text;
}

class OneLateAnswerTest
  : public NodeManagerBusTest, public ::testing::WithParamInterface<unsigned>
{
};

// The answer after so many answers in time comes later than the time-out:
// wherever it falls (the identification's reads, a PDO step, the heartbeat
// write), it costs the attempt it came too late for and nothing more. A late
// answer met by the next attempt, or by the next step's request, would cost
// that one too: a second abort, or a step that fails.
TEST_P(OneLateAnswerTest, CostsTheOneAttemptItCameTooLateFor)
{
  sims[kTools]->node()->set_one_late_sdo_answer(
    GetParam(), std::chrono::milliseconds(kPatientSdoTimeoutMs + 500));
  start();
  ASSERT_EQ(discover().size(), 3u);
  EXPECT_EQ(state_of(kTools), NodeState::Working);
  EXPECT_EQ(client_aborts(tap.frames(), kTools), 1u) << exchange_with(tap.frames(), kTools);
  EXPECT_EQ(client_aborts(tap.frames(), kPower), 0u);
  EXPECT_FALSE(log.contains("event=node_configuration_restarted"));
  EXPECT_FALSE(log.contains("step_failed"));
}

// The first answer (the identification's first read), one within it, one
// among the PDO steps, one further on.
INSTANTIATE_TEST_SUITE_P(
  Positions, OneLateAnswerTest, ::testing::Values(0u, 5u, 14u, 30u),
  [](const ::testing::TestParamInfo<unsigned> & info) {
    return "After" + std::to_string(info.param) + "AnswersInTime";
  });

}  // namespace
}  // namespace velmarin_can_bridge::testing
