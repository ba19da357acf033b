// Recorded runs of the real CANopen library (reference/*.txt: frames,
// callbacks and diagnostics with their times, and what the run did) replayed
// on our master on virtual time, as the library's own tests run: the master
// runs on a user-defined timer and CAN channel that only the replay drives.
// The replay puts in the other nodes' frames at their recorded times and
// runs the recorded actions at theirs; before each of these, and whenever
// the master's timer is due, it sets the timer's clock to that time. No
// wall clock takes part: a loaded machine changes nothing.
//
// The master's frames and the callbacks (the master's, the drivers' and the
// run's own results, in one sequence) must be the recorded ones in the
// recorded order, each within the recording machine's own jitter of its
// recorded time (kTolerance); so must the library's warnings and errors,
// where a recording printed them.
#include "lely/diag_capture.hpp"
#include "lely/virtual_master_rig.hpp"

#include <lely/ev/loop.hpp>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

namespace {

using namespace coapp_test;
using lely::canopen::BasicDriver;
using lely::canopen::BasicMaster;
using lely::canopen::NmtCommand;
using lely::canopen::NmtState;

std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// How far a time may be from the recorded one: the recording machine took
// up to this long to run a task that was due (b: a request 6.3 ms after its
// action, a result 7.4 ms after its answer).
constexpr double kTolerance = 8.0;

struct Event {
  double ms;
  std::string text;
};

/// A frame of another node, put in at its time.
struct Input {
  double ms;
  can_msg msg;
};

/// What a run shows.
struct Recording {
  /// The master's frames.
  std::vector<Event> frames;
  /// The other nodes' frames, in time order.
  std::vector<Input> inputs;
  /// The master's and the drivers' callbacks and the run's own results.
  std::vector<Event> callbacks;
  /// The library's diagnostics, as the default handler prints them.
  std::vector<std::string> diagnostics;
  std::vector<std::string> ends;
  /// The times of the run's own actions.
  std::vector<double> actions;
  double start_ms = 0;
  double end_ms = 0;
};

bool from_master(uint32_t id, uint8_t master_id) {
  return id == 0x000 || (id > 0x600 && id < 0x680) || id == 0x700u + master_id;
}

std::string frame_text(const can_msg& msg) {
  std::string text = format("%03X [%u]", static_cast<unsigned>(msg.id), msg.len);
  for (unsigned i = 0; i < msg.len; ++i) text += format(" %02X", msg.data[i]);
  return text;
}

// An SDO future's failure prints the code and the exception's text; the text
// is the library's wording, the code is what a caller sees.
std::string normalise_callback(std::string text) {
  const std::string marker = "future error code 0x";
  const auto at = text.find(marker);
  if (at != std::string::npos) text.resize(std::min(text.size(), at + marker.size() + 8));
  return text;
}

// The recorded target of the downloads printed what it received ("server:
// ..."): the frames that carried it are compared byte for byte instead.
bool of_the_target(const std::string& text) { return text.rfind("server", 0) == 0; }

can_msg parse_frame(const std::string& text) {
  std::istringstream f(text);
  std::string id_text, len_text;
  f >> id_text >> len_text;
  can_msg msg = CAN_MSG_INIT;
  msg.id = static_cast<uint32_t>(std::stoul(id_text, nullptr, 16));
  msg.len = static_cast<uint8_t>(std::stoul(len_text.substr(1)));
  for (unsigned i = 0; i < msg.len && i < 8; ++i) {
    std::string byte;
    f >> byte;
    msg.data[i] = static_cast<uint8_t>(std::stoul(byte, nullptr, 16));
  }
  return msg;
}

Recording parse_reference(const std::string& name, uint8_t master_id) {
  const std::string path =
      std::string(VELMARIN_SOURCE_DIR) + "/tests/lely/reference/" + name + ".txt";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  Recording run;
  run.start_ms = std::numeric_limits<double>::max();
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    double ms;
    std::string kind;
    if (!(words >> ms >> kind)) {
      // The library's own output: its debug lines name their source.
      if (!line.empty() && line.find(": debug: ") == std::string::npos)
        run.diagnostics.push_back(line);
      continue;
    }
    run.start_ms = std::min(run.start_ms, ms);
    run.end_ms = std::max(run.end_ms, ms);
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (kind == "BUS") {
      const can_msg msg = parse_frame(rest);
      if (from_master(msg.id, master_id))
        run.frames.push_back({ms, frame_text(msg)});
      else
        run.inputs.push_back({ms, msg});
    } else if (kind == "CB" && !of_the_target(rest)) {
      run.callbacks.push_back({ms, normalise_callback(rest)});
    } else if (kind == "END" && !of_the_target(rest)) {
      run.ends.push_back(rest);
    } else if (kind == "ACT") {
      run.actions.push_back(ms);
    }
  }
  // A frame's time is its time stamp, so the listing may show it a little
  // after frames that followed it.
  std::stable_sort(run.inputs.begin(), run.inputs.end(),
                   [](const Input& a, const Input& b) { return a.ms < b.ms; });
  return run;
}

