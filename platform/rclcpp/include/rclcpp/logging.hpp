// The RCLCPP_* logging macros. Each writes one line
// "[LEVEL] [seconds.nanoseconds] [logger]: text" to stderr when the logger is
// enabled for the level (default level INFO; see rclcpp/logger.hpp).
#ifndef RCLCPP__LOGGING_HPP_
#define RCLCPP__LOGGING_HPP_

#include <atomic>
#include <cstdint>
#include <sstream>
#include <type_traits>

#include "rclcpp/detail/logging_backend.hpp"
#include "rclcpp/logger.hpp"

// Strips reference and const/volatile from the argument's type and requires exactly
// rclcpp::Logger, so passing a logger name string or a pointer to a Logger fails to compile with
// this message instead of being converted.
#define RCLCPP_DETAIL_CHECK_LOGGER(logger) \
  static_assert( \
    ::std::is_same<typename ::std::remove_cv<typename ::std::remove_reference< \
      decltype(logger)>::type>::type, ::rclcpp::Logger>::value, \
    "First argument to logging macros must be an rclcpp::Logger")

// `condition` may `break` out of the do-while to suppress the line.
#define RCLCPP_DETAIL_LOG(severity, logger, condition, ...) \
  do { \
    RCLCPP_DETAIL_CHECK_LOGGER(logger); \
    const ::rclcpp::Logger & rclcpp_detail_logger = (logger); \
    if (::rclcpp::detail::logging::is_enabled_for(rclcpp_detail_logger, severity)) { \
      condition \
      ::rclcpp::detail::logging::log_format(rclcpp_detail_logger, severity, __VA_ARGS__); \
    } \
  } while (0)

// Same structure as RCLCPP_DETAIL_LOG, but the text is built by streaming stream_arg into a local
// stringstream, so stream_arg may be a chain such as `"x=" << x`; the stream is created and its
// operands evaluated only after the level check and the condition have passed, so a disabled line
// costs one is_enabled_for call.
#define RCLCPP_DETAIL_LOG_STREAM(severity, logger, condition, stream_arg) \
  do { \
    RCLCPP_DETAIL_CHECK_LOGGER(logger); \
    const ::rclcpp::Logger & rclcpp_detail_logger = (logger); \
    if (::rclcpp::detail::logging::is_enabled_for(rclcpp_detail_logger, severity)) { \
      condition \
      ::std::stringstream rclcpp_stream_ss_; \
      rclcpp_stream_ss_ << stream_arg; \
      ::rclcpp::detail::logging::log_text(rclcpp_detail_logger, severity, rclcpp_stream_ss_.str()); \
    } \
  } while (0)

// The static flag lives in the block of one macro expansion, so each call site has its own;
// exchange returns false only to the first caller, even across threads, and every later pass
// breaks. The check sits after is_enabled_for, so calls made while the level is disabled do not
// use up the one line.
#define RCLCPP_DETAIL_COND_ONCE \
  static ::std::atomic<bool> rclcpp_detail_once{false}; \
  if (rclcpp_detail_once.exchange(true)) {break;}

// Mirror of the once gate: exchange(false) returns true only on the first enabled pass at this
// site, which breaks, and every later enabled pass logs. Example: three enabled calls log the
// second and third.
#define RCLCPP_DETAIL_COND_SKIPFIRST \
  static ::std::atomic<bool> rclcpp_detail_first{true}; \
  if (rclcpp_detail_first.exchange(false)) {break;}

// The expression is evaluated only once the level is enabled, so its side effects are skipped for
// disabled levels; a false value drops the line.
#define RCLCPP_DETAIL_COND_EXPRESSION(expression) \
  if (!(expression)) {break;}

// `clock` is an rclcpp::Clock (or anything with now().nanoseconds()); `duration` in ms.
#define RCLCPP_DETAIL_COND_THROTTLE(clock, duration) \
  static ::rclcpp::detail::logging::ThrottleGate rclcpp_detail_gate; \
  if (!rclcpp_detail_gate.pass( \
      (clock).now().nanoseconds(), static_cast<int64_t>(duration) * 1000000)) {break;}

