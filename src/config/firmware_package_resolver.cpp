#include <velmarin_can_bridge/config/firmware_package_resolver.hpp>

#include <velmarin_can_bridge/config/firmware_image_file.hpp>

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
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

/// Where a file of the package is, by the name it was given: `joined` is the
/// folder's path joined with that name, `canonical` where it leads.
struct PackageFile
{
  enum class Place
  {
    Inside,   ///< `canonical` lies in the folder
    Missing,  ///< nothing, or a dangling link, by that name
    Outside,  ///< leads out of the folder, or cannot be resolved
  };

  Place place = Place::Missing;
  fs::path canonical;
};

PackageFile locate(const fs::path & joined, const fs::path & package_dir)
{
  PackageFile file;
  std::error_code ec;
  file.canonical = fs::canonical(joined, ec);
  if (ec) {
    file.place = ec == std::errc::no_such_file_or_directory ? PackageFile::Place::Missing :
      PackageFile::Place::Outside;
  } else {
    file.place = is_path_within(file.canonical, package_dir) ? PackageFile::Place::Inside :
      PackageFile::Place::Outside;
  }
  return file;
}

/// Reads a located file below the opened folder, bounded by `limit`.
FirmwareImageRead read_located(
  const FirmwarePackageFolder & folder, const fs::path & package_dir, const PackageFile & file,
  uint64_t limit)
{
  return folder.read(file.canonical.lexically_relative(package_dir).string(), limit);
}

/// What a refused manifest or digest file says.
struct SmallFileTexts
{
  const char * not_regular;  ///< followed by the joined path
  const char * outside;
  const char * too_large;
  const char * cannot_open;  ///< followed by the canonical path
  const char * cannot_read;  ///< followed by the canonical path
};

const SmallFileTexts kManifestTexts{
  "OTA version manifest is not a regular file: ",
  "OTA version manifest resolves outside its package directory",
  "OTA version manifest is larger than 65536 bytes",
  "Cannot open OTA version manifest: ",
  "Cannot read OTA version manifest: "};

const SmallFileTexts kDigestFileTexts{
  "OTA firmware MD5 file is not a regular file: ",
  "OTA firmware MD5 file resolves outside its package directory",
  "Firmware MD5 file is larger than 65536 bytes",
  "Cannot open firmware MD5 file: ",
  "Cannot read firmware MD5 file: "};

/// Reads the manifest or the digest file, named `joined`, whole into
/// `bytes`; returns the failure message, or nothing.
std::string read_small_file(
  const FirmwarePackageFolder & folder, const fs::path & package_dir, const fs::path & joined,
  const SmallFileTexts & texts, std::vector<uint8_t> & bytes)
{
  const PackageFile file = locate(joined, package_dir);
  if (file.place == PackageFile::Place::Missing) {
    return texts.not_regular + joined.string();
  }
  if (file.place == PackageFile::Place::Outside) {
    return texts.outside;
  }
  FirmwareImageRead read = read_located(folder, package_dir, file, kSmallFileLimit);
  switch (read.outcome) {
    case FirmwareImageRead::Outcome::Read:
      bytes = std::move(read.bytes);
      return {};
    case FirmwareImageRead::Outcome::NotRegularFile:
      return texts.not_regular + joined.string();
    case FirmwareImageRead::Outcome::TooLarge:
      return texts.too_large;
    case FirmwareImageRead::Outcome::CannotOpen:
      return texts.cannot_open + file.canonical.string();
    case FirmwareImageRead::Outcome::CannotRead:
    case FirmwareImageRead::Outcome::Changed:
      break;
  }
  return texts.cannot_read + file.canonical.string();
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

  // Every file is opened once, below this opening of the folder, without
  // blocking and without following a link; what is checked and used is
  // what that opening read. Names are resolved first only to accept links
  // that stay inside the folder.
  const FirmwarePackageFolder folder(package_dir.string());
  if (!folder.is_open()) {
    return failure(
      "Cannot resolve OTA firmware directory: " + std::generic_category().message(folder.error()));
  }

  std::vector<uint8_t> manifest;
  if (std::string error = read_small_file(
      folder, package_dir, package_dir / ota.version_manifest, kManifestTexts, manifest);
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
  if (!is_plain_filename(image_name) || fs::path(image_name).extension().string() != ".bin") {
    return failure("OTA firmware filename must be a plain .bin filename");
  }

  const fs::path image_path = package_dir / image_name;
  const PackageFile image_file = locate(image_path, package_dir);
  if (image_file.place == PackageFile::Place::Missing) {
    return failure("OTA firmware image is not a regular file: " + image_path.string());
  }
  if (image_file.place == PackageFile::Place::Outside) {
    return failure("OTA firmware image resolves outside its package directory");
  }
  const fs::path & image = image_file.canonical;
  // Nothing else reopens the image: the bytes read here are checked, hashed
  // and downloaded. The digest file is checked first, so that a malformed one
  // costs no read of the image.
  const uint64_t limit = ota.application_slot_size != 0 ? ota.application_slot_size :
    std::numeric_limits<uint64_t>::max();
  const auto read_image = [&]() {
      return read_located(folder, package_dir, image_file, limit);
    };
  if (!ota.verify_md5) {
    FirmwareImageRead read = read_image();
    if (read.outcome != FirmwareImageRead::Outcome::Read) {
      return failure(read_failure(read.outcome, false, image_path, image));
    }
    return success(image, std::move(read.bytes));
  }

  std::vector<uint8_t> digest_file;
  if (std::string error = read_small_file(
      folder, package_dir, fs::path(image.string() + ".md5"), kDigestFileTexts, digest_file);
    !error.empty())
  {
    return failure(std::move(error));
  }

  std::string expected;
  if (std::string error = parse_expected_md5(digest_file, expected); !error.empty()) {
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
