/*
 * Routes the Lely library's diagnostic messages into the bridge's event log. The first
 * LelyDiagnosticLog built saves the library's current handlers and installs on_diag and
 * on_diag_at, and the last one destroyed puts the saved handlers back. Each instance adds a copy
 * of its logger to one shared registry, and every message goes to the newest logger still
 * registered. Both handlers format the text and pass it to write(), which adds the error text and
 * a severity field.
 */
#include "velmarin_can_bridge/canopen/lely_diagnostic_log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

using Logger = std::shared_ptr<const logging::EventLogger>;

/// The living instances' loggers, newest last, and the handlers they replaced.
struct Registry
{
  // Guards the logger list and the saved handlers, which the constructor and destructor read and
  // change together.
  std::mutex mutex;
  std::vector<Logger> loggers;
  diag_handler_t * previous = nullptr;
  void * previous_handle = nullptr;
  diag_at_handler_t * previous_at = nullptr;
  void * previous_at_handle = nullptr;
};

Registry & registry()
{
  static Registry instance;
  return instance;
}

Logger newest_logger()
{
  Registry & r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Returns a copy of the shared pointer, so the logger stays alive through the write even if its
  // instance is destroyed meanwhile.
  return r.loggers.empty() ? nullptr : r.loggers.back();
}

std::string format_text(const char * format, va_list ap)
{
  va_list copy;
  // Measuring the text uses up a va_list, so it runs on a copy and the real formatting below uses
  // `ap`.
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting error (negative count) or empty output gives an empty text.
  if (n <= 0) {
    return std::string();
  }
  // One byte more for the terminating null that vsnprintf writes. With "id %d" and 7, n is 4, the
  // buffer holds 5 bytes, and resize keeps "id 7".
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, ap);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

const char * severity_word(diag_severity severity)
{
  switch (severity) {
    case DIAG_DEBUG:
      return "debug";
    case DIAG_INFO:
      return "info";
    case DIAG_WARNING:
      return "warning";
    case DIAG_ERROR:
      return "error";
    case DIAG_FATAL:
      return "fatal";
  }
  return "unknown";
}

void on_diag(void *, diag_severity severity, int errc, const char * format, va_list ap)
{
  const Logger logger = newest_logger();
  if (!logger) {
    // The last instance is going: the default handler takes the message.
    default_diag_handler(nullptr, severity, errc, format, ap);
    return;
  }
  LelyDiagnosticLog::write(*logger, severity, errc, std::string(), format_text(format, ap));
}

void on_diag_at(
  void *, diag_severity severity, int errc, const floc * at, const char * format, va_list ap)
{
  const Logger logger = newest_logger();
  if (!logger) {
    default_diag_at_handler(nullptr, severity, errc, at, format, ap);
    return;
  }
  std::string place;
  if (at != nullptr && at->filename != nullptr) {
    place = at->filename;
    if (at->line > 0) {
      // Gives for example "can.c:42"; a line of 0 or less is left off.
      place += ":" + std::to_string(at->line);
    }
  }
  LelyDiagnosticLog::write(*logger, severity, errc, place, format_text(format, ap));
}

}  // namespace

LelyDiagnosticLog::LelyDiagnosticLog(const logging::EventLogger & logger_in)
: logger(std::make_shared<const logging::EventLogger>(logger_in))
{
  Registry & r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Only the first instance saves and replaces the handlers, so the saved ones are always the
  // library's own and never on_diag.
  if (r.loggers.empty()) {
    diag_get_handler(&r.previous, &r.previous_handle);
    diag_at_get_handler(&r.previous_at, &r.previous_at_handle);
    diag_set_handler(&on_diag, nullptr);
    diag_at_set_handler(&on_diag_at, nullptr);
  }
  r.loggers.push_back(logger);
}

LelyDiagnosticLog::~LelyDiagnosticLog()
{
  Registry & r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.loggers.erase(std::find(r.loggers.begin(), r.loggers.end(), logger));
  // Restores the saved handlers only once no instance is left.
  if (r.loggers.empty()) {
    diag_set_handler(r.previous, r.previous_handle);
    diag_at_set_handler(r.previous_at, r.previous_at_handle);
  }
}

logging::Level LelyDiagnosticLog::level_of(diag_severity severity)
{
  switch (severity) {
    case DIAG_DEBUG:
    case DIAG_INFO:
      return logging::Level::Debug;
    case DIAG_WARNING:
      return logging::Level::Warn;
    case DIAG_ERROR:
    case DIAG_FATAL:
      return logging::Level::Error;
  }
  // A value outside the enumeration is logged as an error.
  return logging::Level::Error;
}

void LelyDiagnosticLog::write(
  const logging::EventLogger & logger, diag_severity severity, int errc,
  const std::string & at, const std::string & text)
{
  std::string message = text;
  if (errc != 0) {
    message += ": ";
    message += std::generic_category().message(errc);
  }
  logging::Fields fields;
  fields.kv("severity", severity_word(severity));
  if (!at.empty()) {
    fields.kv("at", at);
  }
  logging::log_event(
    logger.logger, logger.bilingual, level_of(severity), logger.tag_zh, logger.tag_en,
    "lely_diagnostic", fields.str(), "Lely 库诊断：" + message, "Lely diagnostic: " + message,
    true);
}

}  // namespace velmarin_can_bridge