// The throttle gate runs first, so the skip-first flag is touched only by calls the gate lets
// through: the line dropped is the first one that passes the throttle, and the gate has already
// been consulted for it. Both statics share the expansion's block, so each call site has its own
// pair.
#define RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration) \
  RCLCPP_DETAIL_COND_THROTTLE(clock, duration) \
  RCLCPP_DETAIL_COND_SKIPFIRST

// DEBUG
#define RCLCPP_DEBUG(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_DEBUG, logger, , __VA_ARGS__)
// Two RCLCPP_DEBUG_ONCE lines in one function are two expansions with two flags, so each logs its
// own single line.
#define RCLCPP_DEBUG_ONCE(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_DEBUG, logger, RCLCPP_DETAIL_COND_ONCE, __VA_ARGS__)
// The expression adds to the level check and does not replace it: a line with a true expression is
// still dropped while the logger's level is above DEBUG.
#define RCLCPP_DEBUG_EXPRESSION(logger, expression, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_DEBUG, logger, RCLCPP_DETAIL_COND_EXPRESSION(expression), __VA_ARGS__)
// The dropped call is the first one made while DEBUG is enabled for the logger, not the first call
// overall.
#define RCLCPP_DEBUG_SKIPFIRST(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_DEBUG, logger, RCLCPP_DETAIL_COND_SKIPFIRST, __VA_ARGS__)
// duration is in milliseconds and becomes nanoseconds by a cast to int64_t and a multiply: 500
// gives 500000000, and 2.5 is truncated to 2 before scaling. The clock is read only on enabled
// passes.
#define RCLCPP_DEBUG_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_DEBUG, logger, RCLCPP_DETAIL_COND_THROTTLE(clock, duration), __VA_ARGS__)
// The clock's now() is still read on the call that the skip-first flag then drops.
#define RCLCPP_DEBUG_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_DETAIL_LOG( \
    ::rclcpp::detail::logging::SEVERITY_DEBUG, logger, RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration), __VA_ARGS__)
// stream_arg is a single macro argument, so a top-level comma in it, such as in a template
// argument list, must be wrapped in parentheses.
#define RCLCPP_DEBUG_STREAM(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_DEBUG, logger, , stream_arg)
#define RCLCPP_DEBUG_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_DEBUG, logger, RCLCPP_DETAIL_COND_ONCE, stream_arg)
#define RCLCPP_DEBUG_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_DEBUG, logger, RCLCPP_DETAIL_COND_EXPRESSION(expression), stream_arg)
#define RCLCPP_DEBUG_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_DEBUG, logger, RCLCPP_DETAIL_COND_SKIPFIRST, stream_arg)
// Same millisecond-to-nanosecond scaling as RCLCPP_DEBUG_THROTTLE; the streamed text is built only
// on passes that get through the gate.
#define RCLCPP_DEBUG_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM( \
    ::rclcpp::detail::logging::SEVERITY_DEBUG, logger, RCLCPP_DETAIL_COND_THROTTLE(clock, duration), stream_arg)
#define RCLCPP_DEBUG_STREAM_SKIPFIRST_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM( \
    ::rclcpp::detail::logging::SEVERITY_DEBUG, logger, RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration), stream_arg)

// INFO
#define RCLCPP_INFO(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_INFO, logger, , __VA_ARGS__)
#define RCLCPP_INFO_ONCE(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_INFO, logger, RCLCPP_DETAIL_COND_ONCE, __VA_ARGS__)
// The expression is pasted into `if (!(expression))`, so it must convert to bool.
#define RCLCPP_INFO_EXPRESSION(logger, expression, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_INFO, logger, RCLCPP_DETAIL_COND_EXPRESSION(expression), __VA_ARGS__)
#define RCLCPP_INFO_SKIPFIRST(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_INFO, logger, RCLCPP_DETAIL_COND_SKIPFIRST, __VA_ARGS__)
#define RCLCPP_INFO_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_INFO, logger, RCLCPP_DETAIL_COND_THROTTLE(clock, duration), __VA_ARGS__)
#define RCLCPP_INFO_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_DETAIL_LOG( \
    ::rclcpp::detail::logging::SEVERITY_INFO, logger, RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration), __VA_ARGS__)
