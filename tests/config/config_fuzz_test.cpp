// Mutated copies of the shipped configuration files either load or fail with
// one of the loader's documented exceptions; they never crash, hang or leave a
// half-stored board behind.
#include "temp_dir.hpp"

#include <velmarin_can_bridge/config/config_loader.hpp>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

namespace fs = std::filesystem;

std::string read_file(const fs::path & path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// Applies one to three random edits that keep the text roughly YAML-shaped.
class Mutator
{
public:
  explicit Mutator(uint32_t seed)
  : rng_(seed) {}

  std::string mutate(std::string text)
  {
    const int edits = pick(1, 3);
    for (int i = 0; i < edits && !text.empty(); ++i) {
      text = edit(text);
    }
    return text;
  }

private:
  int pick(int lo, int hi) {return std::uniform_int_distribution<int>(lo, hi)(rng_);}
  size_t position(const std::string & text)
  {
    return std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng_);
  }

  std::vector<std::string> lines(const std::string & text)
  {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ) {
      out.push_back(line);
    }
    return out;
  }

  static std::string join(const std::vector<std::string> & lines)
  {
    std::string out;
    for (const auto & line : lines) {
      out += line + "\n";
    }
    return out;
  }

  std::string edit(std::string text)
  {
    static const std::string kTokens[] = {
      ":", "-", "[", "]", "{", "}", "~", "0x", "99999999999", "-1", "\n", " ", "'", "\"",
      "&a", "*a", "!!int ", "#", "\t", "0x10000", "256", "-129", "null", "true", ",", "? ",
      "{kind: sdo_write}", "[1, 2, 300]", "0x1FFFFFFFF", "1e3", "08", "\n  - ", "\n    ",
      std::string("\0", 1), "\x7f", "\xe4\xb8\xad"};
    auto lines_of_text = lines(text);
    switch (pick(0, 6)) {
      case 0:  // delete a short range
        text.erase(position(text), static_cast<size_t>(pick(1, 12)));
        return text;
      case 1: {  // insert a token
          const auto & token = kTokens[pick(0, std::size(kTokens) - 1)];
          text.insert(position(text), token);
          return text;
        }
      case 2: {  // replace a number with another
          const size_t at = text.find_first_of("0123456789", position(text));
          if (at == std::string::npos) {
            return text;
          }
          const size_t end = text.find_first_not_of("0123456789abcdefABCDEFx", at);
          static const char * const kNumbers[] = {
            "0", "1", "4", "5", "7", "8", "64", "65", "127", "255", "256", "65535", "65536",
            "-1", "-32768", "-32769", "2147483647", "2147483648", "4294967295", "4294967296",
            "0xFFFF", "0x10000", "0777", "1.5"};
          text.replace(at, end == std::string::npos ? std::string::npos : end - at,
            kNumbers[pick(0, std::size(kNumbers) - 1)]);
          return text;
        }
      case 3:  // duplicate a line
        if (!lines_of_text.empty()) {
          const size_t at = static_cast<size_t>(pick(0, lines_of_text.size() - 1));
          lines_of_text.insert(lines_of_text.begin() + at, lines_of_text[at]);
        }
        return join(lines_of_text);
      case 4:  // swap two lines
        if (lines_of_text.size() > 1) {
          std::swap(lines_of_text[pick(0, lines_of_text.size() - 1)],
            lines_of_text[pick(0, lines_of_text.size() - 1)]);
        }
        return join(lines_of_text);
      case 5:  // re-indent a line
        if (!lines_of_text.empty()) {
          auto & line = lines_of_text[pick(0, lines_of_text.size() - 1)];
          if (pick(0, 1) == 0) {
            line.insert(0, std::string(static_cast<size_t>(pick(1, 4)), ' '));
          } else {
            line.erase(0, line.find_first_not_of(' '));
          }
        }
        return join(lines_of_text);
      default:  // truncate
        text.resize(position(text));
        return text;
    }
  }

  std::mt19937 rng_;
};

/// What a stored board must look like, whatever file it came from.
void expect_consistent(const ConfigLoader & loader)
{
  for (const auto & [key, board] : loader.board_configs) {
    EXPECT_EQ(key, ConfigLoader::board_config_key(board.board_name, board.hw_version));
    if (board.device_type != 0) {
      EXPECT_EQ(loader.get_board_config_by_device_type(board.device_type), &board);
    }
    for (const auto & pdo : board.pdo_configs) {
      EXPECT_GE(pdo.pdo_index, 1);
      EXPECT_LE(pdo.pdo_index, 4);
      int bits = 0;
      for (const auto & m : pdo.mappings) {
        bits += m.size_bits;
      }
      EXPECT_LE(bits, 64);
    }
    for (const auto & [device, ops] : board.operations) {
      for (const auto & [name, op] : ops) {
        EXPECT_FALSE(op.kind.empty());
        EXPECT_FALSE(op.operation_class.empty());
        EXPECT_TRUE(!op.has_bit_index || op.bit_index <= 7);
      }
    }
  }
}

TEST(ConfigFuzz, MutatedFilesLoadOrFailCleanly)
{
  const fs::path config = fs::path(VELMARIN_SOURCE_DIR) / "config";
  std::vector<std::string> boards;
  for (const char * name : {"power_board.yaml", "selfclean_board.yaml", "tools_board.yaml"}) {
    boards.push_back(read_file(config / "boards" / name));
    ASSERT_FALSE(boards.back().empty()) << name;
  }
  const std::string discovery = read_file(config / "od_discovery.yaml");
  ASSERT_FALSE(discovery.empty());

  test::TempDir dir;
  const std::string path = (dir.path() / "mutated.yaml").string();
  Mutator mutator(20240611u);
  int loaded = 0;
  int refused = 0;
  constexpr int kCases = 400;
  for (int i = 0; i < kCases; ++i) {
    const bool is_discovery = i % 5 == 4;
    const std::string text = mutator.mutate(is_discovery ? discovery : boards[i % 3]);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ConfigLoader loader;
    try {
      if (is_discovery) {
        loader.load_od_discovery_file(path);
      } else {
        loader.load_board_config_file(path);
      }
      ++loaded;
      expect_consistent(loader);
    } catch (const std::exception & e) {
      // Every refusal is the loader's own, and names the file.
      ++refused;
      const std::string text = e.what();
      EXPECT_EQ(dynamic_cast<const YAML::Exception *>(&e), nullptr) << text;
      EXPECT_NE(dynamic_cast<const std::runtime_error *>(&e), nullptr) << text;
      EXPECT_EQ(text.rfind("ConfigLoader: ", 0), 0u) << text;
      EXPECT_NE(text.find(path), std::string::npos) << text;
    }
    if (!is_discovery) {
      EXPECT_LE(loader.board_configs.size(), 1u);
    }
    if (HasFailure()) {
      ADD_FAILURE() << "case " << i << ":\n" << text;
      break;
    }
  }
  // The mutations hit both sides of the checks.
  EXPECT_GT(loaded, kCases / 20);
  EXPECT_GT(refused, kCases / 4);
}

}  // namespace
}  // namespace velmarin_can_bridge
