// A DDS domain of its own for a run of the programs across processes.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmarin_can_bridge::testing
{

// Holds one domain of [first, first + count) for the lifetime of the object.
// Each domain is claimed by a lock on a file, so that systems started at the
// same time, by this suite or by another checkout's, never share one. Waits
// for a domain while all are taken.
class DdsDomainClaim
{
public:
  DdsDomainClaim(int first, int count)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      for (int i = 0; i < count; ++i) {
        if (try_claim(first + (static_cast<int>(::getpid()) + i) % count)) {return;}
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    throw std::runtime_error("no free DDS domain");
  }
  ~DdsDomainClaim() {::close(fd_);}
  DdsDomainClaim(const DdsDomainClaim &) = delete;
  DdsDomainClaim & operator=(const DdsDomainClaim &) = delete;

  int id() const {return id_;}

  // Puts this process on the claimed domain, over DDS and with Cyclone's
  // defaults; call before rclcpp::init.
  void join() const
  {
    ::setenv("VELMARIN_DDS", "1", 1);
    ::setenv("ROS_DOMAIN_ID", std::to_string(id_).c_str(), 1);
    ::unsetenv("CYCLONEDDS_URI");
  }

private:
  bool try_claim(int id)
  {
    const std::string path = "/tmp/velmarin_dds_domain_" + std::to_string(id) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {return false;}
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    id_ = id;
    return true;
  }

  int fd_ = -1;
  int id_ = -1;
};

}  // namespace velmarin_can_bridge::testing
