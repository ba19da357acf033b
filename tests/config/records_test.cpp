/*
 * Checks the default values of the configuration records, the mapping from an operation kind to
 * its operation class, and which alternative a device field's variant holds after assignment.
 * Every record is built by default construction alone, so any change to a default initialiser in
 * the record types shows up here as a failed expectation. A default BoardConfig carries no
 * OtaConfig at all; only an OtaConfig that is built on its own shows the OTA defaults.
 */
#include <velmarin_can_bridge/common/types.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace velmarin_can_bridge
{
namespace
{

TEST(Records, PdoConfigDefaults)
{
  const PdoConfig pdo;
  EXPECT_EQ(pdo.pdo_index, 1);
  EXPECT_EQ(pdo.period_ms, 10);
  EXPECT_EQ(pdo.transmission_type, 255);
  EXPECT_EQ(pdo.event_timer_ms, 0);
  EXPECT_EQ(pdo.retransmit_period_ms, 0);
  EXPECT_TRUE(pdo.direction.empty());
  EXPECT_TRUE(pdo.mappings.empty());
}

TEST(Records, OperationAndOtaDefaults)
{
  const OperationConfig op;
  EXPECT_EQ(op.codec, "raw");
  EXPECT_TRUE(op.kind.empty());
  EXPECT_TRUE(op.operation_class.empty());
  EXPECT_FALSE(op.allow_in_emergency);
  EXPECT_FALSE(op.sub_from_payload);
  EXPECT_FALSE(op.sync_before);
  EXPECT_FALSE(op.has_bit_index);
  EXPECT_EQ(op.od_index, 0);
  EXPECT_EQ(op.pdo_index, 0);
  EXPECT_EQ(op.rpdo_pdo_index, 0);
  EXPECT_TRUE(op.value.empty());
  EXPECT_TRUE(op.fields.empty());

  const OtaConfig ota;
  EXPECT_TRUE(ota.verify_md5);
  EXPECT_EQ(ota.application_slot_size, 0u);
  EXPECT_EQ(ota.assignment, 0u);

  const BoardConfig board;
  EXPECT_EQ(board.device_type, 0u);
  EXPECT_FALSE(board.ota.has_value());
  EXPECT_FALSE(board.skip_pdo_config);
}

TEST(Records, CanOpenConfigDefaults)
{
  const CanOpenConfig cfg;
  EXPECT_EQ(cfg.frame_capture.ttl_days, 2);
  EXPECT_EQ(cfg.frame_capture.max_file_bytes, 52428800);
  EXPECT_FALSE(cfg.frame_capture.enabled);
  EXPECT_TRUE(cfg.frame_capture.dir.empty());
  EXPECT_EQ(cfg.sdo_timeout_ms, 0);
  EXPECT_EQ(cfg.sdo_retry_count, 0);
  EXPECT_EQ(cfg.heartbeat_period_ms, 0);
  EXPECT_EQ(cfg.master_node_id, 0);
  EXPECT_TRUE(cfg.master_eds.empty());
  EXPECT_FALSE(cfg.nmt_lifecycle_enabled);
  EXPECT_TRUE(cfg.nmt_slave_nodes.empty());
}

TEST(Records, InferOperationClass)
{
  const struct
  {
    const char * kind;
    const char * expected;
  } cases[] = {
    {"sdo_read", "query"},         {"read_multi", "query"},
    {"od_io_read", "query"},       {"led_write", "light"},
    {"ci402_enable", "motion"},    {"ci402_disable", "motion"},
    {"ci402_quick_stop", "motion"}, {"ci402_set_mode", "motion"},
    {"ci402_set_target", "motion"}, {"ci402_ramp", "motion"},
    {"claw_action", "motion"},     {"pump_duty", "motion"},
    {"bit_patch", "motion"},       {"pdo_bit_patch", "motion"},
    {"sdo_write", ""},             {"auto_write", ""},
    {"pdo_write", ""},             {"pdo_patch", ""},
    {"od_io_write", ""},           {"", ""},
    {"SDO_READ", ""},              {"sdo_read ", ""},
  };
  // The match is exact and case-sensitive: "SDO_READ" and "sdo_read " map to the empty class, just
  // as the write kinds do. So a kind is classed by its whole name, not by a prefix or a pattern.
  for (const auto & c : cases) {
    EXPECT_EQ(infer_operation_class(c.kind), c.expected) << "kind '" << c.kind << "'";
  }
}

TEST(Records, DeviceDataAlternativeIsChecked)
{
  DeviceData data;
  data.fields["speed"] = 1.5;
  data.fields["count"] = int64_t{7};
  data.fields["name"] = std::string("claw");
  // The double 1.5 stays the double alternative at index 1: get_if for int64_t on it yields null,
  // so the assignment picks the exact type and does not convert it to the integer.
  EXPECT_EQ(data.fields["speed"].index(), 1u);
  EXPECT_EQ(std::get_if<int64_t>(&data.fields["speed"]), nullptr);
  EXPECT_EQ(std::get<int64_t>(data.fields["count"]), 7);
  EXPECT_EQ(data.fields["name"].index(), 2u);
}

}  // namespace
}  // namespace velmarin_can_bridge