/// Differences in what happened, and in when it happened.
struct Faults {
  std::vector<std::string> order;
  std::vector<std::string> times;
};

/// Stretches of a recording, [from, to) in ms, whose times are not compared.
using Windows = std::vector<std::pair<double, double>>;

bool inside(const Windows& windows, double ms) {
  return std::any_of(windows.begin(), windows.end(),
                     [ms](const auto& w) { return ms >= w.first && ms < w.second; });
}

/// The recorded events at these times: the recording machine held each back
/// (by 10 to 190 ms) after the frame or time-out that caused it, where every
/// other step of its run took a few milliseconds at most.
Windows held_back(std::initializer_list<double> times) {
  Windows windows;
  for (double t : times) windows.push_back({t - 0.05, t + 0.05});
  return windows;
}

/// Compares what a run showed with the recording, up to the recording's
/// end; returns the largest time difference. An event is on time when it
/// is within kTolerance of its recorded time, or of its recorded distance
/// from the event before it: a chain of the master's own time-outs on the
/// recording machine took a little longer at each step.
double compare(const std::string& what, const std::vector<Event>& expected,
               const std::vector<Event>& actual, double end_ms, const Windows& untimed,
               Faults& faults) {
  double largest = 0;
  std::size_t i = 0;
  for (; i < expected.size(); ++i) {
    const Event& e = expected[i];
    if (i >= actual.size()) {
      faults.order.push_back(format("%s #%zu: expected '%s' at %.1f ms, nothing came",
                                    what.c_str(), i, e.text.c_str(), e.ms));
      return largest;
    }
    const Event& a = actual[i];
    if (a.text != e.text) {
      faults.order.push_back(format("%s #%zu: expected '%s' at %.1f ms, got '%s' at %.1f ms",
                                    what.c_str(), i, e.text.c_str(), e.ms, a.text.c_str(), a.ms));
      return largest;
    }
    if (inside(untimed, e.ms)) continue;
    double difference = std::fabs(a.ms - e.ms);
    if (i > 0)
      difference = std::min(
          difference, std::fabs((a.ms - actual[i - 1].ms) - (e.ms - expected[i - 1].ms)));
    largest = std::max(largest, difference);
    if (difference > kTolerance)
      faults.times.push_back(format("%s #%zu: '%s' at %.1f ms, expected at %.1f ms", what.c_str(),
                                    i, e.text.c_str(), a.ms, e.ms));
  }
  // The recording stopped at its end; what came after is not known.
  if (i < actual.size() && actual[i].ms <= end_ms)
    faults.order.push_back(format("%s #%zu: unexpected '%s' at %.1f ms", what.c_str(), i,
                                  actual[i].text.c_str(), actual[i].ms));
  return largest;
}

/// The master's dictionary of a scenario: the project's master EDS with the
/// start-up, slave assignments and first consumer heartbeat entry changed.
std::string write_master_eds(const std::string& name, const std::map<std::string, uint32_t>& values) {
  std::ifstream in(master_eds());
  std::ostringstream out;
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') section = line;
    auto it = values.find(section);
    if (it != values.end() && line.rfind("DefaultValue=", 0) == 0)
      line = format("DefaultValue=0x%08X", it->second);
    out << line << '\n';
  }
  const std::string path = lely_io_test::process_temp_path("lely_replay_" + name, ".eds");
  std::ofstream(path) << out.str();
  return path;
}

class Replay;

/// A driver that reports its notifications as the recordings print them.
class ReplayDriver : public BasicDriver {
 public:
  ReplayDriver(Replay& replay, BasicMaster& master, uint8_t id)
      : BasicDriver(nullptr, master, id), replay_(replay) {}

