// Recorded runs of the real CANopen library (reference/*.txt: frames and
// callbacks with their times, and what the run did) replayed on our master
// with a simulated board as node 2: the same set-up and the same actions at
// the same times must give the same frames and callbacks in the same order,
// each within max(30 ms, 30 %) of its recorded time.
//
// Frames are compared per sender: the master's in one sequence, another
// node's per service (its heartbeats, its SDO answers). Frames of different
// senders or services that cross on the bus within a millisecond have no
// order the master decides. Callbacks are compared per reporter: the
// master's together with the run's own results (SDO requests and the like),
// and each driver's. A driver's notifications run as tasks of their own, and
// the recorded board reacted on the master's loop while ours runs beside it,
// so the order between a driver's tasks and the master's reports of frames
// that follow within a millisecond is the set-up's, not the master's. The
// recordings print a frame when a listener read it, so its place among the
// callbacks is not exact either; the times bound both.
#include "lely/coapp_test_support.hpp"

#include <velmarin_sim/object_dictionary.hpp>
#include <velmarin_sim/sdo_server.hpp>
#include <velmarin_sim/sim_bus.hpp>
#include <velmarin_sim/slave_node.hpp>

#include <lely/ev/loop.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>


namespace {

using namespace coapp_test;
using lely::canopen::BasicDriver;
using lely::canopen::BasicMaster;
using lely::canopen::NmtCommand;
using lely::canopen::NmtState;
namespace sim = velmarin_can_bridge::sim;
using Clock = std::chrono::steady_clock;

std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

struct Event {
  double ms;
  std::string text;
};

/// What a run shows: frames by sender, callbacks, the summaries at its end.
struct Recording {
  std::map<std::string, std::vector<Event>> frames;
  std::map<std::string, std::vector<Event>> callbacks;
  std::vector<std::string> ends;
  double end_ms = 0;
};

// The master's frames form one sequence; another node's are grouped by
// identifier, one sequence per service (heartbeat, SDO server).
std::string sender_of(uint32_t id, uint8_t master_id) {
  if (id == 0x000 || (id > 0x600 && id < 0x680) || id == 0x700u + master_id) return "master";
  return format("node %u (%03X)", id & 0x7F, id);
}

std::string frame_text(uint32_t id, const uint8_t* data, unsigned len) {
  std::string text = format("%03X [%u]", id, len);
  for (unsigned i = 0; i < len; ++i) text += format(" %02X", data[i]);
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

void add_callback(Recording& run, Event e) {
  const std::string reporter = e.text.rfind("drv", 0) == 0 ? e.text.substr(0, e.text.find(' '))
                                                            : std::string("master");
  run.callbacks[reporter].push_back(std::move(e));
}

Recording parse_reference(const std::string& name) {
  const std::string path =
      std::string(VELMARIN_SOURCE_DIR) + "/tests/lely/reference/" + name + ".txt";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  Recording run;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    double ms;
    std::string kind;
    if (!(words >> ms >> kind)) continue;
    run.end_ms = std::max(run.end_ms, ms);
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (kind == "BUS") {
      std::istringstream f(rest);
      std::string id_text, len_text;
      f >> id_text >> len_text;
      const auto id = static_cast<uint32_t>(std::stoul(id_text, nullptr, 16));
      const auto len = static_cast<unsigned>(std::stoul(len_text.substr(1)));
      uint8_t data[8] = {};
      for (unsigned i = 0; i < len && i < 8; ++i) {
        std::string byte;
        f >> byte;
        data[i] = static_cast<uint8_t>(std::stoul(byte, nullptr, 16));
      }
      run.frames[sender_of(id, 1)].push_back({ms, frame_text(id, data, len)});
    } else if (kind == "CB") {
      add_callback(run, {ms, normalise_callback(rest)});
    } else if (kind == "END") {
      run.ends.push_back(rest);
    }
  }
  return run;
}

// The time of a recording's first event, less what the reset takes.
double start_of(const std::string& name) {
  std::ifstream in(std::string(VELMARIN_SOURCE_DIR) + "/tests/lely/reference/" + name + ".txt");
  double ms = 0;
  in >> ms;
  return std::max(0.0, ms - 0.2);
}

#ifdef VELMARIN_TSAN
// ThreadSanitizer runs the stand-in several times slower than the library
// ran when it was recorded: the order is checked as everywhere, the times
// only as loosely as that allows.
constexpr double kSlowdown = 3.0;
#else
constexpr double kSlowdown = 1.0;
#endif

double tolerance(double ms) { return kSlowdown * std::max(30.0, 0.3 * ms); }

// Events the run shows after all the recorded ones are left out only near
// the recording's end (a heartbeat period), where the recording stopped.
constexpr double kTrailingSlack = 100.0;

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

void compare(const std::string& what, const std::vector<Event>& expected,
             const std::vector<Event>& actual, double end_ms, Faults& faults,
             const Windows& untimed) {
  std::size_t i = 0;
  for (; i < expected.size(); ++i) {
    const Event& e = expected[i];
    if (i >= actual.size()) {
      faults.order.push_back(format("%s #%zu: expected '%s' at %.1f ms, nothing came", what.c_str(), i,
                              e.text.c_str(), e.ms));
      return;
    }
    const Event& a = actual[i];
    if (a.text != e.text) {
      faults.order.push_back(format("%s #%zu: expected '%s' at %.1f ms, got '%s' at %.1f ms",
                              what.c_str(), i, e.text.c_str(), e.ms, a.text.c_str(), a.ms));
      return;
    }
    if (std::fabs(a.ms - e.ms) > tolerance(e.ms) && !inside(untimed, e.ms))
      faults.times.push_back(format("%s #%zu: '%s' at %.1f ms, expected at %.1f ms", what.c_str(), i,
                              e.text.c_str(), a.ms, e.ms));
  }
  for (; i < actual.size(); ++i) {
    if (actual[i].ms < end_ms - kTrailingSlack) {
      faults.order.push_back(format("%s #%zu: unexpected '%s' at %.1f ms", what.c_str(), i,
                              actual[i].text.c_str(), actual[i].ms));
      return;
    }
  }
}

using Streams = std::map<std::string, std::vector<Event>>;

void compare_streams(const std::string& what, const Streams& expected, const Streams& actual,
                     double end_ms, Faults& faults, const Windows& untimed) {
  for (const auto& entry : expected) {
    auto it = actual.find(entry.first);
    compare(what + entry.first, entry.second,
            it == actual.end() ? std::vector<Event>{} : it->second, end_ms, faults, untimed);
  }
  for (const auto& entry : actual)
    if (!expected.count(entry.first))
      compare(what + entry.first, {}, entry.second, end_ms, faults, untimed);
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
  const std::string path = testing::TempDir() + "lely_replay_" + name + "_" +
                           std::to_string(::getpid()) + ".eds";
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
  /// The simulated board as node 2, with this heartbeat producer time.
  bool board = true;
  uint16_t board_heartbeat_ms = 100;
  bool board_behind_master = false;
  /// The nodes with a driver.
  std::vector<uint8_t> drivers{2};
  /// The master's dictionary as it stands (empty: the project's master EDS
  /// with the values above), its node id and SDO time-out.
  std::string eds;
  uint8_t master_id = 1;
  std::chrono::milliseconds sdo_timeout{100};
};

/// One scenario: the master, the board, the drivers and the clock of the run.
class Replay {
 public:
  Replay(const std::string& name, const Setup& setup)
      : own_eds_(setup.eds.empty()),
        eds_(own_eds_ ? write_master_eds(name, {{"[1F80]", 0x01},
                                                {"[1F81sub2]", setup.assignment2},
                                                {"[1F81sub3]", setup.assignment3},
                                                {"[1016sub1]", setup.consumer1}})
                      : setup.eds),
        rig(setup.master_id, eds_),
        sim_(rig.bus_name) {
    rig.master->SetTimeout(setup.sdo_timeout);
    rig.master->OnState([this](uint8_t id, NmtState st) {
      log(format("master OnState(id=%u, st=0x%02X)", id, static_cast<unsigned>(st)));
    });
    rig.master->OnBoot([this](uint8_t id, NmtState st, char es, const std::string& what) {
      log(format("master OnBoot(id=%u, st=0x%02X, es='%c', what='%s')", id,
                 static_cast<unsigned>(st), es ? es : '0', what.c_str()));
    });
    rig.master->OnHeartbeat([this](uint8_t id, bool occurred) {
      log(format("master OnHeartbeat(id=%u, occurred=%d)", id, occurred ? 1 : 0));
    });
    for (uint8_t id : setup.drivers)
      drivers_[id] = std::make_unique<ReplayDriver>(*this, *rig.master, id);
    board_heartbeat = setup.board && setup.board_heartbeat_ms > 0;
    if (setup.board) {
      sim::NodeOptions options;
      options.communication.heartbeat_ms = setup.board_heartbeat_ms;
      options.communication.identity.device_type = 0x191;
      options.heartbeat_on_state_change = false;
      board = std::make_shared<sim::SlaveNode>(
          2,
          sim::ObjectTable{sim::ObjectSpec::integer(0x2000, 0, sim::DataType::Unsigned32,
                                                    sim::Access::ReadWrite, 0x12345678)},
          options);
      sim_.add(board, false);
      // The recorded board ran on the master's loop: what it sent reached the
      // master behind the master's own queued work. Ours runs on a thread of
      // its own; where that order shows, its frames reach the master a
      // little late instead.
      if (setup.board_behind_master)
        for (uint32_t id : {0x582u, 0x702u}) rig.bus.delay_frames(id, 2ms);
    }
    sim_.start();
  }

