// The diagnostic handlers: process-wide, replaceable, printing to stderr by
// default.
#include <lely/util/diag.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

namespace {

// One mutex guards both handler pairs. Each pair starts at its default, and the set functions
// replace a null handler with the default, so a stored handler is never null and the default's
// handle is always null.
struct Handlers {
  std::mutex mutex;
  diag_handler_t* handler = &default_diag_handler;
  void* handle = nullptr;
  diag_at_handler_t* at_handler = &default_diag_at_handler;
  void* at_handle = nullptr;
};

// Built on first use, and thread-safely since C++11, so a diagnostic issued during another file's
// static initialisation still finds initialised handlers.
Handlers& handlers() {
  static Handlers instance;
  return instance;
}

// Informational messages get no prefix; a value outside the enumerators reaches the final return
// and also gets none.
const char* severity_prefix(diag_severity severity) noexcept {
  switch (severity) {
    case DIAG_DEBUG: return "debug: ";
    case DIAG_INFO: return "";
    case DIAG_WARNING: return "warning: ";
    case DIAG_ERROR: return "error: ";
    case DIAG_FATAL: return "fatal: ";
  }
  return "";
}

// vsnprintf consumes its va_list, so the length is measured on a copy and ap stays usable for the
// second pass. For "x=%d" with 42, n is 4: the buffer holds 5 chars for the terminator and is then
// resized to 4. A format error (negative n) or empty output gives an empty string.
std::string format_message(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, ap);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// One line, written with a single call so that lines of different threads
// do not interleave.
void print_line(diag_severity severity, int errc, const floc* at, const char* format,
                va_list ap) {
  std::string line;
  if (at && at->filename) {
    line += at->filename;
    line += ':';
    if (at->line > 0) {
      line += std::to_string(at->line);
      line += ':';
      if (at->column > 0) {
        line += std::to_string(at->column);
        line += ':';
      }
    }
    line += ' ';
  }
  line += severity_prefix(severity);
  line += format_message(format, ap);
  // Zero means no error; any other value appends its generic-category message after ": ".
  if (errc != 0) {
    line += ": ";
    line += std::generic_category().message(errc);
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
  // Fatal diagnostics end the process after the line is written; this holds only for the defaults,
  // since a replacement handler decides for itself.
  if (severity == DIAG_FATAL) std::exit(EXIT_FAILURE);
}

}  // namespace

extern "C" {

// Either out-pointer may be null, and that value is then not reported.
void diag_get_handler(diag_handler_t** phandler, void** phandle) {
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (phandler) *phandler = h.handler;
  if (phandle) *phandle = h.handle;
}

void diag_set_handler(diag_handler_t* handler, void* handle) {
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.handler = handler ? handler : &default_diag_handler;
  h.handle = handler ? handle : nullptr;
}

void diag_at_get_handler(diag_at_handler_t** phandler, void** phandle) {
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (phandler) *phandler = h.at_handler;
  if (phandle) *phandle = h.at_handle;
}

void diag_at_set_handler(diag_at_handler_t* handler, void* handle) {
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.at_handler = handler ? handler : &default_diag_at_handler;
  h.at_handle = handler ? handle : nullptr;
}

void diag(diag_severity severity, int errc, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vdiag(severity, errc, format, ap);
  va_end(ap);
}

void vdiag(diag_severity severity, int errc, const char* format, va_list ap) {
  diag_handler_t* handler;
  void* handle;
  // The handler is read under the lock but called after diag_get_handler has released it, so a
  // handler may itself call diag or diag_set_handler without deadlocking on the non-recursive
  // mutex.
  diag_get_handler(&handler, &handle);
  handler(handle, severity, errc, format, ap);
}

void diag_at(diag_severity severity, int errc, const floc* at, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vdiag_at(severity, errc, at, format, ap);
  va_end(ap);
}

void vdiag_at(diag_severity severity, int errc, const floc* at, const char* format, va_list ap) {
  diag_at_handler_t* handler;
  void* handle;
  diag_at_get_handler(&handler, &handle);
  handler(handle, severity, errc, at, format, ap);
}

// The handle is unused, and the null location means no file prefix.
void default_diag_handler(void* /*handle*/, diag_severity severity, int errc,
                          const char* format, va_list ap) {
  print_line(severity, errc, nullptr, format, ap);
}

void default_diag_at_handler(void* /*handle*/, diag_severity severity, int errc,
                             const floc* at, const char* format, va_list ap) {
  print_line(severity, errc, at, format, ap);
}

}  // extern "C"
