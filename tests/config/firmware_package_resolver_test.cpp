#include "temp_dir.hpp"

#include <velmarin_can_bridge/config/firmware_package_resolver.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace velmarin_can_bridge
{
namespace
{

namespace fs = std::filesystem;
using test::TempDir;

/// Lower-case hex MD5 of `data`, computed independently of the resolver.
std::string md5_hex(const std::string & data)
{
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), md, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::string upper(std::string s)
{
  for (char & c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

/// A package directory "pkg" with manifest "version.yaml" naming fw.bin.
class ResolverTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    package_ = dir_.path() / "pkg";
    fs::create_directories(package_);
    image_ = std::string(1000, 'x');
    write_package("fw.bin", image_);
  }

  void write_package(const std::string & image_name, const std::string & image)
  {
    dir_.write("pkg/version.yaml", image_name + "\n");
    dir_.write("pkg/" + image_name, image);
    dir_.write("pkg/" + image_name + ".md5", md5_hex(image) + "  " + image_name + "\n");
  }

  BoardConfig board(bool verify = true) const
  {
    BoardConfig b;
    b.board_name = "tools_board";
    b.ota = OtaConfig{};
    b.ota->firmware_directory = package_.string();
    b.ota->version_manifest = "version.yaml";
    b.ota->verify_md5 = verify;
    return b;
  }

  /// Another package, "other", whose image is 'y's, and a link "link" to
  /// it; returns its image.
  std::string write_other_package() const
  {
    const std::string other(1000, 'y');
    dir_.write("other/version.yaml", "fw.bin\n");
    dir_.write("other/fw.bin", other);
    dir_.write("other/fw.bin.md5", md5_hex(other));
    fs::create_directory_symlink(dir_.path() / "other", dir_.path() / "link");
    return other;
  }

  FirmwarePackageResult resolve(const BoardConfig & b) const
  {
    return FirmwarePackageResolver{}.resolve(b);
  }

  std::string message(const BoardConfig & b) const
  {
    const FirmwarePackageResult result = resolve(b);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.image_path.empty());
    return result.message;
  }

  std::string canonical(const std::string & name) const
  {
    return fs::canonical(package_ / name).string();
  }

  TempDir dir_;
  fs::path package_;
  std::string image_;
};

TEST_F(ResolverTest, ResolvesAndVerifiesPackage)
{
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify);
    const FirmwarePackageResult result = resolve(board(verify));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "OTA firmware package resolved");
    EXPECT_EQ(result.image_path, canonical("fw.bin"));
    EXPECT_EQ(std::string(result.image.begin(), result.image.end()), image_);
  }
}

TEST_F(ResolverTest, AnImageLargerThanTheSlotIsRefusedBeforeItIsRead)
{
  BoardConfig b = board();
  b.ota->application_slot_size = image_.size();
  EXPECT_TRUE(resolve(b).ok);
  b.ota->application_slot_size = image_.size() - 1;
  EXPECT_EQ(message(b), "Firmware image exceeds the target application slot");

  // A sparse image of 2 TiB whose digest file does not match: the size
  // decides before any byte is hashed or held.
  if (::truncate((package_ / "fw.bin").c_str(), off_t{1} << 41) != 0) {
    GTEST_SKIP() << "the file system holds no sparse file of 2 TiB";
  }
  b.ota->application_slot_size = 384 * 1024;
  EXPECT_EQ(message(b), "Firmware image exceeds the target application slot");
}

