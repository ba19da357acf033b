// init, shutdown, ok, and the SIGINT/SIGTERM handling.
#include "rclcpp/utilities.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "rclcpp/contexts/default_context.hpp"
#include "context_registry.hpp"
#include "ros_arguments.hpp"

namespace rclcpp
{
namespace detail
{
namespace
{

// The registry holds weak pointers, so registering a context does not keep it alive; expired
// entries are only pruned on the next register_context call.
struct ContextRegistry
{
  std::mutex mutex;
  std::vector<std::weak_ptr<Context>> contexts;
};

ContextRegistry & context_registry()
{
  static ContextRegistry registry;
  return registry;
}

}  // namespace

void register_context(const std::shared_ptr<Context> & context)
{
  auto & reg = context_registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // This removes both expired entries and an earlier entry for the same context, so a context
  // registered twice appears once, at the end.
  reg.contexts.erase(
    std::remove_if(
      reg.contexts.begin(), reg.contexts.end(),
      [&](const std::weak_ptr<Context> & w) {
        auto c = w.lock();
        return !c || c == context;
      }),
    reg.contexts.end());
  reg.contexts.push_back(context);
}

// The copy is taken under the lock, so callers can shut down the returned contexts without holding
// the registry mutex.
std::vector<std::shared_ptr<Context>> registered_contexts()
{
  auto & reg = context_registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  std::vector<std::shared_ptr<Context>> out;
  for (const auto & w : reg.contexts) {
    if (auto c = w.lock()) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace detail

namespace
{

// The handler only writes the signal number into a pipe; a thread reads it and
// shuts the contexts down outside of signal context.
std::atomic<int> g_signal_write_fd{-1};

// Every field is guarded by `mutex`. The old actions are kept for two reasons: on_signal chains to
// them, and uninstall puts them back.
struct SignalHandling
{
  std::mutex mutex;
  bool installed = false;
  SignalHandlerOptions options = SignalHandlerOptions::None;
  struct sigaction old_sigint {};
  struct sigaction old_sigterm {};
  int read_fd = -1;
  int write_fd = -1;
  std::thread thread;
};

SignalHandling & signal_handling()
{
  static SignalHandling handling;
  return handling;
}

struct sigaction * old_action_for(int signo)
{
  auto & h = signal_handling();
  return signo == SIGINT ? &h.old_sigint : &h.old_sigterm;
}

extern "C" void on_signal(int signo, siginfo_t * info, void * ucontext)
{
  // errno is saved because write can change it while the interrupted code may be about to read it.
  const int saved_errno = errno;
  const int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signo);
    ssize_t written = ::write(fd, &byte, 1);
    (void)written;
  }
  // Chain to a handler that was installed before ours.
  struct sigaction * old = old_action_for(signo);
  // A handler installed with SA_SIGINFO is called with all three arguments. SIG_DFL and SIG_IGN
  // are never called, so with this handler in place the default action of the signal does not
  // happen.
  if (old->sa_flags & SA_SIGINFO) {
    if (old->sa_sigaction != nullptr) {
      old->sa_sigaction(signo, info, ucontext);
    }
  } else if (old->sa_handler != SIG_DFL && old->sa_handler != SIG_IGN &&
    old->sa_handler != nullptr)
  {
    old->sa_handler(signo);
  }
  errno = saved_errno;
}

void signal_thread_main(int read_fd)
{
  for (;;) {
    char byte = 0;
    // A read interrupted by a signal is retried. End of file, an error, or a zero byte stops the
    // thread. Zero is the stop byte written by uninstall_signal_handlers; signal numbers are never
    // zero, so the two cannot be confused.
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || byte == 0) {
      return;
    }
    for (const auto & context : detail::registered_contexts()) {
      // Only contexts whose init options ask for shutdown on a signal are shut down. Each one is a
      // fresh strong pointer, so a context cannot expire during the call.
      if (context->get_init_options().shutdown_on_signal) {
        context->shutdown("signal handler");
      }
    }
  }
}

bool wants(SignalHandlerOptions options, int signo)
{
  switch (options) {
    case SignalHandlerOptions::All: return true;
    case SignalHandlerOptions::SigInt: return signo == SIGINT;
    case SignalHandlerOptions::SigTerm: return signo == SIGTERM;
    case SignalHandlerOptions::None: return false;
  }
  return false;
}

}  // namespace

bool install_signal_handlers(SignalHandlerOptions signal_handler_options)
{
  auto & h = signal_handling();
  std::lock_guard<std::mutex> lock(h.mutex);
  // A second install, or a request for no signals, returns false and leaves everything unchanged.
  if (h.installed || signal_handler_options == SignalHandlerOptions::None) {
    return false;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("failed to create the signal handler pipe");
  }
  h.read_fd = fds[0];
  h.write_fd = fds[1];
  // The write end is published and the reader thread started before sigaction, so the first signal
  // already has a pipe and a reader.
  g_signal_write_fd.store(h.write_fd);
  h.thread = std::thread(signal_thread_main, h.read_fd);

  struct sigaction action {};
  action.sa_sigaction = on_signal;
  // SA_ONSTACK runs the handler on an alternate signal stack when the thread has one. The empty
  // mask blocks no other signals while it runs.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (wants(signal_handler_options, SIGINT)) {
    sigaction(SIGINT, &action, &h.old_sigint);
  }
  if (wants(signal_handler_options, SIGTERM)) {
    sigaction(SIGTERM, &action, &h.old_sigterm);
  }
  h.options = signal_handler_options;
  h.installed = true;
  return true;
}

