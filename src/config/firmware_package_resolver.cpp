#include <velmarin_can_bridge/config/firmware_package_resolver.hpp>

#include <velmarin_can_bridge/config/firmware_image_file.hpp>

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

namespace fs = std::filesystem;

constexpr std::size_t kMd5HexLength = 32;

/// A bare file name: not empty, not "." or "..", no separator, no "..".
bool is_plain_filename(const std::string & name)
{
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos;
}

/// Whether `path` lies inside `base` (both canonical), judged lexically.
bool is_path_within(const fs::path & path, const fs::path & base)
{
  const fs::path relative = path.lexically_relative(base);
  if (relative.empty()) {
    return path == base;
  }
  for (const auto & element : relative) {
    if (element == "..") {
      return false;
    }
  }
  return !relative.has_root_directory();
}

FirmwarePackageResult failure(std::string message)
{
  return FirmwarePackageResult{false, {}, std::move(message), {}};
}

FirmwarePackageResult success(const fs::path & image, std::vector<uint8_t> bytes)
{
  return FirmwarePackageResult{
    true, image.string(), "OTA firmware package resolved", std::move(bytes)};
}

struct DigestContextDeleter
{
  void operator()(EVP_MD_CTX * ctx) const {EVP_MD_CTX_free(ctx);}
};

/// The MD5 of `bytes` as lower-case hex in `digest`, or the failure message.
std::string md5_of(const std::vector<uint8_t> & bytes, std::string & digest)
{
  const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) {
    return "Cannot allocate OpenSSL MD5 context";
  }
  if (EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return "Cannot initialize OpenSSL MD5 digest";
  }
  if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) {
    return "Cannot update OpenSSL MD5 digest";
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &md_length) != 1) {
    return "Cannot finalize OpenSSL MD5 digest";
  }
  static const char kHex[] = "0123456789abcdef";
  digest.clear();
  for (unsigned int i = 0; i < md_length; ++i) {
    digest.push_back(kHex[md[i] >> 4]);
    digest.push_back(kHex[md[i] & 0x0F]);
  }
  return {};
}

/// What a failed read of the image says. `joined` is the image's path in the
/// package directory, `image` its canonical path.
std::string read_failure(
  FirmwareImageRead::Outcome outcome, bool verifying, const fs::path & joined,
  const fs::path & image)
{
  using Outcome = FirmwareImageRead::Outcome;
  switch (outcome) {
    case Outcome::NotRegularFile:
      return "OTA firmware image is not a regular file: " + joined.string();
    case Outcome::TooLarge:
      return "Firmware image exceeds the target application slot";
    case Outcome::CannotRead:
      return verifying ? "Cannot read firmware image for MD5 verification" :
             "Cannot read firmware image: " + image.string();
    case Outcome::Changed:
      return "Firmware image changed while it was read: " + image.string();
    case Outcome::CannotOpen:
    case Outcome::Read:
      break;
  }
  return (verifying ? "Cannot open firmware image for MD5 verification: " :
         "Cannot open firmware image: ") + image.string();
}

/// The expected digest from the ".md5" file, lower-cased, or the failure message.
std::string read_expected_md5(const fs::path & md5_path, std::string & expected)
{
  std::ifstream file(md5_path);
  if (!file.is_open()) {
    return "Cannot open firmware MD5 file: " + md5_path.string();
  }
  std::string word;
  file >> word;
  if (word.size() != kMd5HexLength) {
    return "Firmware MD5 file does not contain a 32-character digest";
  }
  const auto is_hex = [](unsigned char c) {return std::isxdigit(c) != 0;};
  if (!std::all_of(word.begin(), word.end(), is_hex)) {
    return "Firmware MD5 file contains a non-hex digest";
  }
  std::transform(
    word.begin(), word.end(), word.begin(),
    [](unsigned char c) {return static_cast<char>(std::tolower(c));});
  expected = std::move(word);
  return {};
}

}  // namespace

