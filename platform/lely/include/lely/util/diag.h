// The library's diagnostic messages: what it reports about itself (heartbeat
// events, its own NMT state, failed boot steps, objects destroyed with work
// still pending), and the handlers that receive them.
//
// A message goes to the handler of diag() or, when it names a place in a
// text file, to the handler of diag_at(). The default handlers print one line
// to stderr: the place ("file:line: ") if any, the severity ("debug: ",
// "warning: ", "error: ", "fatal: "; none for an informational message), the
// message and, for a non-zero error number, ": " and its text. The default
// handlers end the program after a #DIAG_FATAL message; a handler that
// replaces them decides that itself.
//
// Handlers are process-wide. They are called on the thread that emits the
// message (typically the event loop's), one message at a time per thread, and
// must not call back into the library.
#ifndef LELY_UTIL_DIAG_H_
#define LELY_UTIL_DIAG_H_

#include <cstdarg>

/// A place in a text file.
struct floc {
  /// The name of the file.
  const char* filename;
  /// The line (from 1; 0 if unknown).
  int line;
  /// The column (from 1; 0 if unknown).
  int column;
};

/// The severity of a diagnostic message.
enum diag_severity {
  /// A debug message.
  DIAG_DEBUG,
  /// An informational message.
  DIAG_INFO,
  /// A warning.
  DIAG_WARNING,
  /// An error.
  DIAG_ERROR,
  /// A fatal error, after which the program should end.
  DIAG_FATAL
};

extern "C" {

/// A handler of diag(): `handle` as given to diag_set_handler(), the
/// severity, the error number (0: none) and the printf-style message.
typedef void diag_handler_t(void* handle, enum diag_severity severity, int errc,
                            const char* format, va_list ap);

/// A handler of diag_at(): as #diag_handler_t, with the place in a text file
/// (may be null).
typedef void diag_at_handler_t(void* handle, enum diag_severity severity, int errc,
                               const struct floc* at, const char* format, va_list ap);

/// Stores the handler of diag() and its argument (either pointer may be null).
void diag_get_handler(diag_handler_t** phandler, void** phandle);

/// Sets the handler of diag(); null restores the default handler.
void diag_set_handler(diag_handler_t* handler, void* handle);

/// Stores the handler of diag_at() and its argument (either pointer may be null).
void diag_at_get_handler(diag_at_handler_t** phandler, void** phandle);

/// Sets the handler of diag_at(); null restores the default handler.
void diag_at_set_handler(diag_at_handler_t* handler, void* handle);

/// Emits a diagnostic message through the handler of diag().
void diag(enum diag_severity severity, int errc, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/// As diag(), with the arguments in a va_list.
void vdiag(enum diag_severity severity, int errc, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));

/// Emits a diagnostic message at a place in a text file (`at` may be null)
/// through the handler of diag_at().
void diag_at(enum diag_severity severity, int errc, const struct floc* at, const char* format,
             ...) __attribute__((format(printf, 4, 5)));

/// As diag_at(), with the arguments in a va_list.
void vdiag_at(enum diag_severity severity, int errc, const struct floc* at, const char* format,
              va_list ap) __attribute__((format(printf, 4, 0)));

/// The default handler of diag(): prints the message to stderr and ends the
/// program (exit(EXIT_FAILURE)) after a #DIAG_FATAL message.
void default_diag_handler(void* handle, enum diag_severity severity, int errc,
                          const char* format, va_list ap);

/// The default handler of diag_at(): as default_diag_handler(), with the place.
void default_diag_at_handler(void* handle, enum diag_severity severity, int errc,
                             const struct floc* at, const char* format, va_list ap);

}  // extern "C"

#endif  // LELY_UTIL_DIAG_H_