bool signal_handlers_installed()
{
  auto & h = signal_handling();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.installed;
}

SignalHandlerOptions get_current_signal_handler_options()
{
  auto & h = signal_handling();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.installed ? h.options : SignalHandlerOptions::None;
}

bool uninstall_signal_handlers()
{
  auto & h = signal_handling();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (!h.installed) {
    return false;
  }
  // Each signal's old action is restored only if it was replaced, according to the options saved
  // at install time.
  if (wants(h.options, SIGINT)) {
    sigaction(SIGINT, &h.old_sigint, nullptr);
  }
  if (wants(h.options, SIGTERM)) {
    sigaction(SIGTERM, &h.old_sigterm, nullptr);
  }
  // Clearing the descriptor first stops the handler from writing into a pipe that is about to be
  // closed. The zero byte then ends the reader loop.
  g_signal_write_fd.store(-1);
  const char stop = 0;
  ssize_t written = ::write(h.write_fd, &stop, 1);
  (void)written;
  // Joining the current thread would fail, so when this runs on the signal thread itself, that
  // thread is detached instead.
  if (h.thread.get_id() == std::this_thread::get_id()) {
    h.thread.detach();  // called from an on-shutdown callback run by the signal thread
  } else {
    h.thread.join();
  }
  ::close(h.read_fd);
  ::close(h.write_fd);
  h.read_fd = h.write_fd = -1;
  h.installed = false;
  h.options = SignalHandlerOptions::None;
  return true;
}

void init(
  int argc, char const * const * argv, const InitOptions & init_options,
  SignalHandlerOptions signal_handler_options)
{
  // The default context is initialized first. The result of installing the handlers is ignored, so
  // a second init keeps the handlers already installed.
  contexts::get_global_default_context()->init(argc, argv, init_options);
  install_signal_handlers(signal_handler_options);
}

std::vector<std::string> init_and_remove_ros_arguments(
  int argc, char const * const * argv, const InitOptions & init_options)
{
  init(argc, argv, init_options);
  return remove_ros_arguments(argc, argv);
}

std::vector<std::string> remove_ros_arguments(int argc, char const * const * argv)
{
  // Each argv entry is copied into a string. Only the arguments that parse_ros_arguments does not
  // treat as ROS arguments are returned.
  std::vector<std::string> args(argv, argv + argc);
  return detail::parse_ros_arguments(args).non_ros_args;
}

bool ok(Context::SharedPtr context)
{
  if (!context) {
    context = contexts::get_global_default_context();
  }
  return context->is_valid();
}

bool shutdown(Context::SharedPtr context, const std::string & reason)
{
  auto default_context = contexts::get_global_default_context();
  if (!context) {
    context = default_context;
  }
  const bool ret = context->shutdown(reason);
  // Signal handlers are uninstalled only when the context shut down is the global default one.
  if (context == default_context) {
    uninstall_signal_handlers();
  }
  return ret;
}

void on_shutdown(std::function<void()> callback, Context::SharedPtr context)
{
  if (!context) {
    context = contexts::get_global_default_context();
  }
  context->on_shutdown(std::move(callback));
}

bool sleep_for(const std::chrono::nanoseconds & nanoseconds, Context::SharedPtr context)
{
  if (!context) {
    context = contexts::get_global_default_context();
  }
  return context->sleep_for(nanoseconds);
}

}  // namespace rclcpp
