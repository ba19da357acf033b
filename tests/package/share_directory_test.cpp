#include <ament_index_cpp/get_package_prefix.hpp>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace
{

TEST(PackageShare, ResolvesThroughAmentIndex)
{
  const std::filesystem::path share =
    ament_index_cpp::get_package_share_directory("velmarin_can_bridge");
  EXPECT_TRUE(std::filesystem::is_directory(share / "config"));
  EXPECT_TRUE(std::filesystem::is_directory(share / "canopen"));
}

TEST(PackageShare, UnknownPackageThrows)
{
  EXPECT_THROW(ament_index_cpp::get_package_share_directory("no_such_package_here"),
               ament_index_cpp::PackageNotFoundError);
}

}  // namespace
