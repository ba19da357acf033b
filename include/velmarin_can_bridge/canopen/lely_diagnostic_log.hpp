// The Lely library's own diagnostic messages (heartbeat events, its NMT
// state, failed boot steps, objects destroyed with work pending) in the
// bilingual event log instead of on stderr.
#pragma once

#include <lely/util/diag.h>

#include <memory>
#include <string>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"

namespace velmarin_can_bridge
{

/**
 * While an instance lives, the library's diagnostic handlers (of diag() and
 * diag_at()) write each message as the event "lely_diagnostic": DIAG_DEBUG
 * and DIAG_INFO at Debug, DIAG_WARNING at Warn, DIAG_ERROR and DIAG_FATAL at
 * Error (a fatal message does not end the program), with the fields severity
 * and, for a message about a place in a file, at. The handlers are
 * process-wide: the newest living instance writes, and the handlers that were
 * set before the first instance come back when the last one goes. Messages
 * arrive on the library's threads (the event loops); writing one takes no
 * lock of the caller's.
 */
class LelyDiagnosticLog
{
public:
  explicit LelyDiagnosticLog(const logging::EventLogger & logger);
  ~LelyDiagnosticLog();

  LelyDiagnosticLog(const LelyDiagnosticLog &) = delete;
  LelyDiagnosticLog & operator=(const LelyDiagnosticLog &) = delete;

  /// The event level of a message's severity.
  static logging::Level level_of(diag_severity severity);

  /// Writes one message (its text already formatted; `at` empty without a
  /// place, `errc` 0 without an error number).
  static void write(
    const logging::EventLogger & logger, diag_severity severity, int errc,
    const std::string & at, const std::string & text);

private:
  std::shared_ptr<const logging::EventLogger> logger;
};

}  // namespace velmarin_can_bridge
