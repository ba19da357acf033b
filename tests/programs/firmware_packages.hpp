// The shipped board files, each with a firmware package of the test's own in
// place of the robot's firmware directory, for whole-system tests that update
// the boards' firmware.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/temp_dir.hpp"
#include "firmware/firmware_images.hpp"

namespace velmarin_can_bridge::testing::emergency_system
{

// The firmware both source boards and the tools board are updated to; the
// simulated boards run image 1.
inline constexpr uint32_t kImageId = 0x00020001;

inline std::string replaced(std::string text, const std::string & from, const std::string & to)
{
  const std::size_t at = text.find(from);
  if (at == std::string::npos) {
    throw std::runtime_error("no \"" + from + "\" in a shipped board file");
  }
  return text.replace(at, from.size(), to);
}

// The shipped board files, each with a firmware package of the test's own
// (image kImageId, no MD5 file) in place of the robot's firmware directory.
class FirmwarePackages
{
protected:
  FirmwarePackages()
  {
    const std::filesystem::path shipped(VELMARIN_SOURCE_DIR "/config/boards");
    for (const auto & entry : std::filesystem::directory_iterator(shipped)) {
      const std::string board = entry.path().stem().string();
      std::ifstream in(entry.path());
      std::string yaml{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      yaml = replaced(yaml, "/opt/velmarin/firmware/" + board,
          (packages_.path() / "firmware" / board).string());
      yaml = replaced(yaml, "verify_md5: true", "verify_md5: false");
      packages_.write("boards/" + entry.path().filename().string(), yaml);
      packages_.write("firmware/" + board + "/version.yaml", "fw.bin\n");
      const std::vector<uint8_t> image = firmware_image(kImageId);
      packages_.write("firmware/" + board + "/fw.bin", std::string(image.begin(), image.end()));
    }
  }

  std::string boards_dir() const {return (packages_.path() / "boards").string();}

private:
  velmarin_can_bridge::test::TempDir packages_;
};

}  // namespace velmarin_can_bridge::testing::emergency_system