  /// The configuration step; completes at once when empty.
  std::function<void(std::function<void(std::error_code)>)> on_config;

 protected:
  void OnCommand(NmtCommand cs) noexcept override;
  void OnState(NmtState st) noexcept override;
  void OnHeartbeat(bool occurred) noexcept override;
  void OnBoot(NmtState st, char es, const std::string& what) noexcept override;
  void OnConfig(std::function<void(std::error_code)> res) noexcept override;

 private:
  std::string name() const { return format("drv%u", id()); }
  Replay& replay_;
};

struct Setup {
  uint32_t assignment2 = 0x05;
  uint32_t assignment3 = 0;
  uint32_t consumer1 = 0x0002012C;
  /// The nodes with a driver.
  std::vector<uint8_t> drivers{2};
  /// The master's dictionary as it stands (empty: the project's master EDS
  /// with the values above), its node id and SDO time-out.
  std::string eds;
  uint8_t master_id = 1;
  std::chrono::milliseconds sdo_timeout{100};
};

/// One scenario on virtual time: the master on a user-defined timer and CAN
/// channel, its loop run by the test's thread, and the recorded frames of the
/// other nodes.
class Replay {
 public:
  Replay(const std::string& name, const Recording& recording, const Setup& setup)
      : recording_(recording),
        own_eds_(setup.eds.empty()),
        eds_(own_eds_ ? write_master_eds(name, {{"[1F80]", 0x01},
                                                {"[1F81sub2]", setup.assignment2},
                                                {"[1F81sub3]", setup.assignment3},
                                                {"[1016sub1]", setup.consumer1}})
                      : setup.eds),
        rig_(setup.master_id, eds_),
        master(*rig_.master) {
    master.SetTimeout(setup.sdo_timeout);
    master.OnState([this](uint8_t id, NmtState st) {
      log(format("master OnState(id=%u, st=0x%02X)", id, static_cast<unsigned>(st)));
    });
    master.OnBoot([this](uint8_t id, NmtState st, char es, const std::string& what) {
      log(format("master OnBoot(id=%u, st=0x%02X, es='%c', what='%s')", id,
                 static_cast<unsigned>(st), es ? es : '0', what.c_str()));
    });
    master.OnHeartbeat([this](uint8_t id, bool occurred) {
      log(format("master OnHeartbeat(id=%u, occurred=%d)", id, occurred ? 1 : 0));
    });
    for (uint8_t id : setup.drivers)
      drivers_[id] = std::make_unique<ReplayDriver>(*this, master, id);
  }

  ~Replay() {
    drivers_.clear();
    if (own_eds_) std::remove(eds_.c_str());
  }

  lely::ev::Executor exec() const { return rig_.exec(); }

  ReplayDriver& driver(uint8_t id) { return *drivers_.at(id); }

  /// Unregisters a driver by destroying it; a configuration step it holds
  /// can still be completed (release_config()).
  void erase_driver(uint8_t id) { drivers_.erase(id); }

  /// The run until `ms`, then `f` at `ms` (an action of the recording).
  void at(double ms, const std::function<void()>& f) {
    run_until(ms);
    rig_.set_clock(ms);
    f();
    rig_.settle();
  }

  /// Resets the master where the recording begins, a little before its
  /// first event; `then` runs right after the reset.
  void start(const std::function<void()>& then = nullptr) {
    at(std::max(0.0, recording_.start_ms - 0.2), [&] {
      master.Reset();
      if (then) then();
    });
  }

  void log(const std::string& text) { callbacks_.push_back({rig_.now(), text}); }

  void end(const std::string& text) { ends_.push_back(text); }

  /// The config step of the driver of node 2, held until release_config().
  void hold_config() {
    driver(2).on_config = [this](std::function<void(std::error_code)> res) {
      held_config_ = std::move(res);
    };
  }
  void release_config() {
    auto res = std::move(held_config_);
    held_config_ = nullptr;
    if (res) res({});
  }

  /// Logs the outcome of an SDO request as the recordings print it.
  template <class F>
  void log_result(const std::string& label, F future) {
    future.submit(exec(), [this, label, future]() mutable {
      const uint32_t code = abort_code(future);
      if (code == 0)
        log(label + " done: ok");
      else
        log(format("%s: future error code 0x%08X", label.c_str(), code));
    });
  }