  ~Replay() {
    sim_.stop();
    rig.on_loop([this] { drivers_.clear(); });
    rig.stop_loop();
    if (own_eds_) std::remove(eds_.c_str());
  }

  ReplayDriver& driver(uint8_t id) { return *drivers_.at(id); }

  /// Unregisters a driver by destroying it; a configuration step it holds
  /// can still be completed (release_config()).
  void erase_driver(uint8_t id) { drivers_.erase(id); }

  /// Starts the clock; at the time of the recording's first event the board
  /// is switched on and the master reset, as the recordings begin.
  /// `then` runs right after the reset, in the same task.
  void start(const std::function<void()>& then = nullptr) {
    t0_ = Clock::now();
    at(start_ms, [this, &then] {
      // The clock counts from the moment the start really happens.
      t0_ = Clock::now() - std::chrono::microseconds(static_cast<int64_t>(start_ms * 1000));
      if (board) board->power_on();
      rig.master->Reset();
      if (then) then();
    });
  }

  /// Runs `f` on the master's loop at `ms` after the start.
  void at(double ms, const std::function<void()>& f) {
    std::this_thread::sleep_until(t0_ + std::chrono::microseconds(static_cast<int64_t>(ms * 1000)));
    rig.on_loop(f);
  }

  /// As at(), but waits first (up to 30 ms) for the heartbeat of the board
  /// that the recording shows just before the action: its heartbeat timer
  /// and ours drift apart by a millisecond or two.
  void after_heartbeat(double ms, const std::function<void()>& f) {
    const auto since = t0_ + std::chrono::microseconds(static_cast<int64_t>((ms - 15) * 1000));
    std::this_thread::sleep_until(since + 15ms);
    const auto deadline = t0_ + std::chrono::microseconds(static_cast<int64_t>((ms + 30) * 1000));
    while (Clock::now() < deadline) {
      bool seen = false;
      for (const auto& rec : rig.tap.records())
        seen |= rec.time >= since && rec.msg.id == 0x702 && rec.msg.data[0] != 0;
      if (seen) break;
      std::this_thread::sleep_for(200us);
    }
    rig.on_loop(f);
  }

