#include <velmarin_can_bridge/config/firmware_package_resolver.hpp>

#include <velmarin_can_bridge/config/firmware_image_file.hpp>

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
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
/// The manifest holds a file name and the digest file a digest and a name:
/// far less than this, which bounds what a wrong file in their place costs.
constexpr uint64_t kSmallFileLimit = 64 * 1024;

/// Whether `name` holds a control character: a byte below 0x20 (NUL
/// included), DEL, or one of U+0080..U+009F written in UTF-8.
bool has_control_character(const std::string & name)
{
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const bool c1 = byte == 0xC2 && i + 1 < name.size() &&
      static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
      static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) {
      return true;
    }
  }
  return false;
}

/// A bare file name: not empty, not "." or "..", no separator, no "..", no
/// control character.
bool is_plain_filename(const std::string & name)
{
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos && !has_control_character(name);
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

/// The expected digest from the ".md5" file's bytes, lower-cased, or the
/// failure message.
std::string parse_expected_md5(const std::vector<uint8_t> & bytes, std::string & expected)
{
  std::istringstream text(std::string(bytes.begin(), bytes.end()));
  std::string word;
  text >> word;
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

/// What a refused file of the package says.
struct PackageFileTexts
{
  const char * not_regular;  ///< followed by the joined path
  const char * outside;
  const char * unresolved;   ///< followed by the joined path and the system's text
};

/// What a refused manifest or digest file says, beyond its lookup.
struct SmallFileTexts
{
  PackageFileTexts lookup;
  const char * too_large;
  const char * cannot_open;  ///< followed by the canonical path
  const char * cannot_read;  ///< followed by the canonical path
};

const SmallFileTexts kManifestTexts{
  {"OTA version manifest is not a regular file: ",
    "OTA version manifest resolves outside its package directory",
    "OTA version manifest cannot be resolved: "},
  "OTA version manifest is larger than 65536 bytes",
  "Cannot open OTA version manifest: ",
  "Cannot read OTA version manifest: "};

const PackageFileTexts kImageTexts{
  "OTA firmware image is not a regular file: ",
  "OTA firmware image resolves outside its package directory",
  "OTA firmware image cannot be resolved: "};

const SmallFileTexts kDigestFileTexts{
  {"OTA firmware MD5 file is not a regular file: ",
    "OTA firmware MD5 file resolves outside its package directory",
    "OTA firmware MD5 file cannot be resolved: "},
  "Firmware MD5 file is larger than 65536 bytes",
  "Cannot open firmware MD5 file: ",
  "Cannot read firmware MD5 file: "};

/// Why the file looked up as `joined` cannot be used, or nothing once it is
/// a regular file inside the folder.
std::string lookup_failure(
  const FirmwarePackageFile & file, const FirmwarePackageFolder & folder,
  const std::string & joined, const PackageFileTexts & texts)
{
  using Place = FirmwarePackageFile::Place;
  switch (file.place()) {
    case Place::Missing:
      return texts.not_regular + joined;
    case Place::Outside:
      return texts.outside;
    case Place::Unresolved:
      return texts.unresolved + joined + ": " + std::generic_category().message(file.error());
    case Place::Inside:
      break;
  }
  if (!is_path_within(file.path(), folder.path())) {
    return texts.outside;
  }
  if (!file.regular()) {
    return texts.not_regular + joined;
  }
  return {};
}

/// Reads the manifest or the digest file, `name` below the folder, whole
/// into `bytes`, and where it was found into `path`; returns the failure
/// message, or nothing.
std::string read_small_file(
  const FirmwarePackageFolder & folder, const std::string & name, const std::string & joined,
  const SmallFileTexts & texts, std::vector<uint8_t> & bytes, std::string & path)
{
  const FirmwarePackageFile file = folder.open(name);
  if (std::string error = lookup_failure(file, folder, joined, texts.lookup); !error.empty()) {
    return error;
  }
  FirmwareImageRead read = file.read(kSmallFileLimit);
  switch (read.outcome) {
    case FirmwareImageRead::Outcome::Read:
      bytes = std::move(read.bytes);
      path = file.path();
      return {};
    case FirmwareImageRead::Outcome::NotRegularFile:
      return texts.lookup.not_regular + joined;
    case FirmwareImageRead::Outcome::TooLarge:
      return texts.too_large;
    case FirmwareImageRead::Outcome::CannotOpen:
      return texts.cannot_open + file.path();
    case FirmwareImageRead::Outcome::CannotRead:
    case FirmwareImageRead::Outcome::Changed:
      break;
  }
  return texts.cannot_read + file.path();
}

}  // namespace

FirmwarePackageResult FirmwarePackageResolver::resolve(const BoardConfig & board) const
{
  return resolve_firmware_package(board, {});
}

FirmwarePackageResult resolve_firmware_package(
  const BoardConfig & board, const std::function<void()> & folder_opened)
{
  if (!board.ota) {
    return failure("OTA firmware package is not configured for board: " + board.board_name);
  }
  const OtaConfig & ota = *board.ota;

  if (!fs::path(ota.firmware_directory).has_root_directory()) {
    return failure("OTA firmware directory must be absolute");
  }
  // Every file is opened once, below this one opening of the folder, without
  // blocking and without the kernel following a link; links are followed
  // here, from what was opened, and only while they stay in the folder.
  // Every check is made on what was opened, and what was read is what is
  // parsed, compared and returned.
  const FirmwarePackageFolder folder(ota.firmware_directory);
  if (!folder.is_open()) {
    if (folder.error() == ENOENT || folder.error() == ENOTDIR) {
      return failure("OTA firmware directory is unavailable: " + ota.firmware_directory);
    }
    return failure("Cannot resolve OTA firmware directory: " + ota.firmware_directory + ": " +
             std::generic_category().message(folder.error()));
  }
  if (folder_opened) {
    folder_opened();
  }
  const fs::path package_dir(folder.path());

  if (!is_plain_filename(ota.version_manifest)) {
    return failure("OTA version manifest must be a plain filename");
  }
  std::vector<uint8_t> manifest;
  std::string manifest_path;
  if (std::string error = read_small_file(
      folder, ota.version_manifest, (package_dir / ota.version_manifest).string(),
      kManifestTexts, manifest, manifest_path);
    !error.empty())
  {
    return failure(std::move(error));
  }

  YAML::Node document;
  try {
    document = YAML::Load(std::string(manifest.begin(), manifest.end()));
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
  // YAML's escapes can write any byte: the name is checked as the bytes
  // that will be opened, so a NUL cannot hide the end that was checked.
  if (has_control_character(image_name)) {
    return failure("OTA version manifest names a file with a control character: " +
             manifest_path);
  }
  if (!is_plain_filename(image_name) || fs::path(image_name).extension().string() != ".bin") {
    return failure("OTA firmware filename must be a plain .bin filename");
  }

  const std::string image_joined = (package_dir / image_name).string();
  const FirmwarePackageFile image_file = folder.open(image_name);
  if (std::string error = lookup_failure(image_file, folder, image_joined, kImageTexts);
    !error.empty())
  {
    return failure(std::move(error));
  }
  const fs::path image(image_file.path());
  // Nothing else reopens the image: the bytes read here are checked, hashed
  // and downloaded. The digest file is checked first, so that a malformed one
  // costs no read of the image.
  const uint64_t limit = ota.application_slot_size != 0 ? ota.application_slot_size :
    std::numeric_limits<uint64_t>::max();
  if (!ota.verify_md5) {
    FirmwareImageRead read = image_file.read(limit);
    if (read.outcome != FirmwareImageRead::Outcome::Read) {
      return failure(read_failure(read.outcome, false, image_joined, image));
    }
    return success(image, std::move(read.bytes));
  }

  // Named after the image the manifest's name leads to, links resolved.
  std::vector<uint8_t> digest_file;
  std::string digest_path;
  if (std::string error = read_small_file(
      folder, image_file.relative() + ".md5", image.string() + ".md5", kDigestFileTexts,
      digest_file, digest_path);
    !error.empty())
  {
    return failure(std::move(error));
  }

  std::string expected;
  if (std::string error = parse_expected_md5(digest_file, expected); !error.empty()) {
    return failure(std::move(error));
  }
  FirmwareImageRead read = image_file.read(limit);
  if (read.outcome != FirmwareImageRead::Outcome::Read) {
    return failure(read_failure(read.outcome, true, image_joined, image));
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
