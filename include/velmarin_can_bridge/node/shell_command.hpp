// Runs a shell command line and waits for it, as std::system does, but
// without std::system's side effect on the whole process: glibc's system()
// ignores SIGINT and SIGQUIT process-wide while the command runs, so a Ctrl-C
// or SIGINT that came meanwhile (to stop the program) would be lost.
#pragma once

#include <string>

namespace velmarin_can_bridge
{

/// Runs `command` with /bin/sh -c and waits for it; other threads and the
/// process's signal handlers are left as they are. The child starts with no
/// signal blocked. @returns the command's wait status (see waitpid), or -1
/// when no shell could be started.
int run_shell_command(const std::string & command);

}  // namespace velmarin_can_bridge
