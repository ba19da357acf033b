/*
 * Tests NmtLifecycleDriver by calling its boot, configuration and deconfiguration hooks directly
 * on a Lely AsyncMaster that is built but never started. The fixture builds the I/O chain in
 * member order, opens the CAN channel, then constructs the master from an EDS file. Each
 * completion passed to a hook appends its error code to completions, so a test can see how often a
 * step finished and with what result. The tests check that exceptions from user functions or
 * completions stay inside the hooks. They also check that a step completes at most once and that
 * one node cannot have two live drivers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <lely/coapp/master.hpp>
#include <lely/ev/loop.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>
#include <lely/io2/sys/timer.hpp>

#include "velmarin_can_bridge/canopen/nmt_lifecycle_driver.hpp"

namespace velmarin_can_bridge
{
namespace
{

// A master that is built but never started: enough to register drivers.
class DriverTest : public ::testing::Test
{
protected:
  // The initializer list relies on members being built in declaration order: poll needs ctx, loop
  // needs poll, chan and timer need both.
  DriverTest()
  : poll(ctx), loop(poll.get_poll()), ctrl(bus_name().c_str(), 10),
    chan(poll, loop.get_executor()), timer(poll, loop.get_executor(), CLOCK_MONOTONIC)
  {
    chan.open(ctrl);
    // The master sits in an optional so it can be built in the body, after chan.open has bound the
    // channel to the controller.
    master.emplace(nullptr, timer, chan,
      std::string(VELMARIN_SOURCE_DIR) + "/canopen/master_general.eds", "", 1);
  }

  static std::string bus_name()
  {
    // The counter is shared by every test in the process, so each fixture gets a fresh controller
    // name.
    static int serial = 0;
    return "sim_driver_test_" + std::to_string(++serial);
  }

  // Completions seen by a test, each with its error code.
  std::vector<std::error_code> completions;
  // The returned function captures this, so it must not be called after the fixture is destroyed.
  NmtLifecycleDriver::Completion recorder()
  {
    return [this](std::error_code ec) {completions.push_back(ec);};
  }

  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::io::Poll poll;
  lely::ev::Loop loop;
  lely::io::CanController ctrl;
  lely::io::CanChannel chan;
  lely::io::Timer timer;
  std::optional<lely::canopen::AsyncMaster> master;
};

// std::error_code equality compares category as well as value, so these constants fix the
// categories the driver's completions must use.
const std::error_code kSuccess(0, std::system_category());
const std::error_code kEio(EIO, std::generic_category());

TEST_F(DriverTest, BootReportReachesItsFunctionAndExceptionsStayInside)
{
  std::vector<std::string> reports;
  NmtLifecycleDriver driver(*master, 5,
    [&](lely::canopen::NmtState state, char es, const std::string & what) {
      reports.push_back(std::to_string(static_cast<int>(state)) + " " + std::string(1, es) +
      " " + what);
    });
  driver.OnBoot(lely::canopen::NmtState::PREOP, 'J', "configuration failed");
  // NmtState::PREOP prints as its numeric value 127, followed by the one-character code and the
  // text.
  ASSERT_EQ(reports, std::vector<std::string>{"127 J configuration failed"});

  driver.on_boot = [](lely::canopen::NmtState, char, const std::string &) {
      throw std::runtime_error("boom");
    };
  // A throwing on_boot is swallowed, and an empty one is skipped.
  EXPECT_NO_THROW(driver.OnBoot(lely::canopen::NmtState::START, 0, ""));
  driver.on_boot = nullptr;
  EXPECT_NO_THROW(driver.OnBoot(lely::canopen::NmtState::START, 0, ""));
}

TEST_F(DriverTest, ConfigurationWithoutHandlerSucceedsAtOnce)
{
  NmtLifecycleDriver driver(*master, 5, nullptr);
  // With no config_handler the step succeeds immediately; a null completion is simply not called.
  driver.OnConfig(recorder());
  EXPECT_EQ(completions, std::vector<std::error_code>{kSuccess});
  driver.OnConfig(nullptr);  // nothing to complete
  EXPECT_EQ(completions.size(), 1u);
}

TEST_F(DriverTest, HandlerCompletesTheStepExactlyOnce)
{
  NmtLifecycleDriver driver(*master, 5, nullptr);
  NmtLifecycleDriver::Completion taken;
  driver.config_handler = [&](NmtLifecycleDriver::Completion completion) {
      taken = std::move(completion);
    };
  driver.OnConfig(recorder());
  EXPECT_TRUE(completions.empty()) << "the handler completes it later";
  ASSERT_TRUE(taken);
  // Only the first call counts: kEio is recorded and the later kSuccess is dropped.
  taken(kEio);
  taken(kSuccess);
  EXPECT_EQ(completions, std::vector<std::error_code>{kEio});
}

TEST_F(DriverTest, AThrowingHandlerCompletesWithEioOnce)
{
  NmtLifecycleDriver driver(*master, 5, nullptr);
  // A handler that throws without completing makes OnConfig complete with EIO itself.
  driver.config_handler = [](NmtLifecycleDriver::Completion) {throw std::runtime_error("x");};
  driver.OnConfig(recorder());
  EXPECT_EQ(completions, std::vector<std::error_code>{kEio});

  // A handler that completed before throwing keeps its own result.
  completions.clear();
  NmtLifecycleDriver::Completion kept;
  driver.config_handler = [&](NmtLifecycleDriver::Completion completion) {
      kept = completion;
      completion(kSuccess);
      throw std::bad_alloc();
    };
  driver.OnConfig(recorder());
  // Copies of one completion share its once-only state, so this late call through a copy is
  // ignored and kSuccess stands.
  kept(kEio);
  EXPECT_EQ(completions, std::vector<std::error_code>{kSuccess});

  // A completion that throws does not leave OnConfig.
  driver.config_handler = [](NmtLifecycleDriver::Completion) {throw std::runtime_error("x");};
  EXPECT_NO_THROW(driver.OnConfig([](std::error_code) {throw std::runtime_error("y");}));
}

TEST_F(DriverTest, DeconfigurationSucceedsAtOnce)
{
  NmtLifecycleDriver driver(*master, 5, nullptr);
  // Deconfiguration succeeds at once; tolerating a throwing or null completion follows the same
  // rules as OnConfig.
  driver.OnDeconfig(recorder());
  EXPECT_EQ(completions, std::vector<std::error_code>{kSuccess});
  EXPECT_NO_THROW(driver.OnDeconfig([](std::error_code) {throw std::runtime_error("y");}));
  EXPECT_NO_THROW(driver.OnDeconfig(nullptr));
}

TEST_F(DriverTest, InvalidationAndDestructionClearTheCancelFlag)
{
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto copy = flag;
  {
    NmtLifecycleDriver driver(*master, 5, nullptr);
    // alive is a shared flag that invalidate() and the destructor both set to false, telling
    // holders of a copy that the driver is gone.
    driver.alive = flag;
    driver.invalidate();
    EXPECT_FALSE(copy->load());
    copy->store(true);  // only to see the destructor clear it again
  }
  EXPECT_FALSE(copy->load());
  {
    NmtLifecycleDriver without_flag(*master, 6, nullptr);
    EXPECT_NO_THROW(without_flag.invalidate());
  }
  // The node can have a driver again once the last one is gone.
  EXPECT_NO_THROW(NmtLifecycleDriver(*master, 5, nullptr));
  NmtLifecycleDriver first(*master, 7, nullptr);
  // While a driver for node 7 lives, registering another for the same node throws
  // std::out_of_range.
  EXPECT_THROW(NmtLifecycleDriver(*master, 7, nullptr), std::out_of_range);
}

}  // namespace
}  // namespace velmarin_can_bridge
