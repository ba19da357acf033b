// The power button of the power board: acknowledgement, the power-off
// command through the runner, and teardown while a press is under way.
#include <gtest/gtest.h>

#include "bridge_node_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

constexpr uint8_t kButtonPressed = kPowerAtRest & ~0x80;

class PowerButtonTest : public BridgeNodeTest
{
protected:
  void SetUp() override
  {
    add_boards({"power_board"});
    start_node();
    // The first TPDO 1 arms the button; the master takes the frames in the
    // order the tap records them, so a press written later finds it armed.
    tap.clear();
    ASSERT_TRUE(tap.wait_for([](const std::vector<can_msg> & frames) {
        return std::any_of(frames.begin(), frames.end(), [](const can_msg & m) {
          return m.id == 0x180u + kPowerId;
        });
      }, kPatience));
  }

  /// Presses the button (bit 7 of di_ch1 falls) and lets it go again.
  void press()
  {
    auto board = sim_node("power_board");
    board->write(0x2000, 1, {kButtonPressed});
    board->trigger_tpdo(1);
    ASSERT_TRUE(eventually([&] {return !event_lines("power_button_pressed").empty();}));
    board->write(0x2000, 1, {kPowerAtRest});
    board->trigger_tpdo(1);
  }
};

TEST_F(PowerButtonTest, APressAcknowledgesAndPowersOffWhateverTheBoardAnswers)
{
  struct Case
  {
    const char * name;
    bool abort_sdo;
    bool runner_throws;
    std::vector<uint8_t> acknowledged;
  };
  const std::vector<Case> cases = {
    {"board answers", false, false, {0x01}},
    {"board aborts the write", true, false, {0x00}},
    {"runner throws", false, true, {0x01}},
  };
  std::size_t presses = 0;
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    auto board = sim_node("power_board");
    board->write(0x2400, 1, {0x00});
    if (c.abort_sdo) {
      board->force_sdo_abort(0x2400, 1, 0x06010002);
    }
    node->set_command_runner(recorder.runner(c.runner_throws));
    capture.clear();
    press();
    ++presses;
    ASSERT_TRUE(eventually([&] {return recorder.commands().size() == presses;}));
    EXPECT_EQ(board->read(0x2400, 1), c.acknowledged);
    // The supervision runs on the node's own threads from construction on;
    // its emergency-source lines are not the press's.
    std::vector<std::string> press_events = events();
    press_events.erase(
      std::remove_if(press_events.begin(), press_events.end(), [](const std::string & key) {
        return key.rfind("estop_source_", 0) == 0;
      }),
      press_events.end());
    EXPECT_EQ(press_events, (std::vector<std::string>{"power_button_pressed", "system_poweroff"}));
    board->clear_sdo_aborts();
  }
  EXPECT_EQ(recorder.commands(), std::vector<std::string>(3, "sudo systemctl poweroff"));
  EXPECT_EQ(event_lines("power_button_pressed").size(), 1u);  // of the last case
  EXPECT_TRUE(capture.contains(
      "[bridge] lang=zh event=power_button_pressed node_id=16 节点 16 电源按钮被按下，开始关机。"));
  EXPECT_TRUE(capture.contains("[bridge] lang=zh event=system_poweroff 正在执行系统关机。"));
}

TEST_F(PowerButtonTest, TheNodeGoesWhileAPressWaitsForTheBoard)
{
  sim_node("power_board")->set_silent(true);  // the acknowledgement waits its time-outs out
  press();
  node.reset();  // stops the stack, waits for the press to leave the node
  EXPECT_TRUE(eventually([&] {return recorder.commands().size() == 1;}));
  EXPECT_EQ(recorder.commands(), std::vector<std::string>{"sudo systemctl poweroff"});
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