  /// What the run showed, up to `end_ms`.
  Recording result(double end_ms) {
    run_until(end_ms);
    Recording run;
    for (const auto& f : rig_.frames()) run.frames.push_back({f.ms, frame_text(f.msg)});
    run.callbacks = callbacks_;
    run.ends = ends_;
    return run;
  }

 private:
  /// Puts in the recorded frames and lets the timer expire, in time order,
  /// up to `ms`. A frame at the time of an action comes first: the
  /// recordings show an action after the frames of its millisecond.
  void run_until(double ms) {
    for (;;) {
      rig_.settle();
      const double input_ms =
          next_input_ < recording_.inputs.size() ? recording_.inputs[next_input_].ms
                                                  : std::numeric_limits<double>::max();
      const double timer_ms = rig_.timer_due().value_or(std::numeric_limits<double>::max());
      if (std::min(input_ms, timer_ms) > ms) return;
      if (timer_ms <= input_ms) {
        rig_.set_clock(timer_ms);
        continue;
      }
      rig_.set_clock(input_ms);
      rig_.put(recording_.inputs[next_input_++].msg);
    }
  }

  const Recording& recording_;
  bool own_eds_;
  std::string eds_;
  VirtualMasterRig rig_;

 public:
  TestMaster& master;
  int configs = 0;

 private:
  std::size_t next_input_ = 0;
  std::vector<Event> callbacks_;
  std::vector<std::string> ends_;
  std::map<uint8_t, std::unique_ptr<ReplayDriver>> drivers_;
  std::function<void(std::error_code)> held_config_;
};

void ReplayDriver::OnCommand(NmtCommand cs) noexcept {
  replay_.log(format("%s OnCommand(cs=%u)", name().c_str(), static_cast<unsigned>(cs)));
}

void ReplayDriver::OnState(NmtState st) noexcept {
  replay_.log(format("%s OnState(st=0x%02X)", name().c_str(), static_cast<unsigned>(st)));
}

void ReplayDriver::OnHeartbeat(bool occurred) noexcept {
  replay_.log(format("%s OnHeartbeat(occurred=%d)", name().c_str(), occurred ? 1 : 0));
}

void ReplayDriver::OnBoot(NmtState st, char es, const std::string& what) noexcept {
  replay_.log(format("%s OnBoot(st=0x%02X, es='%c', what='%s') IsReady=%d", name().c_str(),
                     static_cast<unsigned>(st), es ? es : '0', what.c_str(),
                     master.IsReady(id()) ? 1 : 0));
}

void ReplayDriver::OnConfig(std::function<void(std::error_code)> res) noexcept {
  replay_.log(format("%s OnConfig #%d", name().c_str(), ++replay_.configs));
  if (on_config)
    on_config(std::move(res));
  else
    res({});
}

/// A diagnostic as the library's default handler prints it.
std::string diagnostic_text(const lely_test::DiagCapture::Message& m) {
  static const char* const prefixes[] = {"debug: ", "", "warning: ", "error: ", "fatal: "};
  std::string text = prefixes[m.severity] + m.text;
  if (m.errc) text += ": " + lely::util::make_error_code(m.errc).message();
  return text;
}

using Script = std::function<void(Replay&)>;

/// Replays `name` with `script` and compares the outcome with the
/// recording; the library's diagnostics too when `diagnostics` is set.
void expect_replay_matches(const std::string& name, const Setup& setup, const Script& script,
                           Windows untimed, bool diagnostics) {
  const Recording expected = parse_reference(name, setup.master_id);
  ASSERT_FALSE(expected.frames.empty());
  lely_test::DiagCapture diags;
  Recording actual;
  {
    Replay replay(name, expected, setup);
    script(replay);
    actual = replay.result(expected.end_ms + kTolerance);
  }
  // The master's destruction belongs to the run: it warns of pending work.
  for (const auto& m : diags.messages())
    if (m.severity != DIAG_DEBUG) actual.diagnostics.push_back(diagnostic_text(m));

  Faults faults;
  const double frames = compare("frames of the master", expected.frames, actual.frames,
                                expected.end_ms, untimed, faults);
  const double callbacks = compare("callbacks", expected.callbacks, actual.callbacks,
                                   expected.end_ms, untimed, faults);
  std::printf("largest time difference: frames %.1f ms, callbacks %.1f ms\n", frames, callbacks);
  std::string report;
  for (const auto& f : faults.order) report += "  " + f + "\n";
  for (const auto& f : faults.times) report += "  " + f + "\n";
  EXPECT_TRUE(faults.order.empty() && faults.times.empty()) << report;
  EXPECT_EQ(actual.ends, expected.ends);
  if (diagnostics) {
    EXPECT_EQ(actual.diagnostics, expected.diagnostics);
  }
}