// Files renamed into the image's place while packages are resolved, as a
// careless copy does: a verified image, another image and a FIFO. Whatever
// the timing, a resolved package holds exactly the verified bytes, and no
// resolve waits on the FIFO.
TEST_F(ResolverTest, AnImageReplacedDuringTheCheckIsNeverResolvedWithOtherBytes)
{
  const std::string other(1000, 'y');
  dir_.write("verified.bin", image_);
  dir_.write("other.bin", other);
  const fs::path fifo = dir_.path() / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
      for (unsigned i = 0; !stop; ++i) {
        switch (i % 3) {
          case 0: fs::copy_file(dir_.path() / "verified.bin", dir_.path() / "next",
              fs::copy_options::overwrite_existing); break;
          case 1: fs::copy_file(dir_.path() / "other.bin", dir_.path() / "next",
              fs::copy_options::overwrite_existing); break;
          default: ::mkfifo((dir_.path() / "next").c_str(), 0600); break;
        }
        fs::rename(dir_.path() / "next", package_ / "fw.bin");
      }
    });
  for (const bool verify : {true, false}) {
    auto runs = std::async(std::launch::async, [&] {
        int resolved = 0;
        for (int i = 0; i < 300; ++i) {
          const FirmwarePackageResult result = resolve(board(verify));
          if (result.ok) {
            ++resolved;
            const std::string bytes(result.image.begin(), result.image.end());
            // Without a digest either whole file may be the image; never a mix.
            EXPECT_TRUE(bytes == image_ || (!verify && bytes == other)) << bytes.size();
          }
        }
        return resolved;
      });
    const bool ended = runs.wait_for(testing::kPatience) == std::future_status::ready;
    if (!ended) {
      // Unblocks a resolve that waits for a writer of the FIFO.
      for (const auto & entry : fs::directory_iterator(package_)) {
        if (fs::is_fifo(entry.status())) {
          ::close(::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK));
        }
      }
    }
    EXPECT_TRUE(ended) << "a resolve blocked";
    runs.get();
  }
  stop = true;
  swapper.join();
}

// A FIFO in a file's place, as a careless copy leaves one: refused at once,
// without waiting for a writer.
TEST_F(ResolverTest, AFifoInPlaceOfTheManifestOrTheDigestIsRefusedAtOnce)
{
  const struct
  {
    const char * name;
    std::string refused;
  } files[] = {
    {"version.yaml",
      "OTA version manifest is not a regular file: " + canonical("version.yaml")},
    {"fw.bin.md5", "OTA firmware MD5 file is not a regular file: " + canonical("fw.bin") + ".md5"},
  };
  for (const auto & file : files) {
    SCOPED_TRACE(file.name);
    write_package("fw.bin", image_);
    const fs::path path = package_ / file.name;
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto result = std::async(std::launch::async, [&] {return resolve(board());});
    const bool returned = result.wait_for(testing::kPatience) == std::future_status::ready;
    if (!returned) {
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // a fault fails, not hangs
    }
    EXPECT_TRUE(returned) << "the resolve blocked on a FIFO";
    EXPECT_EQ(result.get().message, file.refused);
    fs::remove(path);
  }
}

// The manifest and the digest file swapped, while packages are resolved, for
// a copy, a FIFO and a link to a file outside the folder (naming another
// image, or giving a wrong digest). Whatever the timing, no resolve waits on
// the FIFO, nothing outside the folder is read, and a resolved package is
// the verified one.
TEST_F(ResolverTest, AManifestOrDigestReplacedDuringTheCheckIsReadOnceFromTheFolder)
{
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string other(1000, 'y');
  dir_.write("pkg/other.bin", other);
  dir_.write("pkg/other.bin.md5", md5_hex(other));
  const std::string manifest_path = canonical("version.yaml");
  const std::string md5_path = canonical("fw.bin") + ".md5";
  const struct
  {
    const char * name;
    std::string content;
    std::string outside_content;
    std::vector<std::string> refusals;
  } files[] = {
    {"version.yaml", "fw.bin\n", "other.bin\n", {
        "OTA version manifest is not a regular file: " + manifest_path,
        "OTA version manifest resolves outside its package directory",
        "Cannot open OTA version manifest: " + manifest_path,
        "Cannot read OTA version manifest: " + manifest_path}},  // replaced while read
    {"fw.bin.md5", md5_hex(image_) + "  fw.bin\n", std::string(32, '0'), {
        "OTA firmware MD5 file is not a regular file: " + md5_path,
        "OTA firmware MD5 file resolves outside its package directory",
        "Cannot open firmware MD5 file: " + md5_path,
        "Cannot read firmware MD5 file: " + md5_path}},
  };
  for (const auto & file : files) {
    SCOPED_TRACE(file.name);
    const std::string regular = dir_.write("regular", file.content);
    const std::string outside = dir_.write("outside", file.outside_content);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path next = dir_.path() / "next";
        for (unsigned i = 0; !stop; ++i) {
          switch (i % 3) {
            case 0: fs::copy_file(regular, next, fs::copy_options::overwrite_existing); break;
            case 1: fs::create_symlink(outside, next); break;
            default: ASSERT_EQ(::link(fifo.c_str(), next.c_str()), 0); break;
          }
          fs::rename(next, package_ / file.name);
        }
      });
    std::atomic<bool> give_up{false};
    auto runs = std::async(std::launch::async, [&] {
        for (int i = 0; i < 300 && !give_up; ++i) {
          const FirmwarePackageResult result = resolve(board());
          if (result.ok) {
            EXPECT_EQ(std::string(result.image.begin(), result.image.end()), image_);
          } else {
            EXPECT_THAT(file.refusals, ::testing::Contains(result.message));
          }
        }
      });
    const bool ended = runs.wait_for(testing::kPatience) == std::future_status::ready;
    give_up = true;
    stop = true;
    swapper.join();
    // A resolve that waits for a writer of the FIFO is let go, so that the
    // fault fails the test instead of hanging it.
    while (runs.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_TRUE(ended) << "a resolve blocked";
    runs.get();
    fs::remove(package_ / file.name);
    write_package("fw.bin", image_);
  }
}