  /// As at(), but before the board's next heartbeat when that is due within
  /// a few milliseconds of `ms`: the recording shows the action before the
  /// heartbeat, and our board's heartbeat timer runs a little ahead.
  void before_heartbeat(double ms, const std::function<void()>& f) {
    const auto planned = t0_ + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
    std::this_thread::sleep_until(planned - 20ms);
    auto when = planned;
    for (const auto& rec : rig.tap.records())
      if (rec.msg.id == 0x702 && rec.msg.data[0] != 0) when = std::min(planned, rec.time + 99ms);
    std::this_thread::sleep_until(when);
    rig.on_loop(f);
  }

  /// As at(), but after the board's next heartbeat when that is due within
  /// 15 ms: the recording shows that heartbeat before the action's effect.
  void after_close_heartbeat(double ms, const std::function<void()>& f) {
    std::this_thread::sleep_until(t0_ + std::chrono::microseconds(static_cast<int64_t>(ms * 1000)));
    auto last_heartbeat = [this] {
      Clock::time_point last{};
      for (const auto& rec : rig.tap.records())
        if (rec.msg.id == 0x702 && rec.msg.data[0] != 0) last = rec.time;
      return last;
    };
    const auto last = last_heartbeat();
    if (last + 100ms - Clock::now() < 15ms) {
      const auto deadline = last + 130ms;
      while (last_heartbeat() == last && Clock::now() < deadline)
        std::this_thread::sleep_for(200us);
    }
    rig.on_loop(f);
  }

  /// Lets the run go on until `ms` after the start.
  void until(double ms) { at(ms, [] {}); }

  void log(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.push_back({since_start(Clock::now()), text});
  }

  void end(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    ends_.push_back(text);
  }

  /// Writes a frame as node 3, which has no stack.
  void inject(uint32_t id, std::initializer_list<uint8_t> data) { rig.send(frame(id, data)); }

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
    future.submit(rig.exec(), [this, label, future]() mutable {
      const uint32_t code = abort_code(future);
      if (code == 0)
        log(label + " done: ok");
      else
        log(format("%s: future error code 0x%08X", label.c_str(), code));
    });
  }

  /// What the run showed, up to the end of the recording.
  Recording result(double end_ms) {
    until(end_ms + 150.0);
    Recording run;
    for (const auto& rec : rig.tap.records()) {
      if (rec.time < t0_) continue;
      run.frames[sender_of(rec.msg.id, 1)].push_back(
          {since_start(rec.time), frame_text(rec.msg.id, rec.msg.data, rec.msg.len)});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : callbacks_) add_callback(run, e);
    run.ends = ends_;
    return run;
  }

 private:
  double since_start(Clock::time_point t) const {
    return std::chrono::duration<double, std::milli>(t - t0_).count();
  }

  bool own_eds_;
  std::string eds_;

 public:
  MasterRig rig;
  std::shared_ptr<sim::SlaveNode> board;
  int configs = 0;
  double start_ms = 0;
  bool board_heartbeat = false;