std::string config_summary(Replay& r) {
  return format("OnConfig ran %d time(s); IsReady(2)=%d", r.configs,
                r.master.IsReady(2) ? 1 : 0);
}

struct Scenario {
  const char* name;
  Setup setup;
  Script script;
  Windows untimed = {};
};

// The configuration step of node 2 held until `complete_ms` (meanwhile, in
// a and a2, the node boots up again).
void config_held_until(Replay& r, double complete_ms, double end_ms) {
  r.hold_config();
  r.start();
  r.at(complete_ms, [&] { r.release_config(); });
  r.at(end_ms, [&] { r.end(config_summary(r)); });
}

void write_producer_time(Replay& r, uint16_t ms) {
  r.log_result("SDO write 0x1017",
               r.master.AsyncWrite<uint16_t>(r.exec(), 2, 0x1017, 0, uint16_t(ms)));
}

// An SDO upload from node 3, which never answers, with the label of its case.
void read_node3(Replay& r, const std::string& label, std::chrono::milliseconds timeout,
                bool by_driver = false) {
  if (by_driver)
    r.log_result(label, r.driver(3).AsyncRead<uint32_t>(0x1000, 0, timeout));
  else
    r.log_result(label, r.master.AsyncRead<uint32_t>(r.exec(), 3, 0x1000, 0, timeout));
}

void end_with_ready(Replay& r, double ms) {
  r.at(ms, [&] { r.end(format("IsReady(2)=%d", r.master.IsReady(2) ? 1 : 0)); });
}