TEST_F(ResolverTest, OversizedManifestOrDigestFilesAreRefusedUnread)
{
  write_package("fw.bin", image_);
  ASSERT_EQ(::truncate((package_ / "version.yaml").c_str(), 64 * 1024 + 1), 0);
  EXPECT_EQ(message(board()), "OTA version manifest is larger than 65536 bytes");
  write_package("fw.bin", image_);
  ASSERT_EQ(::truncate((package_ / "fw.bin.md5").c_str(), 64 * 1024 + 1), 0);
  EXPECT_EQ(message(board()), "Firmware MD5 file is larger than 65536 bytes");
  // Up to the limit, what follows the digest is not read as part of it.
  ASSERT_EQ(::truncate((package_ / "fw.bin.md5").c_str(), 64 * 1024), 0);
  EXPECT_TRUE(resolve(board()).ok);
}

TEST_F(ResolverTest, ImagesOfChunkBoundarySizesAreHashedCompletely)
{
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097},
      size_t{8192}})
  {
    SCOPED_TRACE(size);
    std::string image(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      image[i] = static_cast<char>(i * 31 + 7);
    }
    write_package("fw.bin", image);
    EXPECT_TRUE(resolve(board()).ok);
    // One flipped last byte must be seen, so the whole image was read.
    if (size > 0) {
      std::string changed = image;
      changed.back() = static_cast<char>(changed.back() ^ 1);
      dir_.write("pkg/fw.bin", changed);
      EXPECT_EQ(message(board()), "OTA firmware MD5 mismatch for " + canonical("fw.bin"));
    }
  }
}

TEST_F(ResolverTest, DigestFileFormats)
{
  const std::string digest = md5_hex(image_);
  const struct
  {
    std::string content;
    std::string expected;  // empty: resolves
  } cases[] = {
    {digest + "  fw.bin\n", ""},
    {upper(digest) + "\n", ""},
    {"\n\t  " + digest, ""},
    {digest.substr(1), "Firmware MD5 file does not contain a 32-character digest"},
    {digest + "0", "Firmware MD5 file does not contain a 32-character digest"},
    {"", "Firmware MD5 file does not contain a 32-character digest"},
    {"g" + digest.substr(1), "Firmware MD5 file contains a non-hex digest"},
    {std::string(32, '0'), "OTA firmware MD5 mismatch for " + canonical("fw.bin")},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.content);
    dir_.write("pkg/fw.bin.md5", c.content);
    const FirmwarePackageResult result = resolve(board());
    EXPECT_EQ(result.ok, c.expected.empty());
    EXPECT_EQ(result.message, c.expected.empty() ? "OTA firmware package resolved" : c.expected);
  }
}