// Each call builds a fresh stringstream, so a manipulator such as std::hex used in stream_arg does
// not carry over to the next line.
#define RCLCPP_INFO_STREAM(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_INFO, logger, , stream_arg)
#define RCLCPP_INFO_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_INFO, logger, RCLCPP_DETAIL_COND_ONCE, stream_arg)
#define RCLCPP_INFO_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_INFO, logger, RCLCPP_DETAIL_COND_EXPRESSION(expression), stream_arg)
#define RCLCPP_INFO_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_INFO, logger, RCLCPP_DETAIL_COND_SKIPFIRST, stream_arg)
#define RCLCPP_INFO_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM( \
    ::rclcpp::detail::logging::SEVERITY_INFO, logger, RCLCPP_DETAIL_COND_THROTTLE(clock, duration), stream_arg)
#define RCLCPP_INFO_STREAM_SKIPFIRST_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM( \
    ::rclcpp::detail::logging::SEVERITY_INFO, logger, RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration), stream_arg)

// WARN
#define RCLCPP_WARN(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_WARN, logger, , __VA_ARGS__)
// In a function template each instantiation has its own static flag, so the line can appear once
// per instantiation rather than once per source line.
#define RCLCPP_WARN_ONCE(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_WARN, logger, RCLCPP_DETAIL_COND_ONCE, __VA_ARGS__)
#define RCLCPP_WARN_EXPRESSION(logger, expression, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_WARN, logger, RCLCPP_DETAIL_COND_EXPRESSION(expression), __VA_ARGS__)
#define RCLCPP_WARN_SKIPFIRST(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_WARN, logger, RCLCPP_DETAIL_COND_SKIPFIRST, __VA_ARGS__)
// The ThrottleGate is a static per call site, shared by every object and thread that reaches this
// line, so two instances warning here share one rate limit.
#define RCLCPP_WARN_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_WARN, logger, RCLCPP_DETAIL_COND_THROTTLE(clock, duration), __VA_ARGS__)
#define RCLCPP_WARN_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_DETAIL_LOG( \
    ::rclcpp::detail::logging::SEVERITY_WARN, logger, RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration), __VA_ARGS__)
#define RCLCPP_WARN_STREAM(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_WARN, logger, , stream_arg)
#define RCLCPP_WARN_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_WARN, logger, RCLCPP_DETAIL_COND_ONCE, stream_arg)
#define RCLCPP_WARN_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_WARN, logger, RCLCPP_DETAIL_COND_EXPRESSION(expression), stream_arg)
#define RCLCPP_WARN_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_WARN, logger, RCLCPP_DETAIL_COND_SKIPFIRST, stream_arg)
#define RCLCPP_WARN_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM( \
    ::rclcpp::detail::logging::SEVERITY_WARN, logger, RCLCPP_DETAIL_COND_THROTTLE(clock, duration), stream_arg)
#define RCLCPP_WARN_STREAM_SKIPFIRST_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM( \
    ::rclcpp::detail::logging::SEVERITY_WARN, logger, RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration), stream_arg)