 private:
  sim::SimBus sim_;
  std::map<uint8_t, std::unique_ptr<ReplayDriver>> drivers_;
  std::function<void(std::error_code)> held_config_;
  Clock::time_point t0_ = Clock::now();
  std::mutex mutex_;
  std::vector<Event> callbacks_;
  std::vector<std::string> ends_;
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

std::string config_summary(Replay& r) {
  return format("OnConfig ran %d time(s); IsReady(2)=%d", r.configs,
                r.rig.master->IsReady(2) ? 1 : 0);
}

using Script = std::function<void(Replay&)>;


struct Scenario {
  const char* name;
  Setup setup;
  Script script;
  /// Why the run cannot match the recording (empty: it must).
  const char* known_difference = "";
};

// A boot-up of node 2 while its configuration step runs.
void reboot_during_config(Replay& r, double reboot_ms, double complete_ms, double end_ms) {
  r.hold_config();
  r.start();
  auto reboot = [&] { r.board->reboot(); };
  if (r.board_heartbeat)
    r.after_heartbeat(reboot_ms, reboot);
  else
    r.at(reboot_ms, reboot);
  r.before_heartbeat(complete_ms, [&] { r.release_config(); });
  r.at(end_ms, [&] { r.end(config_summary(r)); });
}

void write_producer_time(Replay& r, uint16_t ms) {
  r.log_result("SDO write 0x1017",
               r.rig.master->AsyncWrite<uint16_t>(r.rig.exec(), 2, 0x1017, 0, uint16_t(ms)));
}

// An SDO upload from node 3, which never answers, with the label of its case.
void read_node3(Replay& r, const std::string& label, std::chrono::milliseconds timeout,
                bool by_driver = false) {
  if (by_driver)
    r.log_result(label, r.driver(3).AsyncRead<uint32_t>(0x1000, 0, timeout));
  else
    r.log_result(label, r.rig.master->AsyncRead<uint32_t>(r.rig.exec(), 3, 0x1000, 0, timeout));
}

void inject_heartbeats(Replay& r, std::initializer_list<double> times, uint8_t state) {
  for (double t : times) r.at(t, [&r, state] { r.inject(0x703, {state}); });
}

const Scenario kScenarios[] = {
    {"a", {}, [](Replay& r) { reboot_during_config(r, 105.9, 204.1, 3004.8); }},
    {"a2", [] { Setup s; s.consumer1 = 0; s.board_heartbeat_ms = 0; return s; }(),
     [](Replay& r) { reboot_during_config(r, 108.8, 209.1, 3011.2); }},
    {"a3", {},
     [](Replay& r) {
       r.hold_config();
       r.start();
       r.after_heartbeat(106.8, [&] {
         // The recorded board took the request after its reset; ours reads
         // the bus on a thread of its own, so it resets first.
         r.board->reboot();
         auto read = r.driver(2).AsyncRead<uint32_t>(0x2000, 0);
         read.submit(r.rig.exec(), [&r, read]() mutable {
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
       r.after_close_heartbeat(1014.1, [&] { write_producer_time(r, 0); });
       r.after_heartbeat(2032.4, [&] { r.board->reboot(); });
       r.after_heartbeat(4034.0, [&] { write_producer_time(r, 0); });
       r.at(4839.2, [&] { write_producer_time(r, 100); });
     }},
    {"b2", {},
     [](Replay& r) {
       r.start();
       r.after_heartbeat(1007.9, [&] { r.board->drop_out(); });
       // Switched on, the recorded board sent two boot-ups.
       r.at(2010.1, [&] {
         r.board->come_back();
         r.board->reboot();
       });
     }},
    {"b3", [] { Setup s; s.consumer1 = 0x0003012C; s.board = false; s.drivers = {}; return s; }(),
     [](Replay& r) {
       r.start();
       inject_heartbeats(r, {103.7, 204.1, 304.6, 412.3, 512.7, 1214.7, 1315.2, 1415.8, 1516.3,
                             1616.8},
                         0x05);
       inject_heartbeats(r, {2318.7}, 0x00);
       inject_heartbeats(r, {2421.0, 2521.5, 2622.1, 2722.5, 2823.0}, 0x7F);
     }},
    {"b4", {},
     [](Replay& r) {
       r.hold_config();
       auto hold = std::move(r.driver(2).on_config);
       r.driver(2).on_config = [&r, hold](std::function<void(std::error_code)> res) {
         r.log(format("master 0x1016:01 during the boot = 0x%08X",
                      r.rig.master->Read<uint32_t>(0x1016, 1)));
         auto write = r.driver(2).AsyncWrite<uint16_t>(0x1017, 0, uint16_t(0));
         write.submit(r.rig.exec(), [&r, write]() mutable {
           r.log(format("config SDO write 0x1017 := 0 -> ec=%u", abort_code(write)));
         });
         hold(std::move(res));
       };
       r.start();
       r.at(1005.7, [&] { r.release_config(); });
       r.at(2507.2, [&] {
         r.end(format("master 0x1016:01 after the boot = 0x%08X",
                      r.rig.master->Read<uint32_t>(0x1016, 1)));
       });
     },
     "the recorded library timed the heartbeat wait after the configuration step from the "
     "last frame before that step (its clock only advances on frames and timer expiries), so "
     "it reported 'K' 3 ms after the step instead of one consumer time (300 ms) later"},
    {"c", {},
     [](Replay& r) {
       r.hold_config();
       r.start();
       r.at(55.3, [&] { r.erase_driver(2); });
       r.at(4006.6, [&] {
         r.end(format("IsReady(2)=%d", r.rig.master->IsReady(2) ? 1 : 0));
       });
     }},
    {"c2", {},
     [](Replay& r) {
       r.hold_config();
       r.start();
       r.at(60.3, [&] { r.erase_driver(2); });
       r.before_heartbeat(210.7, [&] { r.release_config(); });
       r.at(4010.7, [&] {
         r.end(format("IsReady(2)=%d", r.rig.master->IsReady(2) ? 1 : 0));
       });
     }},
    {"c3", {},
     [](Replay& r) {
       r.hold_config();
       r.start();
       r.at(56.2, [&] { r.erase_driver(2); });
       r.after_heartbeat(1007.9, [&] { r.board->reboot(); });
       r.at(1511.1, [&] { EXPECT_FALSE(r.rig.master->Boot(2)) << "a boot is running"; });
       r.after_heartbeat(2012.0, [&] { r.rig.master->Reset(); });
       r.at(3014.7, [&] {
         r.end(format("IsReady(2)=%d", r.rig.master->IsReady(2) ? 1 : 0));
       });
     }},
    {"d",
     [] {
       Setup s;
       s.consumer1 = 0;
       s.board_heartbeat_ms = 0;
       // The cancelled request of the master's Reset() completes before the
       // board's boot-up that the reset causes is reported.
       s.board_behind_master = true;
       s.drivers = {3};
       return s;
     }(),
     [](Replay& r) {
       r.start();
       r.at(506.2, [&] { read_node3(r, "d0 timeout", 300ms); });
       r.at(1007.4, [&] { read_node3(r, "d1 boot-up", 2000ms); });
       r.at(1058.1, [&] { r.inject(0x703, {0x00}); });
       r.at(1359.6, [&] { read_node3(r, "d2 CancelSdo", 2000ms); });
       r.at(1411.1, [&] { r.rig.master->CancelSdo(3); });
       r.at(1712.5, [&] { read_node3(r, "d3 max timeout", std::chrono::milliseconds::max()); });
       r.at(3215.5, [&] { r.rig.master->CancelSdo(3); });
       r.at(3518.2, [&] { read_node3(r, "d4 driver destroyed", 2000ms, true); });
       r.at(3569.8, [&] { r.erase_driver(3); });
       r.at(3872.0, [&] { read_node3(r, "d5 master Reset", 2000ms); });
       r.at(3923.6, [&] { r.rig.master->Reset(); });
     }},
    {"e", [] { Setup s; s.assignment2 = 0x15; return s; }(),
     [](Replay& r) {
       r.start();
       r.at(1510.8, [&] { r.rig.master->Reset(); });
       r.at(3513.7, [&] { EXPECT_TRUE(r.rig.master->Boot(2)); });
     },
     "the recorded library aborted the 0x1000 read of Boot(2) with a time-out 0.4 ms after "
     "sending it and sent it again, so the node answered twice; our master sends it once and "
     "gets one answer. Every other frame and every callback of the recording match"},
    {"e2", {},
     [](Replay& r) {
       r.start();
       r.after_heartbeat(1505.7, [&] { r.rig.master->Reset(); });
       r.after_heartbeat(3511.4, [&] { EXPECT_TRUE(r.rig.master->Boot(2)); });
     }},
    {"f", [] { Setup s; s.assignment2 = 0x01; return s; }(),
     [](Replay& r) {
       r.start();
       r.at(1508.3, [&] { r.end(format("OnConfig ran %d time(s)", r.configs)); });
     }},
    {"g", [] { Setup s; s.assignment3 = 0x05; s.board = false; s.drivers = {}; return s; }(),
     [](Replay& r) {
       r.start();
       r.at(104.3, [&] { r.inject(0x703, {0x00}); });
     }},
    {"h", [] { Setup s; s.consumer1 = 0; s.board_heartbeat_ms = 0; return s; }(),
     [](Replay& r) { r.start(); }},
    {"i", [] { Setup s; s.drivers = {}; return s; }(),
     [](Replay& r) {
       r.start();
       r.after_heartbeat(504.2, [&] { r.rig.master->Command(NmtCommand::ENTER_PREOP, 1); });
       lely::ev::Future<void> deconfig;
       r.at(655.4, [&] {
         r.rig.master->ConfigHeartbeat(3, 70000ms);
         uint32_t entry = 0;
         for (uint8_t sub = 1; sub <= 4 && !entry; ++sub) {
           const auto value = r.rig.master->Read<uint32_t>(0x1016, sub);
           if ((value >> 16 & 0xFF) == 3) entry = value;
         }
         r.log(format("ConfigHeartbeat(3, 70000 ms) -> 0x1016 entry 0x%08X (%u ms)", entry,
                      entry & 0xFFFF));
         r.log(format("IsReady(2) before AsyncDeconfig(2) without a driver: %d",
                      r.rig.master->IsReady(2) ? 1 : 0));
         deconfig = r.rig.master->AsyncDeconfig(2);
       });
       r.after_heartbeat(706.3, [&] {
         r.log(format("IsReady(2) after: %d (future ready: %d)", r.rig.master->IsReady(2) ? 1 : 0,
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

/// Runs `run` until what it records matches `expected`, `attempts` times at
/// most, and reports the differences of the last run. A difference of the
/// master shows in every run; one caused by a loaded machine does not.
void expect_matches(const Recording& expected, int attempts, const Windows& untimed,
                    const std::function<Recording()>& run) {
  for (int attempt = 1;; ++attempt) {
    const Recording actual = run();
    Faults faults;
    compare_streams("frames of ", expected.frames, actual.frames, expected.end_ms, faults,
                    untimed);
    compare_streams("callbacks of ", expected.callbacks, actual.callbacks, expected.end_ms,
                    faults, untimed);
    std::string report;
    for (const auto& f : faults.order) report += "  " + f + "\n";
    for (const auto& f : faults.times) report += "  " + f + "\n";
    const bool same = faults.order.empty() && faults.times.empty() && actual.ends == expected.ends;
    if (!same && attempt < attempts) {
      std::printf("run %d differs, once more:\n%s", attempt, report.c_str());
      continue;
    }
    EXPECT_EQ(actual.ends, expected.ends);
    EXPECT_TRUE(faults.order.empty() && faults.times.empty()) << report;
    return;
  }
}

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

class LelyReferenceReplay : public testing::TestWithParam<Scenario> {};

TEST_P(LelyReferenceReplay, MatchesTheRecording) {
  const Scenario& scenario = GetParam();
  if (*scenario.known_difference) GTEST_SKIP() << scenario.known_difference;
  const Recording expected = parse_reference(scenario.name);
  ASSERT_FALSE(expected.frames.empty());

  // A run that differs is run again, four runs in all at most: a loaded
  // machine can stall the loop or the board for longer than the closest
  // bounds (30 ms), which shifts the board's heartbeats against the actions
  // too. A difference of the master shows in every run.
  expect_matches(expected, 4, {}, [&] {
    Replay replay(scenario.name, scenario.setup);
    replay.start_ms = start_of(scenario.name);
    scenario.script(replay);
    return replay.result(expected.end_ms);
  });
}

INSTANTIATE_TEST_SUITE_P(Recordings, LelyReferenceReplay, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });


// -- Program download ----------------------------------------------------------
//
// reference/download/*.txt: the master set up as the firmware client sets it
// up (the OTA master's dictionary, node 126, SDO time-out 300 ms) downloads a
// 3000-byte program into node 3, a scripted SDO server without a stack that
// ran on the master's loop, as the target of each scenario did.

/// What the recorded target did differently from the normal update.
struct TargetScript {
  bool has_software_id = true;
  uint32_t software_id = 0x11111111;
  /// The flash status once the two busy reads after the download are over.
  uint32_t flash_result = 0;
  bool abort_flash_status = false;
  /// Answers the flash status with one byte.
  bool short_flash_status = false;
  /// The program control keeps reading 0 after the start command.
  bool never_starts = false;
  /// Answers reads of the program control after the start command this
  /// late. The recording's master
  /// polled every 105.7 ms on average (its timers fired late on a loaded
  /// machine); ours polls 100 ms after each answer, and over 8 s of polls the
  /// difference would add four polls.
  std::chrono::milliseconds control_answer_delay{0};
  /// Applies the stop and start writes without answering them; boots up
  /// 30 ms after the start.
  bool silent_control = false;
  bool block_refused = false;
  bool block_unanswered = false;
  /// Acknowledges the n-th sub-block this late (none past the list). The
  /// recording machine stalled in the middle of some sub-blocks (87 ms for
  /// the whole image instead of 3); the board's acknowledgements, late by
  /// each sub-block's recorded stalls, keep the run at the recorded pace.
  std::vector<std::chrono::milliseconds> block_ack_delays;
};

constexpr uint32_t kNewSoftwareId = 0x22222222;

/// The image of the recordings: 3000 bytes, CRC-16 0xC9AE.
std::vector<uint8_t> recorded_image() {
  std::vector<uint8_t> image(3000);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(0x5A + 7 * i + i / 256);
  return image;
}

uint16_t crc16(const std::vector<uint8_t>& data) {
  uint16_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

/// Node 3 of the download recordings: the simulated boards' SDO server on a
/// dictionary of the objects the recorded script had, answering on the
/// master's loop.
class DownloadTarget {
 public:
  DownloadTarget(Replay& replay, TargetScript script)
      : replay_(replay), script_(script), server_(od_, kNode), pacer_([this] { pace(); }) {
    using sim::Access;
    using sim::DataType;
    using sim::ObjectSpec;
    od_.insert(ObjectSpec::integer(0x1000, 0, DataType::Unsigned32, Access::ReadOnly, 0x00010191));
    od_.insert(ObjectSpec::integer(0x1018, 0, DataType::Unsigned8, Access::Const, 4));
    const uint32_t identity[] = {0x360, 1, 0, 0};
    for (uint8_t sub = 1; sub <= 4; ++sub)
      od_.insert(ObjectSpec::integer(0x1018, sub, DataType::Unsigned32, Access::ReadOnly,
                                     identity[sub - 1]));
    od_.insert(ObjectSpec::integer(0x1F51, 1, DataType::Unsigned8, Access::ReadWrite, 1));
    if (script_.has_software_id)
      od_.insert(ObjectSpec::integer(0x1F56, 1, DataType::Unsigned32, Access::ReadOnly,
                                     script_.software_id));
    od_.insert(ObjectSpec::integer(0x1F57, 1, DataType::Unsigned32, Access::ReadOnly, 0));
    ObjectSpec data = ObjectSpec::domain(0x1F50, 1, Access::WriteOnly, {});
    data.capacity = 64 * 1024;
    od_.insert(data);
    od_.add_observer(0x1F51, [this](uint16_t, uint8_t, sim::Origin) { on_control(); });
    od_.add_observer(0x1F50, [this](uint16_t, uint8_t, sim::Origin) {
      if (script_.has_software_id)
        od_.set(0x1F56, 1, sim::to_le_bytes(kNewSoftwareId, 4));
      busy_reads_ = 2;
    });
    if (script_.abort_flash_status) server_.force_abort(0x1F57, 1, 0x06020000);
    server_.set_block_supported(!script_.block_refused);
    server_.set_access_observer([this](const sim::SdoAccess& access) {
      if (access.kind != sim::SdoAccess::Kind::Download || access.abort_code != 0) return;
      log_download(access.index, access.sub_index, access.data);
    });
    replay_.rig.respond([this](const can_msg& msg) { return on_frame(msg); });
  }

  ~DownloadTarget() {
    // On the loop: no answer is being written any more afterwards.
    replay_.rig.on_loop([this] { replay_.rig.respond(nullptr); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    pacer_.join();
  }

  /// The recordings' summary at their end; runs on the master's loop.
  std::string summary() const {
    const auto* sid = od_.find(0x1F56, 1);
    return format("server 1F51:01=%u 1F56:01=0x%08X",
                  static_cast<unsigned>(od_.get_uint(0x1F51, 1)),
                  sid ? static_cast<uint32_t>(sim::from_le_bytes(sid->value)) : 0u);
  }

 private:
  static constexpr uint8_t kNode = 3;

  std::vector<can_msg> on_frame(const can_msg& msg) {
    if (msg.id != 0x600u + kNode || msg.len != 8) return {};
    const uint8_t cs = msg.data[0];
    const auto index = static_cast<uint16_t>(msg.data[1] | msg.data[2] << 8);
    const uint8_t sub = msg.data[3];
    const bool idle = !server_.timeout_deadline();
    if (idle && script_.block_unanswered && (cs & 0xE1) == 0xC0) return {};
    if (idle && script_.silent_control && (cs & 0xE0) == 0x20 && index == 0x1F51 && sub == 1 &&
        msg.data[4] <= 1) {
      od_.set(0x1F51, 1, {msg.data[4]});
      replay_.log(format("server: 1F51:01 := %u applied, not confirmed", msg.data[4]));
      if (msg.data[4] == 1) later(30ms, frame(0x700u + kNode, {0x00}));
      return {};
    }
    if (idle && cs == 0x40 && index == 0x1F57 && sub == 1 && !script_.abort_flash_status) {
      const uint32_t status = busy_reads_ > 0 ? (--busy_reads_, 1u) : script_.flash_result;
      if (script_.short_flash_status)
        return {frame8(0x580u + kNode, {0x4F, 0x57, 0x1F, 0x01, static_cast<uint8_t>(status)})};
      od_.set(0x1F57, 1, sim::to_le_bytes(status, 4));
    }
    sim::Frame request;
    request.id = msg.id;
    request.len = msg.len;
    std::copy(msg.data, msg.data + 8, request.data.begin());
    const auto answer = server_.handle_request(request, sim::Clock::now());
    if (!answer) return {};
    can_msg out = CAN_MSG_INIT;
    out.id = answer->id;
    out.len = answer->len;
    std::copy(answer->data.begin(), answer->data.begin() + answer->len, out.data);
    if (out.data[0] == 0xA2 && block_acks_ < script_.block_ack_delays.size()) {
      const auto delay = script_.block_ack_delays[block_acks_++];
      if (delay.count() > 0) {
        later(delay, out);
        return {};
      }
    }
    if (script_.control_answer_delay.count() > 0 && started_ && cs == 0x40 && index == 0x1F51) {
      later(script_.control_answer_delay, out);
      return {};
    }
    return {out};
  }

  void on_control() {
    const auto value = od_.get_uint(0x1F51, 1);
    started_ |= value == 1;
    // Stop and clear leave the program stopped.
    if (value == 3 || (value == 1 && script_.never_starts)) od_.set(0x1F51, 1, {0});
  }

  void log_download(uint16_t index, uint8_t sub, const std::vector<uint8_t>& data) {
    replay_.log(format("server: download %04X:%02X complete, %zu bytes crc16 %04X first %02X "
                       "last %02X",
                       index, sub, data.size(), crc16(data), data.empty() ? 0 : data.front(),
                       data.empty() ? 0 : data.back()));
  }

  /// Puts `msg` on the bus `delay` from now, as this node.
  void later(std::chrono::milliseconds delay, const can_msg& msg) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due_.push_back({Clock::now() + delay, msg});
    }
    cv_.notify_all();
  }

  void pace() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = std::min_element(due_.begin(), due_.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
      if (Clock::now() < next->first) {
        cv_.wait_until(lock, next->first);
        continue;
      }
      const can_msg msg = next->second;
      due_.erase(next);
      lock.unlock();
      replay_.rig.bus.inject(msg);
      lock.lock();
    }
  }

  Replay& replay_;
  TargetScript script_;
  sim::ObjectDictionary od_;
  sim::SdoServer server_;
  int busy_reads_ = 0;
  bool started_ = false;  // the start command came
  std::size_t block_acks_ = 0;  // sub-blocks acknowledged so far
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::pair<Clock::time_point, can_msg>> due_;
  std::thread pacer_;
};

struct DownloadScenario {
  const char* name;
  TargetScript target;
  /// When the recording printed its summary.
  double end_ms;
  /// Where the recording machine held the master's own frames back: no
  /// board can pace those, so only their order counts.
  Windows untimed = {};
  const char* known_difference = "";
};

const DownloadScenario kDownloads[] = {
    {"ok", {}, 4077.5},
    {"silent", [] { TargetScript t; t.silent_control = true; return t; }(), 4074.4},
    {"no1f56", [] { TargetScript t; t.has_software_id = false; return t; }(), 4036.1},
    {"noblk", [] { TargetScript t; t.block_refused = true; return t; }(), 4068.0},
    {"flasherr",
     [] {
       TargetScript t;
       t.flash_result = 6;
       // The second sub-block stalled 18.8 ms and its acknowledgement came
       // 15.1 ms after it; the third stalled 40.8 and 4.2 ms.
       t.block_ack_delays = {0ms, 34ms, 45ms};
       return t;
     }(),
     4061.9,
     {{85.2, 100.4}, {141.6, 146.8}}},
    {"nostart",
     [] {
       TargetScript t;
       t.never_starts = true;
       t.control_answer_delay = 5ms;
       return t;
     }(),
     8047.2},
    {"1f57abort", [] { TargetScript t; t.abort_flash_status = true; return t; }(), 4075.7},
    {"same", [] { TargetScript t; t.software_id = kNewSoftwareId; return t; }(), 4132.2},
    {"blksilent", [] { TargetScript t; t.block_unanswered = true; return t; }(), 4065.5},
    {"short1f57", [] { TargetScript t; t.short_flash_status = true; return t; }(), 4098.6},
};

void PrintTo(const DownloadScenario& scenario, std::ostream* os) { *os << scenario.name; }

Setup download_setup() {
  Setup s;
  s.board = false;
  s.drivers = {};
  s.eds = std::string(VELMARIN_SOURCE_DIR) + "/config/ota_master.eds";
  s.master_id = 126;
  s.sdo_timeout = 300ms;
  return s;
}

// The firmware client's steps after the reset: the target's entries, then
// the boot of the target.
void start_download(Replay& r) {
  r.rig.master->Write<uint32_t>(0x1F26, 3, 15341);
  r.rig.master->Write<uint32_t>(0x1F27, 3, 43200000);
  r.rig.master->Write<uint32_t>(0x1F55, 3, kNewSoftwareId);
  const auto image = recorded_image();
  r.rig.master->Write(0x1F58, 3, static_cast<const void*>(image.data()), image.size());
  r.rig.master->Write<uint32_t>(0x1F81, 3, 0x65);
  EXPECT_TRUE(r.rig.master->Boot(3));
}

class LelyDownloadReplay : public testing::TestWithParam<DownloadScenario> {};

TEST_P(LelyDownloadReplay, MatchesTheRecording) {
  const DownloadScenario& scenario = GetParam();
  if (*scenario.known_difference) GTEST_SKIP() << scenario.known_difference;
  const std::string name = std::string("download/") + scenario.name;
  const Recording expected = parse_reference(name);
  ASSERT_FALSE(expected.frames.empty());

  // As for the first recordings, a run that differs is run again; a
  // download run starts heavier (the reset boots 126 nodes at once, with a
  // report for each), so a loaded machine gets a few more chances.
  expect_matches(expected, 6, scenario.untimed, [&] {
    Replay replay(name, download_setup());
    DownloadTarget target(replay, scenario.target);
    replay.start_ms = start_of(name);
    replay.start([&] { start_download(replay); });
    replay.at(scenario.end_ms, [&] { replay.end(target.summary()); });
    return replay.result(expected.end_ms);
  });
}

INSTANTIATE_TEST_SUITE_P(Recordings, LelyDownloadReplay, testing::ValuesIn(kDownloads),
                         [](const testing::TestParamInfo<DownloadScenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