TEST_F(ResolverTest, SettingsAndManifestFailures)
{
  BoardConfig no_ota = board();
  no_ota.ota.reset();
  EXPECT_EQ(message(no_ota), "OTA firmware package is not configured for board: tools_board");

  BoardConfig relative = board();
  relative.ota->firmware_directory = ".";
  EXPECT_EQ(message(relative), "OTA firmware directory must be absolute");

  BoardConfig missing_dir = board();
  missing_dir.ota->firmware_directory = (dir_.path() / "nope").string();
  EXPECT_EQ(message(missing_dir),
    "OTA firmware directory is unavailable: " + missing_dir.ota->firmware_directory);
  BoardConfig file_dir = board();
  file_dir.ota->firmware_directory = (package_ / "fw.bin").string();
  EXPECT_EQ(message(file_dir),
    "OTA firmware directory is unavailable: " + file_dir.ota->firmware_directory);

  for (const char * name : {"../version.yaml", "sub/version.yaml", "a..b.yaml", "..", ".", "",
      "a\\b.yaml"})
  {
    SCOPED_TRACE(name);
    BoardConfig b = board();
    b.ota->version_manifest = name;
    EXPECT_EQ(message(b), "OTA version manifest must be a plain filename");
  }

  BoardConfig absent = board();
  absent.ota->version_manifest = "absent.yaml";
  EXPECT_EQ(message(absent),
    "OTA version manifest is not a regular file: " + (fs::canonical(package_) /
    "absent.yaml").string());

  const struct
  {
    const char * manifest;
    const char * expected_prefix;
  } manifests[] = {
    {"", "OTA version manifest must contain one scalar filename"},
    {"- fw.bin\n", "OTA version manifest must contain one scalar filename"},
    {"image: fw.bin\n", "OTA version manifest must contain one scalar filename"},
    {"[fw.bin\n", "Cannot parse OTA version manifest: "},
    {"fw.BIN\n", "OTA firmware filename must be a plain .bin filename"},
    {"fw.bin.gz\n", "OTA firmware filename must be a plain .bin filename"},
    {"sub/fw.bin\n", "OTA firmware filename must be a plain .bin filename"},
    {"../fw.bin\n", "OTA firmware filename must be a plain .bin filename"},
    {".bin\n", "OTA firmware filename must be a plain .bin filename"},
    {"~\n", "OTA version manifest must contain one scalar filename"},
    {"other.bin\n", "OTA firmware image is not a regular file: "},
  };
  for (const auto & m : manifests) {
    SCOPED_TRACE(m.manifest);
    dir_.write("pkg/version.yaml", m.manifest);
    EXPECT_THAT(message(board()), ::testing::StartsWith(m.expected_prefix));
  }
}

TEST_F(ResolverTest, DotsInsideImageNameAreAccepted)
{
  write_package("a.b.bin", "payload");
  EXPECT_EQ(resolve(board()).image_path, canonical("a.b.bin"));
}

TEST_F(ResolverTest, DigestFileIsOptionalOnlyWithoutVerification)
{
  fs::remove(package_ / "fw.bin.md5");
  EXPECT_EQ(message(board()),
    "OTA firmware MD5 file is not a regular file: " + canonical("fw.bin") + ".md5");
  const FirmwarePackageResult result = resolve(board(false));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.image_path, canonical("fw.bin"));

  fs::create_directory(package_ / "fw.bin.md5");
  EXPECT_EQ(message(board()),
    "OTA firmware MD5 file is not a regular file: " + canonical("fw.bin") + ".md5");
}

TEST_F(ResolverTest, FilesAreConfinedToThePackageDirectory)
{
  const std::string outside = dir_.write("outside/version.yaml", "fw.bin\n");
  dir_.write("outside/fw.bin", image_);
  dir_.write("outside/fw.bin.md5", md5_hex(image_));

  // Manifest linked outside, then inside.
  fs::remove(package_ / "version.yaml");
  fs::create_symlink(outside, package_ / "version.yaml");
  EXPECT_EQ(message(board()), "OTA version manifest resolves outside its package directory");
  fs::remove(package_ / "version.yaml");
  dir_.write("pkg/real_manifest.yaml", "fw.bin\n");
  fs::create_symlink(package_ / "real_manifest.yaml", package_ / "version.yaml");
  EXPECT_TRUE(resolve(board()).ok);

  // Image linked outside.
  fs::remove(package_ / "fw.bin");
  fs::create_symlink(dir_.path() / "outside" / "fw.bin", package_ / "fw.bin");
  EXPECT_EQ(message(board()), "OTA firmware image resolves outside its package directory");
  fs::remove(package_ / "fw.bin");
  dir_.write("pkg/fw.bin", image_);

  // Digest file linked outside.
  fs::remove(package_ / "fw.bin.md5");
  fs::create_symlink(dir_.path() / "outside" / "fw.bin.md5", package_ / "fw.bin.md5");
  EXPECT_EQ(message(board()), "OTA firmware MD5 file resolves outside its package directory");
}

