/*
 * Checks the package's installed share directory: the ament index resolves it with config and
 * canopen folders, and the two params files there are separate copies holding the checkout's
 * contents. An unknown package name throws.
 */
#include <ament_index_cpp/get_package_prefix.hpp>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

TEST(PackageShare, ResolvesThroughAmentIndex)
{
  const std::filesystem::path share =
    ament_index_cpp::get_package_share_directory("velmarin_can_bridge");
  EXPECT_TRUE(std::filesystem::is_directory(share / "config"));
  EXPECT_TRUE(std::filesystem::is_directory(share / "canopen"));
}

std::string contents(const std::filesystem::path & path)
{
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The build's prefix holds copies, as an install does: editing its params
// file leaves the checkout's own alone.
TEST(PackageShare, HoldsCopiesOfTheShareFiles)
{
  const std::filesystem::path share =
    ament_index_cpp::get_package_share_directory("velmarin_can_bridge");
  const std::filesystem::path source(VELMARIN_SOURCE_DIR);
  for (const char * folder : {"config", "canopen"}) {
    // is_directory above follows links, so a linked folder would pass it; this check catches that
    // case.
    EXPECT_FALSE(std::filesystem::is_symlink(share / folder)) << folder;
  }
  for (const char * file : {"config/can_bridge.params.yaml", "config/od_discovery.yaml"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(std::filesystem::is_regular_file(share / file));
    EXPECT_FALSE(std::filesystem::is_symlink(share / file));
    // This rules out a hard link to the checkout's file, which is_symlink misses, since equivalent
    // is true for any two names of one file.
    EXPECT_FALSE(std::filesystem::equivalent(share / file, source / file));
    // Separate files must still match, so a stale copy fails here.
    EXPECT_EQ(contents(share / file), contents(source / file));
  }
}

TEST(PackageShare, UnknownPackageThrows)
{
  EXPECT_THROW(ament_index_cpp::get_package_share_directory("no_such_package_here"),
               ament_index_cpp::PackageNotFoundError);
}

}  // namespace
