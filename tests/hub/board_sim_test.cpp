/*
 * Checks the board simulator's parts directly, without a bus. It loads the shipped catalog and
 * tests the identification objects and PDO layout a built board answers, the plausible-signal
 * generator, how revision numbers follow the hardware version, command-line parsing, and the
 * selections BoardSimulator refuses. Tests that read objects pick a board by name, build its node
 * with build_board, and call power_on before any read.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "board_sim/board_builder.hpp"
#include "board_sim/board_catalog.hpp"
#include "board_sim/board_sim_options.hpp"
#include "board_sim/board_simulator.hpp"
#include "board_sim/plausible_signals.hpp"
#include "support/shipped_paths.hpp"

namespace velmarin_can_bridge::board_sim {
namespace {

using test_support::kShippedBoards;
using test_support::kShippedDiscovery;

// Searches by the configured board_name and throws if none matches, so a missing board fails the
// test instead of returning a bad reference.
const CatalogBoard& board_named(const BoardCatalog& catalog, const std::string& name) {
  for (const CatalogBoard& board : catalog.boards) {
    if (board.config.board_name == name) return board;
  }
  throw std::runtime_error("no board " + name);
}

// Takes the bytes as they are, for the string objects.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(BoardSim, ShippedBoardsAnswerTheIdentificationAsTheBridgeReadsIt) {
  const BoardCatalog catalog = load_board_catalog(kShippedBoards, kShippedDiscovery);
  ASSERT_EQ(catalog.boards.size(), 3u);
  const CatalogBoard& power = board_named(catalog, "power_board");
  EXPECT_EQ(power.node_id, 0x10);
  const auto node = build_board(power, catalog.layout, 0x10)->node();
  node->power_on();
  const sim::IdentityLayout& l = catalog.layout;

  EXPECT_EQ(text_of(node->read(l.board_name.index, l.board_name.sub_index)), "power_board");
  EXPECT_EQ(text_of(node->read(l.hw_version.index, l.hw_version.sub_index)), "1.0");
  EXPECT_FALSE(node->read(l.fw_version.index, l.fw_version.sub_index).empty());
  EXPECT_EQ(node->read_uint(l.program_mode.index, l.program_mode.sub_index), 2u);  // APP
  EXPECT_EQ(node->read_uint(0x1000, 0), power.config.device_type);
  EXPECT_EQ(node->read_uint(0x1018, 1), kSimVendorId);
  EXPECT_EQ(node->read_uint(0x1018, 3), 0x01000000u);  // hardware 1.0 -> revision 1.0.0
  EXPECT_EQ(node->read_uint(0x1017, 0), 1000u);

  // Each device name is at the base subindex plus its position, so entry 2 is at base sub + 2. The
  // names must match the board's device map and come in sorted order.
  const auto count = node->read_uint(l.device_count.index, l.device_count.sub_index);
  ASSERT_EQ(count, power.config.device_od_map.size());
  std::vector<std::string> names;
  for (unsigned i = 0; i < count; ++i) {
    names.push_back(text_of(node->read(
        l.device_list_base.index, static_cast<std::uint8_t>(l.device_list_base.sub_index + i))));
    EXPECT_TRUE(power.config.device_od_map.count(names.back())) << names.back();
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(BoardSim, BoardsComeWithTheirPdoLayoutModelsAndPlausibleValues) {
  const BoardCatalog catalog = load_board_catalog(kShippedBoards, kShippedDiscovery);
  const auto power = build_board(board_named(catalog, "power_board"), catalog.layout, 0x10)->node();
  power->power_on();
  // TPDO 1 as the board file lays it out, valid at power-on.
  EXPECT_EQ(power->read_uint(0x1A00, 0), 3u);
  // This follows the CANopen mapping layout (index << 16 | sub << 8 | bit length): object
  // 0x2000:1, 8 bits.
  EXPECT_EQ(power->read_uint(0x1A00, 1), 0x20000108u);
  // Sub 1 is the COB-ID, 0x180 + 0x10, and sub 5 is the event timer in ms.
  EXPECT_EQ(power->read_uint(0x1800, 1), 0x190u);
  EXPECT_EQ(power->read_uint(0x1800, 5), 100u);
  // Inputs idle: no emergency (active low), power button released; also after a reset.
  EXPECT_EQ(power->read_uint(0x2000, 1), 0x90u);
  power->reboot();
  EXPECT_EQ(power->read_uint(0x2000, 1), 0x90u);
  EXPECT_NEAR(static_cast<double>(power->read_uint(0x2600, 1)), 24000, 500);  // mV
  // Applied outputs are read back where the board file says.
  power->write(0x2100, 1, {0x25});
  EXPECT_EQ(power->read_uint(0x2101, 1), 0x25u);
  // Objects its operations name exist, and the standard ones stay standard.
  EXPECT_NO_THROW(power->read(0x1010, 1));
  EXPECT_EQ(power->read_uint(0x1018, 1), kSimVendorId);

  const auto selfclean =
      build_board(board_named(catalog, "selfclean_board"), catalog.layout, 0x11)->node();
  selfclean->power_on();
  EXPECT_NO_THROW(selfclean->read(0x6841, 0));  // motor2's statusword
  EXPECT_NO_THROW(selfclean->read(0x2A01, 1));  // motor1's claw record
  EXPECT_EQ(selfclean->read_uint(0x2500, 1), 0u);  // station emergency not pressed
}

TEST(BoardSim, ValuesAreMovingWavesOrSafeConstants) {
  // Inputs whose wrong value would stop or power off the robot stay idle.
  for (const double t : {0.0, 3.0, 17.5}) {
    // The idle constants hold at any time t.
    EXPECT_EQ(plausible_value("di_ch1", 8, t), 0x90);
    EXPECT_EQ(plausible_value("emergency_stop", 8, t), 0);
    EXPECT_EQ(plausible_value("system_state", 8, t), 0);
  }
  EXPECT_FALSE(PlausibleSignals::varies("di_ch1"));
  EXPECT_TRUE(PlausibleSignals::varies("bms_voltage"));
  // Sampled every 7.3 s up to 120 s, the moving values stay inside their bands.
  for (double t = 0; t < 120; t += 7.3) {
    EXPECT_NEAR(static_cast<double>(plausible_value("bms_voltage", 16, t)), 24000, 200);
    EXPECT_NEAR(static_cast<double>(plausible_value("ai_clean_water_pct", 8, t)), 55, 21);
  }
  // 24000 does not fit 8 bits, so the value is clipped to 255.
  EXPECT_EQ(plausible_value("bms_voltage", 8, 0), 255);  // clipped to its width
}

TEST(BoardSim, RevisionNumbersFollowTheHardwareVersion) {
  // Major goes in the top byte, minor in the next, patch in the low 16 bits; "1.2.3" gives
  // 0x01020003, while a non-numeric or empty version gives 0.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"1.0", 0x01000000}, {"1.2.3", 0x01020003}, {"2", 0x02000000}, {"v1", 0}, {"", 0}};
  for (const auto& [version, revision] : cases) {
    EXPECT_EQ(revision_from_version(version), revision) << version;
  }
}

TEST(BoardSim, ParsesItsCommandLine) {
  const BoardSimOptions options = parse_board_sim_options(
      {"--bus", "vcan3", "--boards", "power_board,tools_board", "--node-id", "tools_board=0x20",
       "--drop-out", "tools_board=2.5", "--no-sdo", "power_board", "--heartbeat-ms", "100",
       "--tpdo-change-interval-ms", "0", "--duration", "4"});
  EXPECT_EQ(options.bus, "vcan3");
  EXPECT_EQ(options.boards, (std::vector<std::string>{"power_board", "tools_board"}));
  EXPECT_EQ(options.node_ids.at("tools_board"), 0x20);
  EXPECT_DOUBLE_EQ(options.drop_out_after_s.at("tools_board"), 2.5);
  EXPECT_EQ(options.silent_sdo.count("power_board"), 1u);
  EXPECT_EQ(options.heartbeat_ms, 100);
  EXPECT_EQ(options.tpdo_change_interval, std::chrono::milliseconds(0));
  // The default change interval is 10 ms when no option is given.
  EXPECT_EQ(BoardSimOptions{}.tpdo_change_interval, std::chrono::milliseconds(10));
  EXPECT_DOUBLE_EQ(options.duration_s, 4);

  // Each is refused: node id 0 or 128, a missing value or name, a negative drop-out or interval, a
  // 70000 ms heartbeat, a missing argument, or an unknown option.
  const std::vector<std::vector<std::string>> refused = {
      {"--node-id", "tools_board=0"},   {"--node-id", "tools_board=128"},
      {"--node-id", "tools_board"},     {"--drop-out", "=3"},
      {"--drop-out", "tools_board=-1"}, {"--heartbeat-ms", "70000"},
      {"--tpdo-change-interval-ms", "-1"}, {"--duration"},                   {"--frobnicate"},
  };
  for (const auto& arguments : refused) {
    EXPECT_THROW(parse_board_sim_options(arguments), UsageError) << arguments[0];
  }
}

TEST(BoardSim, RefusesSelectionsItCannotBringUp) {
  const BoardCatalog catalog = load_board_catalog(kShippedBoards, kShippedDiscovery);
  // Returns the constructor's error text, or "accepted" when construction succeeds.
  auto refused = [&](BoardSimOptions options) {
    try {
      BoardSimulator simulator(catalog, options);
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  BoardSimOptions unknown;
  unknown.boards = {"coffee_board"};
  EXPECT_NE(refused(unknown).find("no board named 'coffee_board'"), std::string::npos);
  BoardSimOptions clash;
  clash.node_ids["tools_board"] = 0x10;
  // Moving the tools board to 0x10 clashes with the power board, and the message gives the id in
  // decimal.
  EXPECT_NE(refused(clash).find("both at node id 16"), std::string::npos);
  BoardSimOptions unknown_knob;
  unknown_knob.silent_sdo = {"power_bord"};
  // The misspelled board name in silent_sdo appears in the error text.
  EXPECT_NE(refused(unknown_knob).find("power_bord"), std::string::npos);

  // A board file without node_id needs one on the command line.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("board_sim_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "lamp.yaml") << "board_name: lamp_board\nhw_version: \"2.1\"\n";
  // The catalog is read before the directory is removed.
  const BoardCatalog lamp_catalog = load_board_catalog(dir.string(), kShippedDiscovery);
  std::filesystem::remove_all(dir);
  BoardSimOptions plain;
  EXPECT_THROW(BoardSimulator(lamp_catalog, plain), std::runtime_error);
  plain.node_ids["lamp_board"] = 5;
  BoardSimulator lamp(lamp_catalog, plain);
  // hw_version "2.1" gives revision 0x02010000.
  EXPECT_EQ(lamp.boards().at(0).node->read_uint(0x1018, 3), 0x02010000u);
}

}  // namespace
}  // namespace velmarin_can_bridge::board_sim