TEST_F(ResolverTest, PackageReachedThroughSymlinkGivesTargetPath)
{
  const fs::path link = dir_.path() / "current";
  fs::create_directory_symlink(package_, link);
  BoardConfig b = board();
  b.ota->firmware_directory = link.string();
  const FirmwarePackageResult result = resolve(b);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.image_path, canonical("fw.bin"));
  EXPECT_EQ(fs::path(result.image_path).parent_path(), fs::canonical(package_));
}

// YAML's escapes can write any byte into the image's name: the name that is
// checked is the name that is opened, so a NUL cannot cut off the ".bin"
// that was checked, and no control character reaches the file system.
TEST_F(ResolverTest, AnImageNameWithAControlCharacterIsRefusedNamingTheManifest)
{
  dir_.write("pkg/notbin", image_);
  dir_.write("pkg/notbin.md5", md5_hex(image_));
  const std::string refusal =
    "OTA version manifest names a file with a control character: " + canonical("version.yaml");
  for (const char * name : {"notbin\\0.bin", "fw\\n.bin", "fw\\t.bin", "\\x01fw.bin",
      "fw\\x7f.bin", "fw\\x85.bin", "fw.bin\\r"})
  {
    SCOPED_TRACE(name);
    dir_.write("pkg/version.yaml", std::string("\"") + name + "\"\n");
    EXPECT_EQ(message(board()), refusal);
    EXPECT_EQ(message(board(false)), refusal);
  }
  // Letters beyond ASCII are no control characters.
  write_package("fw-\xC3\xA9.bin", image_);
  EXPECT_TRUE(resolve(board()).ok);

  // The manifest's own name, from the board file, is no plain name with one.
  BoardConfig b = board();
  b.ota->version_manifest = std::string("version.yaml\0.x", 15);
  EXPECT_EQ(message(b), "OTA version manifest must be a plain filename");
}

// The package folder swapped for a link to another package once it is
// open: the files are read from the folder that was opened, and the paths
// reported are where they were found, never another package's bytes under
// this one's path.
TEST_F(ResolverTest, AFolderSwappedForALinkOnceOpenedIsReadAndReportedAsOpened)
{
  const std::string other = write_other_package();
  const fs::path link = dir_.path() / "link";
  const std::string image_path = canonical("fw.bin");
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify);
    const fs::path moved = dir_.path() / "moved";
    const FirmwarePackageResult result = resolve_firmware_package(board(verify), [&] {
        fs::rename(package_, moved);
        fs::rename(link, package_);
      });
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(std::string(result.image.begin(), result.image.end()), image_);
    EXPECT_EQ(result.image_path, image_path);
    // Back as they were.
    fs::rename(package_, link);
    fs::rename(moved, package_);
  }
}

// Whatever the folder's path leads to while it is toggled between a folder
// and a link to another package, a resolved package is one package's bytes
// under that package's own path.
TEST_F(ResolverTest, AFolderToggledWithALinkNeverMixesTwoPackages)
{
  const std::string other = write_other_package();
  const fs::path link = dir_.path() / "link";
  const std::string own_path = canonical("fw.bin");
  const std::string other_path = fs::canonical(dir_.path() / "other" / "fw.bin").string();
  // The folder and the link change places in one step, so that the path
  // always leads to one of the two packages.
  const auto exchange = [&] {
      return ::renameat2(AT_FDCWD, package_.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    };
  if (exchange() != 0) {
    GTEST_SKIP() << "this file system exchanges no names: " << std::strerror(errno);
  }
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
      while (!stop) {
        exchange();
      }
    });
  int own = 0;
  int others = 0;
  for (int i = 0; i < 500; ++i) {
    const FirmwarePackageResult result = resolve(board());
    if (!result.ok) {
      continue;  // a folder that changed while it was looked up may be refused
    }
    const std::string bytes(result.image.begin(), result.image.end());
    if (bytes == image_) {
      ++own;
      EXPECT_EQ(result.image_path, own_path);
    } else {
      ++others;
      EXPECT_EQ(bytes, other);
      EXPECT_EQ(result.image_path, other_path);
    }
  }
  stop = true;
  toggler.join();
  EXPECT_GT(own + others, 0);
}