// ERROR
#define RCLCPP_ERROR(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_ERROR, logger, , __VA_ARGS__)
#define RCLCPP_ERROR_ONCE(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_ERROR, logger, RCLCPP_DETAIL_COND_ONCE, __VA_ARGS__)
// A `break` inside the condition leaves only the macro's own do-while, so the macro still acts as
// one statement and an enclosing user loop is not exited.
#define RCLCPP_ERROR_EXPRESSION(logger, expression, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_ERROR, logger, RCLCPP_DETAIL_COND_EXPRESSION(expression), __VA_ARGS__)
#define RCLCPP_ERROR_SKIPFIRST(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_ERROR, logger, RCLCPP_DETAIL_COND_SKIPFIRST, __VA_ARGS__)
#define RCLCPP_ERROR_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_ERROR, logger, RCLCPP_DETAIL_COND_THROTTLE(clock, duration), __VA_ARGS__)
#define RCLCPP_ERROR_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_DETAIL_LOG( \
    ::rclcpp::detail::logging::SEVERITY_ERROR, logger, RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration), __VA_ARGS__)
#define RCLCPP_ERROR_STREAM(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_ERROR, logger, , stream_arg)
#define RCLCPP_ERROR_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_ERROR, logger, RCLCPP_DETAIL_COND_ONCE, stream_arg)
#define RCLCPP_ERROR_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_ERROR, logger, RCLCPP_DETAIL_COND_EXPRESSION(expression), stream_arg)
#define RCLCPP_ERROR_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_ERROR, logger, RCLCPP_DETAIL_COND_SKIPFIRST, stream_arg)
#define RCLCPP_ERROR_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM( \
    ::rclcpp::detail::logging::SEVERITY_ERROR, logger, RCLCPP_DETAIL_COND_THROTTLE(clock, duration), stream_arg)
#define RCLCPP_ERROR_STREAM_SKIPFIRST_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM( \
    ::rclcpp::detail::logging::SEVERITY_ERROR, logger, RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration), stream_arg)

// FATAL
#define RCLCPP_FATAL(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_FATAL, logger, , __VA_ARGS__)
#define RCLCPP_FATAL_ONCE(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_FATAL, logger, RCLCPP_DETAIL_COND_ONCE, __VA_ARGS__)
#define RCLCPP_FATAL_EXPRESSION(logger, expression, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_FATAL, logger, RCLCPP_DETAIL_COND_EXPRESSION(expression), __VA_ARGS__)
#define RCLCPP_FATAL_SKIPFIRST(logger, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_FATAL, logger, RCLCPP_DETAIL_COND_SKIPFIRST, __VA_ARGS__)
#define RCLCPP_FATAL_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_DETAIL_LOG(::rclcpp::detail::logging::SEVERITY_FATAL, logger, RCLCPP_DETAIL_COND_THROTTLE(clock, duration), __VA_ARGS__)
#define RCLCPP_FATAL_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_DETAIL_LOG( \
    ::rclcpp::detail::logging::SEVERITY_FATAL, logger, RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration), __VA_ARGS__)
// The logger argument is evaluated once and bound to a const reference, so an expression such as
// node->get_logger() yields a temporary whose lifetime is extended to the end of the block.
#define RCLCPP_FATAL_STREAM(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_FATAL, logger, , stream_arg)
#define RCLCPP_FATAL_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_FATAL, logger, RCLCPP_DETAIL_COND_ONCE, stream_arg)
#define RCLCPP_FATAL_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_FATAL, logger, RCLCPP_DETAIL_COND_EXPRESSION(expression), stream_arg)
#define RCLCPP_FATAL_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM(::rclcpp::detail::logging::SEVERITY_FATAL, logger, RCLCPP_DETAIL_COND_SKIPFIRST, stream_arg)
#define RCLCPP_FATAL_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM( \
    ::rclcpp::detail::logging::SEVERITY_FATAL, logger, RCLCPP_DETAIL_COND_THROTTLE(clock, duration), stream_arg)
// Combines every building block, checked in this order: logger type, level check, throttle gate,
// skip-first flag, then the streamed text.
#define RCLCPP_FATAL_STREAM_SKIPFIRST_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_DETAIL_LOG_STREAM( \
    ::rclcpp::detail::logging::SEVERITY_FATAL, logger, RCLCPP_DETAIL_COND_SKIPFIRST_THROTTLE(clock, duration), stream_arg)

#endif  // RCLCPP__LOGGING_HPP_
