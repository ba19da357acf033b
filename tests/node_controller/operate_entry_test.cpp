/*
 * Tests the controller's operate entry path and its helpers through the ControllerTest fixture,
 * which supplies a board configuration, a fake CANopen stack that records every call, and run,
 * operate and set_state helpers. The expected order of an operate call is: look up the device,
 * then the operation, then take the board-prefixed resource locks, then pass the node-state gate
 * for the operation's class, and only then dispatch on the kind. Keys come from
 * resolve_resource_key. Lock behaviour is watched across threads with KeyHolder, std::async and
 * bounded waits, so a blocked call shows up as a timeout rather than a hang.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "controller_fixture.hpp"
#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

// Builds an sdo_write at the given index with a one-byte value. An empty class leaves the class
// for the controller to infer, and the state table below shows that it then behaves as motion.
OperationConfig sdo_write_of(uint16_t index, std::string op_class)
{
  OperationConfig op = op_of("sdo_write");
  op.od_index = index;
  op.value = {0x01};
  op.operation_class = std::move(op_class);
  return op;
}

TEST_F(ControllerTest, LookupFailuresNameTheDeviceAndOperation)
{
  // ghost has an operation but no device, so the device check must come before the operation
  // lookup. pump is a device without op. led gets only on, so led/off is unconfigured.
  board.operations["ghost"]["op"] = sdo_write_of(0x2000, "");
  board.operations["led"]["on"] = sdo_write_of(0x2000, "");
  EXPECT_EQ(controller().operate("ghost", "op", {}).message, "Unknown device: ghost");
  EXPECT_EQ(controller().operate("pump", "op", {}).message, "Unconfigured operation: pump/op");
  EXPECT_EQ(controller().operate("led", "off", {}).message, "Unconfigured operation: led/off");
  // A refused call returns success false and empty data, and it must not touch the stack at all,
  // even when a payload is given.
  const OperateResult refused = controller().operate("nobody", "x", {1, 2});
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(refused.data.empty());
  EXPECT_TRUE(stack.calls().empty());
}

// Each row sets the node state, class and emergency flag, then checks whether the sdo_write
// reaches the stack. Read row by row: PowerOn admits only query and emergency. Ready and Working
// admit every class, and so does the out-of-range state 42. Emergency refuses motion, admin and
// the inferred class unless allow_in_emergency is set. Error admits only the emergency class and
// ignores allow_in_emergency.
TEST_F(ControllerTest, StateGateTable)
{
  const std::string ran = "ran";
  const std::string error = "Node not in operable state: Error";
  const std::string power_on = "Node not in operable state: PowerOn";
  const std::string blocked = "Operation blocked during emergency: led/op";
  struct Row
  {
    NodeState state;
    std::string op_class;  // empty: inferred from sdo_write, i.e. "motion"
    bool allow_in_emergency;
    std::string expected;
  };
  const Row rows[] = {
    {NodeState::PowerOn, "query", false, ran},
    {NodeState::PowerOn, "emergency", false, ran},
    {NodeState::PowerOn, "light", false, power_on},
    {NodeState::PowerOn, "motion", false, power_on},
    {NodeState::PowerOn, "admin", true, power_on},
    {NodeState::PowerOn, "", false, power_on},
    {NodeState::Ready, "motion", false, ran},
    {NodeState::Ready, "light", false, ran},
    {NodeState::Working, "admin", false, ran},
    {NodeState::Working, "", false, ran},
    {static_cast<NodeState>(42), "motion", false, ran},
    {NodeState::Emergency, "query", false, ran},
    {NodeState::Emergency, "emergency", false, ran},
    {NodeState::Emergency, "light", false, ran},
    {NodeState::Emergency, "motion", false, blocked},
    {NodeState::Emergency, "admin", false, blocked},
    {NodeState::Emergency, "", false, blocked},
    {NodeState::Emergency, "motion", true, ran},
    {NodeState::Error, "query", false, error},
    {NodeState::Error, "light", false, error},
    {NodeState::Error, "motion", true, error},
    {NodeState::Error, "emergency", false, ran},
  };
  for (const Row & row : rows) {
    set_state(row.state);
    stack.clear_calls();
    OperationConfig op = sdo_write_of(0x2001, row.op_class);
    op.allow_in_emergency = row.allow_in_emergency;
    const OperateResult result = run("led", op, {});
    // Mapping success to the literal ran lets one comparison cover both outcomes; the streamed
    // context names the row that failed.
    const std::string what = result.success ? ran : result.message;
    EXPECT_EQ(what, row.expected)
      << node_state_name(row.state) << " class '" << row.op_class << "' allow "
      << row.allow_in_emergency;
    // An admitted write makes exactly one stack call and a refused one makes none, so refusal must
    // happen before any bus traffic.
    EXPECT_EQ(stack.calls().size(), row.expected == ran ? 1u : 0u);
  }
}

// An sdo_read with no class is treated as query. PowerOn admits it and returns the stored 0x5A as
// data, while Error refuses it like any query.
TEST_F(ControllerTest, QueryKindWithoutClassRunsInPowerOnAndIsRefusedInError)
{
  OperationConfig op = op_of("sdo_read");
  op.od_index = 0x2001;
  stack.set_entry(0x2001, 0, {0x5A});
  set_state(NodeState::PowerOn);
  const OperateResult read = run("led", op, {});
  EXPECT_TRUE(read.success);
  EXPECT_EQ(read.data, std::vector<uint8_t>{0x5A});
  set_state(NodeState::Error);
  EXPECT_EQ(run("led", op, {}).message, "Node not in operable state: Error");
}

// The class is set to query so that the gate admits the operation. The kind check then fails,
// which shows that dispatch on the kind comes after the gate.
TEST_F(ControllerTest, UnknownKindIsReportedAfterTheGate)
{
  OperationConfig op = op_of("teleport");
  op.operation_class = "query";
  EXPECT_EQ(run("led", op, {}).message, "Unknown operation kind: teleport");
  // Calling execute_configured_operation directly with an empty kind still reports an unknown
  // kind, with nothing after the colon.
  EXPECT_EQ(
    controller().execute_configured_operation(op_of(""), "led", {}).message,
    "Unknown operation kind: ");
}

// Each row gives a kind, its indices and the key expected. PDO kinds try an explicit pdo_index
// first, or rpdo_pdo_index for pump_duty. Next they try the RPDO that maps od_index, or od_base
// for the ci402 kinds. Failing both, pdo_write and led_write fall back to pdo:1, while pump_duty
// and auto_write fall back to sdo: plus the index in decimal.
TEST(ResolveResourceKey, KeysOfEveryKind)
{
  const BoardConfig board = make_test_board();
  struct Row
  {
    const char * kind;
    uint16_t od_index;
    uint8_t pdo_index;
    uint8_t rpdo_pdo_index;
    uint16_t od_base;
    const char * key;
  };
  // sdo_write, sdo_read, read_multi and od_io_read key on od_index in decimal and ignore pdo_index
  // and od_base, so 0x6040 gives sdo:24640 and od_io_read gives sdo:0. The ci402 kinds and
  // claw_action with base 0x6840 give sdo:26688. od_io_write without a PDO number takes admin, and
  // an unknown kind gets an empty key.
  const Row rows[] = {
    {"pdo_write", 0x2000, 4, 0, 0, "pdo:4"},
    {"pdo_patch", 0x2000, 0, 0, 0, "pdo:2"},
    {"bit_patch", 0x2001, 0, 0, 0, "pdo:2"},
    {"pdo_bit_patch", 0x6060, 0, 0, 0, "pdo:1"},
    {"led_write", 0x7777, 0, 0, 0, "pdo:1"},  // no RPDO maps it
    {"sdo_write", 0x6040, 3, 0, 0, "sdo:24640"},
    {"sdo_read", 5, 0, 0, 0, "sdo:5"},
    {"read_multi", 0x1018, 0, 0, 0, "sdo:4120"},
    {"od_io_read", 0, 0, 0, 0x3000, "sdo:0"},
    {"ci402_enable", 0, 2, 0, 0x6040, "pdo:2"},
    {"ci402_enable", 0, 0, 0, 0x6040, "pdo:1"},  // RPDO1 maps 0x60xx
    {"ci402_disable", 0, 0, 0, 0x2000, "pdo:2"},
    {"ci402_quick_stop", 0, 0, 0, 0x2100, "pdo:3"},
    {"ci402_set_mode", 0, 0, 0, 0x6840, "sdo:26688"},
    {"ci402_ramp", 0, 0, 0, 0x6840, "sdo:26688"},
    {"ci402_set_target", 0, 0, 0, 0x6840, "sdo:26688"},
    {"claw_action", 0, 0, 0, 0x6840, "sdo:26688"},
    {"pump_duty", 0x2100, 0, 3, 0, "pdo:3"},
    {"pump_duty", 0x2100, 0, 0, 0, "pdo:3"},
    {"pump_duty", 0x2400, 0, 0, 0, "sdo:9216"},
    {"auto_write", 0x2400, 2, 0, 0, "pdo:2"},
    {"auto_write", 0x60FF, 0, 0, 0, "pdo:1"},
    {"auto_write", 0x2400, 0, 0, 0, "sdo:9216"},
    {"od_io_write", 0, 3, 0, 0x3000, "pdo:3"},
    {"od_io_write", 0, 0, 0, 0x3000, "admin"},
    {"something_else", 0x2000, 1, 1, 0x6040, ""},
  };
  // Several rows share a kind, so the streamed kind and indices are what identify the failing row.
  for (const Row & row : rows) {
    OperationConfig op = op_of(row.kind);
    op.od_index = row.od_index;
    op.pdo_index = row.pdo_index;
    op.rpdo_pdo_index = row.rpdo_pdo_index;
    EXPECT_EQ(resolve_resource_key(op, row.od_base, &board.pdo_configs), row.key)
      << row.kind << " od_index " << row.od_index << " od_base " << row.od_base;
  }
  // Without the board's PDO list nothing is searched.
  OperationConfig op = op_of("pdo_write");
  op.od_index = 0x2000;
  // Without the list, pdo_write with no pdo_index falls back to pdo:1, and ci402_enable falls back
  // to the SDO key of its base (0x6040 = 24640).
  EXPECT_EQ(resolve_resource_key(op, 0, nullptr), "pdo:1");
  op.kind = "ci402_enable";
  EXPECT_EQ(resolve_resource_key(op, 0x6040, nullptr), "sdo:24640");
  // A configured key wins for every kind, also one that would take none.
  op.kind = "something_else";
  op.resource_key = "arm";
  EXPECT_EQ(resolve_resource_key(op, 0, nullptr), "arm");
}

/// Holds one resource key on a thread of its own until released.
class KeyHolder
{
public:
  // Starts a thread that locks the key through the scheduler singleton and then waits on release_.
  // The constructor returns only once the lock is held, so the caller can rely on the key being
  // busy.
  explicit KeyHolder(std::string key)
  {
    std::promise<void> taken;
    auto taken_future = taken.get_future();
    // The promise is moved into a mutable lambda so the thread owns it and can call set_value.
    // locks lives on that thread, so the key is freed when the lambda returns after release.
    thread_ = std::thread([this, key, taken = std::move(taken)]() mutable {
        auto locks = OperationResourceScheduler::instance().lock_resources({key});
        taken.set_value();
        release_.get_future().wait();
      });
    taken_future.wait();
  }
  // Releasing in the destructor means a failed assertion never leaves a joinable std::thread
  // behind, whose destruction would call std::terminate.
  ~KeyHolder() {release();}
  void release()
  {
    // The joinable check makes a second call do nothing; otherwise release_ would be set twice,
    // which throws.
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
  }

private:
  // Fulfilled once, letting the holder thread return and drop its locks.
  std::promise<void> release_;
  std::thread thread_;
};

// The write at 0x2001 keys on testboard/sdo:8193, since 0x2001 = 8193. The node is in Error, yet
// the call blocks while another thread holds that key, so locks are taken before the state gate.
// After the release, the refusal arrives as usual.
TEST_F(ControllerTest, RefusedOperationStillWaitsForItsResourceLock)
{
  board.operations["led"]["op"] = sdo_write_of(0x2001, "motion");
  controller();
  set_state(NodeState::Error);
  KeyHolder holder("testboard/sdo:8193");
  auto result = std::async(std::launch::async, [this] {
      return controller().operate("led", "op", {});
    });
  // 100 ms without an answer is taken to mean the call is blocked on the lock.
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
  holder.release();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get().message, "Node not in operable state: Error");
}

// The sdo_read has resource key busy, and another thread holds the board-prefixed form of that
// key, yet the read succeeds, so queries take no lock. Then the test thread itself holds the
// write's key and can still operate, so a thread may re-enter a key it already holds.
TEST_F(ControllerTest, QueriesAndKeylessKindsTakeNoLockAndKeysAreRecursive)
{
  OperationConfig query = op_of("sdo_read");
  query.od_index = 0x2001;
  query.resource_key = "busy";
  stack.set_entry(0x2001, 0, {7});
  board.operations["led"]["query"] = query;
  board.operations["led"]["write"] = sdo_write_of(0x2001, "motion");
  controller();
  {
    KeyHolder holder("testboard/busy");
    EXPECT_TRUE(controller().operate("led", "query", {}).success);
  }
  // The thread that already holds the key (a complex operation) may operate.
  auto locks = OperationResourceScheduler::instance().lock_resources({"testboard/sdo:8193"});
  EXPECT_TRUE(controller().operate("led", "write", {}).success);
}

// The write hook throws inside the executor. The exception must reach operate's caller, and
// afterwards a second thread proves the key is free by locking it within 5 s.
TEST_F(ControllerTest, ExceptionFromAnExecutorReachesTheCallerAndReleasesTheLock)
{
  board.operations["led"]["op"] = sdo_write_of(0x2001, "motion");
  stack.set_write_hook([](auto, auto, const auto &) {throw std::runtime_error("bus exploded");});
  EXPECT_THROW(controller().operate("led", "op", {}), std::runtime_error);
  stack.set_write_hook(nullptr);
  auto other = std::async(std::launch::async, [] {
      // Reaching this return at all shows the key was released; the lock set for one requested key
      // has size 1.
      return OperationResourceScheduler::instance().lock_resources({"testboard/sdo:8193"}).size();
    });
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get(), 1u);
}

// Device windows start at each device's od_base. Where windows overlap, as at 0x2100 in both led
// and pump, the higher base wins. 0x6840 lies just past motor's window, and indices in no window
// give an empty name.
TEST_F(ControllerTest, DeviceAndRpdoLookups)
{
  board.device_od_map["wide"] = device("wide", 0x2800);
  controller();
  const std::pair<uint16_t, const char *> devices[] = {
    {0x2000, "led"},      // 0x2000 window
    {0x20FF, "led"},
    {0x2100, "pump"},     // both led and pump windows; pump has the higher base
    {0x27FF, "pump"},
    {0x2800, "wide"},
    {0x6044, "motor"},
    {0x683F, "motor"},
    {0x6840, ""},
    {0x1000, ""},
    {0xFFFF, ""},
  };
  for (const auto & [index, name] : devices) {
    EXPECT_EQ(controller().find_device_for_od(index), name) << std::hex << index;
  }
  // find_rpdo_for_od returns the number of the RPDO that maps an index, or 0 when only a TPDO maps
  // it or nothing does.
  EXPECT_EQ(controller().find_rpdo_for_od(0x2000), 2);
  EXPECT_EQ(controller().find_rpdo_for_od(0x60FF), 1);
  EXPECT_EQ(controller().find_rpdo_for_od(0x3000), 0);  // only a TPDO maps it
  EXPECT_EQ(controller().find_device_od("pump")->od_base, 0x2100);
  EXPECT_EQ(controller().find_device_od("nope"), nullptr);

  // The motor mode is 3 for any device never set, including one with no record, and the last
  // set_motor_mode wins.
  EXPECT_EQ(controller().motor_mode("motor"), 3);
  controller().set_motor_mode("motor", 1);
  controller().set_motor_mode("motor", 4);
  EXPECT_EQ(controller().motor_mode("motor"), 4);
  EXPECT_EQ(controller().motor_mode("other"), 3);
}

// A null node handle is rejected with std::invalid_argument.
TEST_F(ControllerTest, ConstructionNeedsANodeHandle)
{
  EXPECT_THROW(
    CanOpenNodeController(nullptr, stack, board, rclcpp::get_logger("test"), false),
    std::invalid_argument);
}

// The added RPDO4 maps 12 + 1 = 13 bits, which rounds up to 2 bytes; RPDO1 to RPDO3 come from the
// fixture board. Every shadow starts zeroed, unsynced and never sent, and building the controller
// makes no stack call.
TEST_F(ControllerTest, ConstructionPreparesOneUnsyncedShadowPerRpdoAndSendsNothing)
{
  board.pdo_configs.push_back(pdo("RPDO", 4, {mapping(0x2500, 0, 12), mapping(0x2501, 0, 1)}));
  controller();
  EXPECT_TRUE(stack.calls().empty());
  const std::pair<uint8_t, uint8_t> lengths[] = {{1, 7}, {2, 7}, {3, 4}, {4, 2}};
  for (const auto & [n, length] : lengths) {
    const auto state = controller().rpdo_shadow_state(n);
    EXPECT_EQ(state.length, length) << int(n);
    EXPECT_FALSE(state.synced);
    EXPECT_EQ(state.last_send_ns, 0);
    EXPECT_EQ(state.bytes, (std::array<uint8_t, 8>{}));
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