// What the other nodes did (a boot-up, a heartbeat, a node switched off)
// shows in their recorded frames; the scripts hold the master's side.
const Scenario kScenarios[] = {
    {"a", {}, [](Replay& r) { config_held_until(r, 204.1, 3004.8); }},
    {"a2", [] { Setup s; s.consumer1 = 0; return s; }(),
     [](Replay& r) { config_held_until(r, 209.1, 3011.2); }},
    {"a3", {},
     [](Replay& r) {
       r.hold_config();
       r.start();
       r.at(106.8, [&] {
         auto read = r.driver(2).AsyncRead<uint32_t>(0x2000, 0);
         read.submit(r.exec(), [&r, read]() mutable {
           const auto& result = read.get();
           uint32_t code = 0, value = 0;
           if (result.has_value())
             value = result.value();
           else
             code = abort_code(read);
           r.log(format("config SDO read 2000:00 -> ec=0x%08X value=0x%08X", code, value));
           r.release_config();
         });
       });
       r.at(1507.0, [&] { r.end(config_summary(r)); });
     }},
    {"b", {},
     [](Replay& r) {
       r.start();
       r.at(1014.1, [&] { write_producer_time(r, 0); });
       r.at(4034.0, [&] { write_producer_time(r, 0); });
       r.at(4839.2, [&] { write_producer_time(r, 100); });
     }},
    {"b2", {}, [](Replay& r) { r.start(); }},
    {"b3", [] { Setup s; s.consumer1 = 0x0003012C; s.drivers = {}; return s; }(),
     [](Replay& r) { r.start(); }},
    {"b4", {},
     [](Replay& r) {
       r.hold_config();
       auto hold = std::move(r.driver(2).on_config);
       r.driver(2).on_config = [&r, hold](std::function<void(std::error_code)> res) {
         r.log(format("master 0x1016:01 during the boot = 0x%08X",
                      r.master.Read<uint32_t>(0x1016, 1)));
         auto write = r.driver(2).AsyncWrite<uint16_t>(0x1017, 0, uint16_t(0));
         write.submit(r.exec(), [&r, write]() mutable {
           r.log(format("config SDO write 0x1017 := 0 -> ec=%u", abort_code(write)));
         });
         hold(std::move(res));
       };
       r.start();
       r.at(1005.7, [&] { r.release_config(); });
       r.at(2507.2, [&] {
         r.end(format("master 0x1016:01 after the boot = 0x%08X",
                      r.master.Read<uint32_t>(0x1016, 1)));
       });
     }},
    {"c", {},
     [](Replay& r) {
       r.hold_config();
       r.start();
       r.at(55.3, [&] { r.erase_driver(2); });
       end_with_ready(r, 4006.6);
     }},
    {"c2", {},
     [](Replay& r) {
       r.hold_config();
       r.start();
       r.at(60.3, [&] { r.erase_driver(2); });
       r.at(210.7, [&] { r.release_config(); });
       end_with_ready(r, 4010.7);
     }},
    {"c3", {},
     [](Replay& r) {
       r.hold_config();
       r.start();
       r.at(56.2, [&] { r.erase_driver(2); });
       r.at(1511.1, [&] { EXPECT_FALSE(r.master.Boot(2)) << "a boot is running"; });
       r.at(2012.0, [&] { r.master.Reset(); });
       end_with_ready(r, 3014.7);
     }},
    {"d", [] { Setup s; s.consumer1 = 0; s.drivers = {3}; return s; }(),
     [](Replay& r) {
       r.start();
       r.at(506.2, [&] { read_node3(r, "d0 timeout", 300ms); });
       r.at(1007.4, [&] { read_node3(r, "d1 boot-up", 2000ms); });
       r.at(1359.6, [&] { read_node3(r, "d2 CancelSdo", 2000ms); });
       r.at(1411.1, [&] { r.master.CancelSdo(3); });
       r.at(1712.5, [&] { read_node3(r, "d3 max timeout", std::chrono::milliseconds::max()); });
       r.at(3215.5, [&] { r.master.CancelSdo(3); });
       r.at(3518.2, [&] { read_node3(r, "d4 driver destroyed", 2000ms, true); });
       r.at(3569.8, [&] { r.erase_driver(3); });
       r.at(3872.0, [&] { read_node3(r, "d5 master Reset", 2000ms); });
       r.at(3923.6, [&] { r.master.Reset(); });
     }},
    {"e", [] { Setup s; s.assignment2 = 0x15; return s; }(),
     [](Replay& r) {
       r.start();
       r.at(1510.8, [&] { r.master.Reset(); });
       r.at(3513.7, [&] { EXPECT_TRUE(r.master.Boot(2)); });
     }},
    {"e2", {},
     [](Replay& r) {
       r.start();
       r.at(1505.7, [&] { r.master.Reset(); });
       r.at(3511.4, [&] { EXPECT_TRUE(r.master.Boot(2)); });
     },
     // The first boot is reported 19 ms after the heartbeat that ends it
     // (every other one within a millisecond).
     held_back({124.4, 124.5})},
    {"f", [] { Setup s; s.assignment2 = 0x01; return s; }(),
     [](Replay& r) {
       r.start();
       r.at(1508.3, [&] { r.end(format("OnConfig ran %d time(s)", r.configs)); });
     }},
    {"g", [] { Setup s; s.assignment3 = 0x05; s.drivers = {}; return s; }(),
     [](Replay& r) { r.start(); }},
    {"h", [] { Setup s; s.consumer1 = 0; return s; }(), [](Replay& r) { r.start(); }},
    {"i", [] { Setup s; s.drivers = {}; return s; }(),
     [](Replay& r) {
       r.start();
       r.at(504.2, [&] { r.master.Command(NmtCommand::ENTER_PREOP, 1); });
       lely::ev::Future<void> deconfig;
       r.at(655.4, [&] {
         r.master.ConfigHeartbeat(3, 70000ms);
         uint32_t entry = 0;
         for (uint8_t sub = 1; sub <= 4 && !entry; ++sub) {
           const auto value = r.master.Read<uint32_t>(0x1016, sub);
           if ((value >> 16 & 0xFF) == 3) entry = value;
         }
         r.log(format("ConfigHeartbeat(3, 70000 ms) -> 0x1016 entry 0x%08X (%u ms)", entry,
                      entry & 0xFFFF));
         r.log(format("IsReady(2) before AsyncDeconfig(2) without a driver: %d",
                      r.master.IsReady(2) ? 1 : 0));
         deconfig = r.master.AsyncDeconfig(2);
       });
       r.at(706.3, [&] {
         r.log(format("IsReady(2) after: %d (future ready: %d)", r.master.IsReady(2) ? 1 : 0,
                      deconfig.is_ready() ? 1 : 0));
         lely::ev::Loop loop;
         int ran = 0;
         loop.get_executor().post([&] { ++ran; });
         const std::size_t first = loop.run();
         loop.get_executor().post([&] { ++ran; });
         const std::size_t again = loop.run();
         loop.restart();
         const std::size_t restarted = loop.run();
         r.log(format("bare loop: run()=%zu, run() again without restart()=%zu, after restart() "
                      "run()=%zu, tasks ran=%d",
                      first, again, restarted, ran));
       });
     }},
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

class LelyReferenceReplay : public testing::TestWithParam<Scenario> {};

TEST_P(LelyReferenceReplay, MatchesTheRecording) {
  const Scenario& scenario = GetParam();
  expect_replay_matches(scenario.name, scenario.setup, scenario.script, scenario.untimed, false);
}

INSTANTIATE_TEST_SUITE_P(Recordings, LelyReferenceReplay, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });


// -- Program download ----------------------------------------------------------
//
// reference/download/*.txt: the master set up as the firmware client sets it
// up (the OTA master's dictionary, node 126, SDO time-out 300 ms) downloads a
// 3000-byte program into node 3, a scripted SDO server; reference/download/
// README.md says what that node did in each.

struct DownloadScenario {
  const char* name;
  /// The recorded events that the recording machine held back.
  Windows held_back = {};
};

const DownloadScenario kDownloads[] = {
    {"ok", held_back({291.6})},
    {"silent"},
    {"no1f56"},
    {"noblk", held_back({441.0})},
    // The first two sub-blocks of the image stalled.
    {"flasherr", held_back({85.2, 141.6})},
    {"nostart", held_back({6138.3, 6366.9, 6635.6, 7027.8, 7860.1})},
    {"1f57abort", held_back({2282.8})},
    {"same"},
    {"blksilent"},
    {"short1f57", held_back({111.2, 139.3})},
};

void PrintTo(const DownloadScenario& scenario, std::ostream* os) { *os << scenario.name; }

constexpr uint32_t kNewSoftwareId = 0x22222222;

/// The image of the recordings: 3000 bytes, CRC-16 0xC9AE.
std::vector<uint8_t> recorded_image() {
  std::vector<uint8_t> image(3000);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(0x5A + 7 * i + i / 256);
  return image;
}

Setup download_setup() {
  Setup s;
  s.drivers = {};
  s.eds = std::string(VELMARIN_SOURCE_DIR) + "/config/ota_master.eds";
  s.master_id = 126;
  s.sdo_timeout = 300ms;
  return s;
}

// The firmware client's steps after the reset: the target's entries, then
// the boot of the target.
void start_download(Replay& r) {
  r.master.Write<uint32_t>(0x1F26, 3, 15341);
  r.master.Write<uint32_t>(0x1F27, 3, 43200000);
  r.master.Write<uint32_t>(0x1F55, 3, kNewSoftwareId);
  const auto image = recorded_image();
  r.master.Write(0x1F58, 3, static_cast<const void*>(image.data()), image.size());
  r.master.Write<uint32_t>(0x1F81, 3, 0x65);
  EXPECT_TRUE(r.master.Boot(3));
}

class LelyDownloadReplay : public testing::TestWithParam<DownloadScenario> {};

TEST_P(LelyDownloadReplay, MatchesTheRecording) {
  const DownloadScenario& scenario = GetParam();
  const std::string name = std::string("download/") + scenario.name;
  // The recording machine took up to 13 ms to reset the master (the reset
  // reports the boot of 126 nodes) and boot the target: the master's frames
  // of that step went out when it returned, its reports came meanwhile.
  const Recording recording = parse_reference(name, download_setup().master_id);
  ASSERT_GE(recording.actions.size(), 2u);
  Windows untimed = scenario.held_back;
  untimed.push_back({recording.actions[0], recording.actions[1] + 1.0});
  expect_replay_matches(name, download_setup(),
                        [](Replay& r) { r.start([&r] { start_download(r); }); }, untimed, true);
}

INSTANTIATE_TEST_SUITE_P(Recordings, LelyDownloadReplay, testing::ValuesIn(kDownloads),
                         [](const testing::TestParamInfo<DownloadScenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