FirmwarePackageResult FirmwarePackageResolver::resolve(const BoardConfig & board) const
{
  if (!board.ota) {
    return failure("OTA firmware package is not configured for board: " + board.board_name);
  }
  const OtaConfig & ota = *board.ota;

  const fs::path configured_dir(ota.firmware_directory);
  if (!configured_dir.has_root_directory()) {
    return failure("OTA firmware directory must be absolute");
  }
  if (!fs::is_directory(fs::status(configured_dir))) {
    return failure("OTA firmware directory is unavailable: " + ota.firmware_directory);
  }
  std::error_code ec;
  const fs::path package_dir = fs::canonical(configured_dir, ec);
  if (ec) {
    return failure("Cannot resolve OTA firmware directory: " + ec.message());
  }

  if (!is_plain_filename(ota.version_manifest)) {
    return failure("OTA version manifest must be a plain filename");
  }
  const fs::path manifest_path = package_dir / ota.version_manifest;
  if (!fs::is_regular_file(fs::status(manifest_path))) {
    return failure("OTA version manifest is not a regular file: " + manifest_path.string());
  }
  const fs::path manifest = fs::canonical(manifest_path, ec);
  if (ec || !is_path_within(manifest, package_dir)) {
    return failure("OTA version manifest resolves outside its package directory");
  }

  YAML::Node document;
  try {
    document = YAML::LoadFile(manifest.string());
  } catch (const YAML::Exception & e) {
    return failure(std::string("Cannot parse OTA version manifest: ") + e.what());
  }
  if (!document.IsScalar()) {
    return failure("OTA version manifest must contain one scalar filename");
  }
  std::string image_name;
  try {
    image_name = document.as<std::string>();
  } catch (const YAML::Exception & e) {
    return failure(std::string("Cannot read OTA firmware filename: ") + e.what());
  }
  if (!is_plain_filename(image_name) || fs::path(image_name).extension().string() != ".bin") {
    return failure("OTA firmware filename must be a plain .bin filename");
  }

  const fs::path image_path = package_dir / image_name;
  if (!fs::is_regular_file(fs::status(image_path))) {
    return failure("OTA firmware image is not a regular file: " + image_path.string());
  }
  const fs::path image = fs::canonical(image_path, ec);
  if (ec || !is_path_within(image, package_dir)) {
    return failure("OTA firmware image resolves outside its package directory");
  }
  // Nothing else reopens the image: the bytes read here are checked, hashed
  // and downloaded. The digest file is checked first, so that a malformed one
  // costs no read of the image.
  const uint64_t limit = ota.application_slot_size != 0 ? ota.application_slot_size :
    std::numeric_limits<uint64_t>::max();
  const auto read_image = [&]() {
      return read_firmware_image(image.string(), limit);
    };
  if (!ota.verify_md5) {
    FirmwareImageRead read = read_image();
    if (read.outcome != FirmwareImageRead::Outcome::Read) {
      return failure(read_failure(read.outcome, false, image_path, image));
    }
    return success(image, std::move(read.bytes));
  }

  const fs::path md5_path(image.string() + ".md5");
  if (!fs::is_regular_file(fs::status(md5_path))) {
    return failure("OTA firmware MD5 file is not a regular file: " + md5_path.string());
  }
  const fs::path md5_file = fs::canonical(md5_path, ec);
  if (ec || !is_path_within(md5_file, package_dir)) {
    return failure("OTA firmware MD5 file resolves outside its package directory");
  }

  std::string expected;
  if (std::string error = read_expected_md5(md5_file, expected); !error.empty()) {
    return failure(std::move(error));
  }
  FirmwareImageRead read = read_image();
  if (read.outcome != FirmwareImageRead::Outcome::Read) {
    return failure(read_failure(read.outcome, true, image_path, image));
  }
  std::string actual;
  if (std::string error = md5_of(read.bytes, actual); !error.empty()) {
    return failure(std::move(error));
  }
  if (actual != expected) {
    return failure("OTA firmware MD5 mismatch for " + image.string());
  }
  return success(image, std::move(read.bytes));
}

}  // namespace velmarin_can_bridge
