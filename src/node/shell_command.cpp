/*
 * Runs a command line through /bin/sh -c in a child process that starts with an empty signal mask
 * and the current environment. It then blocks until the child ends and returns its raw wait
 * status, or -1 when the child cannot be spawned or waited for.
 */
#include "velmarin_can_bridge/node/shell_command.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char ** environ;

namespace velmarin_can_bridge
{
namespace
{

/// Spawn attributes that unblock every signal in the child: the calling
/// thread may have some blocked, which the command must not inherit.
class SpawnAttributes
{
public:
  SpawnAttributes()
  {
    ::posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() {::posix_spawnattr_destroy(&attributes_);}
  SpawnAttributes(const SpawnAttributes &) = delete;
  SpawnAttributes & operator=(const SpawnAttributes &) = delete;

  const posix_spawnattr_t * get() const {return &attributes_;}

private:
  posix_spawnattr_t attributes_;
};

}  // namespace

int run_shell_command(const std::string & command)
{
  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  // The command is copied because argv needs non-const char pointers, and data() on a non-const
  // string gives one.
  std::string line = command;
  char * const argv[] = {shell, dash_c, line.data(), nullptr};
  const SpawnAttributes attributes;
  pid_t child = 0;
  if (::posix_spawn(&child, shell, nullptr, attributes.get(), argv, environ) != 0) {
    return -1;
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it with EINTR; any other failure returns -1.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

}  // namespace velmarin_can_bridge
