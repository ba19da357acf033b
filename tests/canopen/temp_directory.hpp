// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmarin_can_bridge::testing
{

class TempDirectory
{
public:
  TempDirectory()
  {
    std::string pattern = (std::filesystem::path("/tmp") / "velmarin_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDirectory()
  {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDirectory(const TempDirectory &) = delete;
  TempDirectory & operator=(const TempDirectory &) = delete;

  const std::filesystem::path & path() const {return path_;}

private:
  std::filesystem::path path_;
};

}  // namespace velmarin_can_bridge::testing