// A folder or a file that cannot be looked up (a loop of links, a name or a
// path too long, a folder the bridge may not enter) is a refusal that names
// it, never an exception.
TEST_F(ResolverTest, WhatCannotBeLookedUpIsRefusedNamingThePath)
{
  fs::create_symlink(dir_.path() / "loop", dir_.path() / "loop");
  const std::string long_name = std::string(300, 'a');
  const struct
  {
    std::string directory;
    const char * why;
  } folders[] = {
    {(dir_.path() / "loop").string(), "Too many levels of symbolic links"},
    {(dir_.path() / "loop" / "pkg").string(), "Too many levels of symbolic links"},
    {(dir_.path() / long_name).string(), "File name too long"},
    {"/" + std::string(5000, 'a'), "File name too long"},
  };
  for (const auto & f : folders) {
    SCOPED_TRACE(f.directory.substr(0, 100));
    BoardConfig b = board();
    b.ota->firmware_directory = f.directory;
    EXPECT_EQ(message(b),
      "Cannot resolve OTA firmware directory: " + f.directory + ": " + f.why);
  }

  fs::remove(package_ / "version.yaml");
  fs::create_symlink("version.yaml", package_ / "version.yaml");
  EXPECT_EQ(message(board()), "OTA version manifest cannot be resolved: " +
    (fs::canonical(package_) / "version.yaml").string() + ": Too many levels of symbolic links");

  fs::remove(package_ / "version.yaml");
  dir_.write("pkg/version.yaml", long_name + ".bin\n");
  EXPECT_EQ(message(board()), "OTA firmware image cannot be resolved: " +
    (fs::canonical(package_) / long_name).string() + ".bin: File name too long");

  write_package("fw.bin", image_);
  fs::remove(package_ / "fw.bin.md5");
  fs::create_symlink("fw.bin.md5", package_ / "fw.bin.md5");
  EXPECT_EQ(message(board()), "OTA firmware MD5 file cannot be resolved: " + canonical("fw.bin") +
    ".md5: Too many levels of symbolic links");

  if (::geteuid() != 0) {
    const fs::path locked = dir_.path() / "locked";
    fs::create_directories(locked / "pkg");
    fs::permissions(locked, fs::perms::none);
    BoardConfig b = board();
    b.ota->firmware_directory = (locked / "pkg").string();
    EXPECT_EQ(message(b),
      "Cannot resolve OTA firmware directory: " + b.ota->firmware_directory +
      ": Permission denied");
    fs::permissions(locked, fs::perms::owner_all);
  }
}

// The digest is named after the image the manifest's name leads to: with
// the name a link to the versioned image, the versioned image's digest.
TEST_F(ResolverTest, TheDigestIsNamedAfterTheLinksTarget)
{
  write_package("fw-2.bin", image_);
  dir_.write("pkg/version.yaml", "fw.bin\n");
  fs::remove(package_ / "fw.bin");
  fs::remove(package_ / "fw.bin.md5");
  fs::create_symlink("fw-2.bin", package_ / "fw.bin");
  const FirmwarePackageResult result = resolve(board());
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.image_path, canonical("fw-2.bin"));
  dir_.write("pkg/fw.bin.md5", md5_hex(image_));  // the link's own name counts for nothing
  fs::remove(package_ / "fw-2.bin.md5");
  EXPECT_EQ(message(board()),
    "OTA firmware MD5 file is not a regular file: " + canonical("fw-2.bin") + ".md5");
}

TEST_F(ResolverTest, UnreadableFilesAreReported)
{
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not apply to root";
  }
  fs::permissions(package_ / "fw.bin.md5", fs::perms::none);
  EXPECT_EQ(message(board()), "Cannot open firmware MD5 file: " + canonical("fw.bin.md5"));
  fs::permissions(package_ / "fw.bin.md5", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(package_ / "fw.bin", fs::perms::none);
  EXPECT_EQ(message(board()),
    "Cannot open firmware image for MD5 verification: " + canonical("fw.bin"));
}

}  // namespace
}  // namespace velmarin_can_bridge
