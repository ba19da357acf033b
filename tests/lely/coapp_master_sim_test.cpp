// The master against simulated boards: start-up, SDO transfers of every size
// and type, concurrency, the boot-slave process with its failure statuses,
// supervision, drivers and their life cycle.
#include "lely/diag_capture.hpp"
#include "lely/virtual_master_rig.hpp"

#include <lely/co/boot_slave.hpp>
#include <velmarin_sim/sim_bus.hpp>
#include <velmarin_sim/program_download.hpp>
#include <velmarin_sim/slave_node.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>

namespace {

using namespace coapp_test;
using lely::canopen::BasicDriver;
using lely::canopen::BasicMaster;
using lely::canopen::NmtState;
using lely::canopen::SdoErrc;
namespace sim = velmarin_can_bridge::sim;

/// A driver that records its notifications; its configuration step runs
/// `on_config` (success at once when empty).
class RecordingDriver : public BasicDriver {
 public:
  RecordingDriver(ev_exec_t* exec, BasicMaster& master, uint8_t id)
      : BasicDriver(exec, master, id) {}

  std::function<void(std::function<void(std::error_code)>)> on_config;
  std::function<void(std::function<void(std::error_code)>)> on_deconfig;
  Recorder<NmtState> states;
  Recorder<BootReport> boots;
  Recorder<bool> heartbeats;
  Recorder<int> configs;

 protected:
  void OnState(NmtState st) noexcept override { states.add(st); }
  void OnHeartbeat(bool occurred) noexcept override { heartbeats.add(occurred); }
  void OnBoot(NmtState st, char es, const std::string& what) noexcept override {
    boots.add({id(), st, es, what});
  }
  void OnConfig(std::function<void(std::error_code)> res) noexcept override {
    configs.add(1);
    if (on_config)
      on_config(std::move(res));
    else
      res({});
  }
  void OnDeconfig(std::function<void(std::error_code)> res) noexcept override {
    if (on_deconfig)
      on_deconfig(std::move(res));
    else
      res({});
  }
};

/// A driver destroyed on the master's loop thread, as the system destroys its
/// drivers: notifications then never run while its members are destroyed.
using DriverPtr = std::unique_ptr<RecordingDriver, std::function<void(RecordingDriver*)>>;

inline DriverPtr make_driver(MasterRig& rig, uint8_t id) {
  return DriverPtr(new RecordingDriver(nullptr, *rig.master, id),
                   [&rig](RecordingDriver* d) { rig.on_loop([d] { delete d; }); });
}

/// Simulated boards on the master's bus.
class SimRig {
 public:
  static constexpr uint8_t kUnusedNode = 127;

  explicit SimRig(const std::string& eds = master_eds()) : rig(1, eds), sim(rig.bus_name) {}
  ~SimRig() { sim.stop(); }

  std::shared_ptr<sim::SlaveNode> add(
      uint8_t id, uint16_t heartbeat_ms = 0, sim::ObjectTable objects = {},
      sim::DeviceIdentity identity = {},
      std::optional<sim::ProgramDownloadOptions> program = std::nullopt) {
    sim::NodeOptions options;
    options.communication.heartbeat_ms = heartbeat_ms;
    options.communication.identity = identity;
    options.program_download = program;
    auto node = std::make_shared<sim::SlaveNode>(id, objects, options);
    sim.add(node);
    return node;
  }

  /// Starts the boards and the master; waits until the master has seen every
  /// board's boot-up after its NMT 'reset communication'.
  void start(std::size_t boards) {
    auto bootups = [](const std::vector<can_msg>& frames) {
      return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const can_msg& f) {
        return f.id > 0x701 && f.id < 0x780 && f.len == 1 && f.data[0] == 0;
      }));
    };
    sim.start();
    ASSERT_TRUE(rig.tap.wait_for([&](const auto& f) { return bootups(f) >= boards; }, 2s));
    // The master (not started: it ignores them) has read the power-on boot-ups.
    rig.on_loop([] {});
    rig.on_loop([] {});
    rig.master->Reset();
    ASSERT_TRUE(rig.tap.wait_for([&](const auto& f) { return bootups(f) >= 2 * boards; }, 2s));
    ASSERT_TRUE(rig.states.wait_for([&](const auto& s) {
      return std::count_if(s.begin(), s.end(), [](const auto& e) {
               return e.second == NmtState::BOOTUP;
             }) >= static_cast<long>(boards);
    })) << "boot-ups";
    ASSERT_TRUE(rig.boots.wait_for_size(boards));  // 'A': not listed yet
    // The master reads the bus in order: once the boot-up of an unused node,
    // sent after the boards' ones, is reported, no report of a board's boot-up
    // (a power-on one read late included) is still to come.
    rig.send(frame(0x700 + kUnusedNode, {0x00}));
    ASSERT_TRUE(rig.boots.wait_for([](const auto& b) {
      return std::any_of(b.begin(), b.end(), [](const auto& r) { return r.id == kUnusedNode; });
    }));
    ASSERT_TRUE(rig.states.wait_for([](const auto& st) {
      return std::any_of(st.begin(), st.end(), [](const auto& e) { return e.first == kUnusedNode; });
    }));
  }

  /// Lists a node as a slave to boot (0x1F81 = 5).
  void list(uint8_t id) { rig.master->Write<uint32_t>(0x1F81, id, 5); }

  MasterRig rig;
  sim::SimBus sim;
};

TEST(CoappMasterSim, ResetMakesEveryBoardBootUpAndIsReportedOnce) {
  SimRig s;
  for (uint8_t id : {2, 3, 9}) s.add(id);
  s.start(3);
  EXPECT_EQ(s.rig.frames_with_id(0x000).size(), 1u);
  EXPECT_EQ(payload(s.rig.frames_with_id(0x000)[0]), std::vector<uint8_t>({0x82, 0x00}));
  for (const auto& b : s.rig.boots.items()) EXPECT_EQ(b.es, 'A');
}

TEST(CoappMasterSim, ReadsAndWritesFromOneToAThousandBytes) {
  SimRig s;
  s.add(4, 0, {sim::ObjectSpec::domain(0x2100, 0, sim::Access::ReadWrite, {})});
  s.start(1);
  auto& m = *s.rig.master;
  for (std::size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 13, 14, 15, 64, 889, 1000}) {
    std::vector<uint8_t> data(n);
    std::iota(data.begin(), data.end(), static_cast<uint8_t>(n));
    auto w = m.AsyncWrite(nullptr, 4, 0x2100, 0, data);
    ASSERT_TRUE(wait_ready(w, s.rig.exec())) << n;
    ASSERT_EQ(abort_code(w), 0u) << n;
    EXPECT_EQ(s.sim.node(4)->read(0x2100, 0), data) << n;
    auto r = m.AsyncRead<std::vector<uint8_t>>(nullptr, 4, 0x2100, 0);
    ASSERT_TRUE(wait_ready(r, s.rig.exec())) << n;
    ASSERT_EQ(abort_code(r), 0u) << n;
    EXPECT_EQ(r.get().value(), data) << n;
  }
}

TEST(CoappMasterSim, TypedValuesRoundTrip) {
  using T = sim::DataType;
  const auto rw = sim::Access::ReadWrite;
  SimRig s;
  s.add(6, 0,
        {sim::ObjectSpec::integer(0x2000, 1, T::Unsigned8, rw, 0),
         sim::ObjectSpec::integer(0x2000, 2, T::Unsigned16, rw, 0),
         sim::ObjectSpec::integer(0x2000, 3, T::Unsigned32, rw, 0),
         sim::ObjectSpec::integer(0x2000, 4, T::Unsigned64, rw, 0),
         sim::ObjectSpec::integer(0x2000, 5, T::Integer8, rw, 0),
         sim::ObjectSpec::integer(0x2000, 6, T::Integer16, rw, 0),
         sim::ObjectSpec::integer(0x2000, 7, T::Integer32, rw, 0),
         sim::ObjectSpec::integer(0x2000, 8, T::Integer64, rw, 0),
         sim::ObjectSpec::string(0x2000, 9, rw, "")});
  s.start(1);
  auto& m = *s.rig.master;
  auto round_trip = [&](auto value, uint8_t sub) {
    using V = decltype(value);
    auto w = m.AsyncWrite(nullptr, 6, 0x2000, sub, value);
    EXPECT_TRUE(wait_ready(w, s.rig.exec()));
    EXPECT_EQ(abort_code(w), 0u) << int(sub);
    auto r = m.AsyncRead<V>(nullptr, 6, 0x2000, sub);
    EXPECT_TRUE(wait_ready(r, s.rig.exec()));
    EXPECT_EQ(r.get().value(), value) << int(sub);
  };
  round_trip(uint8_t{0xAB}, 1);
  round_trip(uint16_t{0xABCD}, 2);
  round_trip(uint32_t{0xDEADBEEF}, 3);
  round_trip(uint64_t{0x0123456789ABCDEF}, 4);
  round_trip(int8_t{-5}, 5);
  round_trip(int16_t{-1234}, 6);
  round_trip(int32_t{-123456789}, 7);
  round_trip(int64_t{-1234567890123}, 8);
  round_trip(std::string("a board name longer than seven"), 9);
  // A value whose size does not fit the type is an error of the request.
  auto r = m.AsyncRead<uint16_t>(nullptr, 6, 0x2000, 3);
  ASSERT_TRUE(wait_ready(r, s.rig.exec()));
  EXPECT_EQ(abort_code(r), static_cast<uint32_t>(SdoErrc::TYPE_LEN_HI));
}

TEST(CoappMasterSim, ServerAbortsTimeoutsAndUnreachableNodes) {
  SimRig s;
  auto node = s.add(7);
  s.start(1);
  auto& m = *s.rig.master;
  node->force_sdo_abort(0x2222, 0, 0x06020000);
  auto aborted = m.AsyncRead<uint32_t>(nullptr, 7, 0x2222, 0);
  ASSERT_TRUE(wait_ready(aborted, s.rig.exec()));
  EXPECT_EQ(abort_code(aborted), 0x06020000u);
  try {
    aborted.get().value();
  } catch (const lely::canopen::SdoError& e) {
    EXPECT_EQ(e.id(), 7);
    EXPECT_EQ(e.idx(), 0x2222);
    EXPECT_EQ(e.subidx(), 0);
  }

  node->set_silent(true);
  const auto start = std::chrono::steady_clock::now();
  auto silent = m.AsyncRead<uint32_t>(nullptr, 7, 0x1000, 0, 30ms);
  ASSERT_TRUE(wait_ready(silent, s.rig.exec()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(abort_code(silent), 0x05040000u);
  const auto aborts = s.rig.frames_with_id(0x607);
  ASSERT_FALSE(aborts.empty());
  EXPECT_EQ(payload(aborts.back()),
            std::vector<uint8_t>({0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x05}));

  for (uint8_t id : {0, 1, 128}) {  // nobody, the master itself, out of range
    auto f = m.AsyncRead<uint32_t>(nullptr, id, 0x1000, 0);
    ASSERT_TRUE(f.is_ready()) << int(id);
    EXPECT_EQ(abort_code(f), static_cast<uint32_t>(SdoErrc::NO_SDO)) << int(id);
  }
}

TEST(CoappMasterSim, TransfersToDifferentNodesOverlapAndEachNodeKeepsOrder) {
  SimRig s;
  // Node 10's clock stands still until released: its delayed answers wait
  // for the test, however slow the machine.
  auto held = std::make_shared<std::atomic<bool>>(true);
  const auto frozen = std::chrono::steady_clock::now();
  sim::NodeOptions options;
  options.clock = [held, frozen] {
    return held->load() ? frozen : std::chrono::steady_clock::now();
  };
  auto slow = std::make_shared<sim::SlaveNode>(10, sim::ObjectTable{}, options);
  s.sim.add(slow);
  s.add(11);
  s.start(2);
  slow->set_sdo_delay(40ms);
  auto& m = *s.rig.master;
  auto a1 = m.AsyncRead<uint32_t>(nullptr, 10, 0x1000, 0);
  auto a2 = m.AsyncRead<uint32_t>(nullptr, 10, 0x1018, 1);
  auto b = m.AsyncRead<uint32_t>(nullptr, 11, 0x1000, 0);
  ASSERT_TRUE(wait_ready(b, s.rig.exec()));
  EXPECT_FALSE(a1.is_ready());  // the other node's answer did not wait for it
  held->store(false);
  ASSERT_TRUE(wait_ready(a2, s.rig.exec()));
  EXPECT_TRUE(a1.is_ready());
  EXPECT_EQ(abort_code(a1), 0u);
  EXPECT_EQ(abort_code(a2), 0u);
  // One request at a time on the wire for node 10: a2 started after a1 ended.
  const auto requests = s.rig.frames_with_id(0x60A);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].data[1], 0x00);
  EXPECT_EQ(requests[1].data[1], 0x18);
}

TEST(CoappMasterSim, BootSlaveSucceedsWithConfigurationAndHeartbeat) {
  SimRig s;
  auto node = s.add(12, 20, {}, {0x00020192, 0x1A, 0xBE, 0x10203, 77});
  s.start(1);
  auto& m = *s.rig.master;
  s.list(12);
  m.Write<uint32_t>(0x1F84, 12, 0x00020192);
  m.Write<uint32_t>(0x1F85, 12, 0x1A);
  m.Write<uint32_t>(0x1F88, 12, 77);
  m.ConfigHeartbeat(12, 250ms);  // beats every 20 ms: a busy machine misses none
  auto driver_ptr = make_driver(s.rig, 12);
  auto& driver = *driver_ptr;
  std::atomic<bool> config_read_ok{false};
  driver.on_config = [&](std::function<void(std::error_code)> res) {
    // The configuration step may use SDO; the boot waits for its result.
    auto f = driver.AsyncRead<uint32_t>(0x1018, 2);
    f.submit(driver.GetExecutor(), [f, res, &config_read_ok]() mutable {
      config_read_ok = f.get().has_value() && f.get().value() == 0xBE;
      res({});
    });
  };
  s.rig.boots.clear();
  ASSERT_TRUE(m.Boot(12));
  EXPECT_FALSE(m.Boot(12));  // already booting
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  const auto report = s.rig.boots.items()[0];
  EXPECT_EQ(report.es, 0);
  EXPECT_EQ(report.what, "");
  EXPECT_EQ(report.state, NmtState::PREOP);  // 0x1F80 leaves the start to the system
  EXPECT_TRUE(config_read_ok);
  EXPECT_TRUE(m.IsReady(12));
  ASSERT_TRUE(driver.boots.wait_for_size(1));
  EXPECT_EQ(driver.boots.items()[0].es, 0);
  for (const auto& f : s.rig.frames_with_id(0x000))
    EXPECT_NE(f.data[0], 0x01) << "the master started the node itself";
  // The boot read the device type and the checked identity entries only.
  std::vector<std::pair<uint16_t, uint8_t>> reads;
  for (const auto& a : node->sdo_log()) reads.emplace_back(a.index, a.sub_index);
  EXPECT_EQ(reads, (std::vector<std::pair<uint16_t, uint8_t>>{
                       {0x1000, 0}, {0x1018, 1}, {0x1018, 4}, {0x1018, 2}}));
}

TEST(CoappMasterSim, BootSlaveFailureStatuses) {
  struct Case {
    char es;
    std::function<void(SimRig&, RecordingDriver&)> arrange;
  };
  const Case cases[] = {
      {'C', [](SimRig& s, RecordingDriver&) { s.rig.master->Write<uint32_t>(0x1F84, 13, 0x1234); }},
      {'D', [](SimRig& s, RecordingDriver&) { s.rig.master->Write<uint32_t>(0x1F85, 13, 0x99); }},
      {'M', [](SimRig& s, RecordingDriver&) { s.rig.master->Write<uint32_t>(0x1F86, 13, 0x99); }},
      {'N', [](SimRig& s, RecordingDriver&) { s.rig.master->Write<uint32_t>(0x1F87, 13, 0x99); }},
      {'O', [](SimRig& s, RecordingDriver&) { s.rig.master->Write<uint32_t>(0x1F88, 13, 0x99); }},
      {'J',
       [](SimRig&, RecordingDriver& d) {
         d.on_config = [](auto res) { res(SdoErrc::DATA); };
       }},
      {'K', [](SimRig& s, RecordingDriver&) { s.rig.master->ConfigHeartbeat(13, 50ms); }},
  };
  for (const auto& c : cases) {
    SimRig s;
    s.add(13, 0, {}, {0x00020192, 0x1A, 0xBE, 0x10203, 77});
    s.start(1);
    s.list(13);
    auto driver = make_driver(s.rig, 13);
    c.arrange(s, *driver);
    s.rig.boots.clear();
    ASSERT_TRUE(s.rig.master->Boot(13)) << c.es;
    ASSERT_TRUE(s.rig.boots.wait_for_size(1)) << c.es;
    const auto report = s.rig.boots.items()[0];
    EXPECT_EQ(report.es, c.es);
    EXPECT_EQ(report.what, lely::co::boot_error_text(c.es));
    EXPECT_FALSE(s.rig.master->IsReady(13)) << c.es;
  }
}

TEST(CoappMasterSim, ABootUpIsReportedToTheDriverBeforeTheRequestItCancelsCompletes) {
  // Everything below runs on the loop thread.
  struct OrderDriver : BasicDriver {
    OrderDriver(BasicMaster& m, std::vector<std::string>& log)
        : BasicDriver(nullptr, m, 21), order(log) {}
    void OnBoot(NmtState, char es, const std::string&) noexcept override {
      order.push_back(std::string("OnBoot ") + es);
    }
    void OnState(NmtState) noexcept override { order.push_back("OnState"); }
    std::vector<std::string>& order;
  };
  MasterRig rig;
  rig.master->Reset();
  std::vector<std::string> order;
  std::unique_ptr<OrderDriver> driver;
  lely::canopen::SdoFuture<uint32_t> read;
  rig.on_loop([&] {
    driver = std::make_unique<OrderDriver>(*rig.master, order);
    read = rig.master->AsyncRead<uint32_t>(rig.exec(), 21, 0x1000, 0, 2000ms);
    read.submit(rig.exec(), [&] { order.push_back("request"); });
  });
  rig.send(frame(0x715, {0x00}));  // node 21 is not listed: 'A'
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::size_t seen = 0;
  while (seen < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    rig.on_loop([&] { seen = order.size(); });
  }
  rig.on_loop([&] {
    EXPECT_EQ(order, (std::vector<std::string>{"OnBoot A", "OnState", "request"}));
    driver.reset();
  });
  EXPECT_EQ(abort_code(read), static_cast<uint32_t>(SdoErrc::NO_SDO));
}

TEST(CoappMasterSim, AnIdentityReadThatTimesOutIsSentUpToFourTimes) {
  struct Case {
    int answered_at;  // the request answered (0: none)
    char es;
    std::size_t requests;
  };
  for (const Case c : {Case{3, 0, 3}, Case{0, 'D', 4}}) {
    // On virtual time: the boot's first read counts its time-out from the
    // last event the master saw, which a busy machine would put far back.
    VirtualMasterRig rig;
    rig.master->SetTimeout(50ms);
    rig.master->Reset();
    rig.master->Write<uint32_t>(0x1F81, 20, 5);
    rig.master->Write<uint32_t>(0x1F85, 20, 0x99);
    std::vector<char> statuses;
    rig.master->OnBoot([&statuses](uint8_t id, NmtState, char es, const std::string&) {
      if (id == 20) statuses.push_back(es);
    });
    int identity_reads = 0;
    rig.respond([&](const can_msg& m) -> std::vector<can_msg> {
      if (m.id != 0x614 || m.data[0] != 0x40) return {};
      if (m.data[1] == 0x00 && m.data[2] == 0x10)
        return {frame8(0x594, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x00, 0x00})};
      if (m.data[1] == 0x18 && m.data[2] == 0x10 && m.data[3] == 1 &&
          ++identity_reads == c.answered_at)
        return {frame8(0x594, {0x43, 0x18, 0x10, 0x01, 0x99, 0x00, 0x00, 0x00})};
      return {};
    });
    ASSERT_TRUE(rig.master->Boot(20));
    rig.advance_to(1000);
    EXPECT_EQ(statuses, std::vector<char>{c.es});
    EXPECT_EQ(static_cast<std::size_t>(identity_reads), c.requests);
  }
}

TEST(CoappMasterSim, AnUnansweredBootIsRetriedSilentlyEverySecond) {
  SimRig s;
  auto node = s.add(14);
  s.start(1);
  s.rig.master->SetTimeout(20ms);
  s.list(14);
  node->set_silent(true);
  s.rig.boots.clear();
  ASSERT_TRUE(s.rig.master->Boot(14));
  // Four requests of 0x1000, each at the end of the previous one's time-out,
  // then the fifth about a second after the fourth timed out; no report.
  ASSERT_TRUE(s.rig.tap.wait_for(
      [](const std::vector<can_msg>& frames) {
        return std::count_if(frames.begin(), frames.end(), [](const can_msg& f) {
                 return f.id == 0x60E && f.data[0] == 0x40;
               }) >= 5;
      },
      3000ms));
  const auto records = s.rig.tap.records();
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const auto& r : records)
    if (r.msg.id == 0x60E && r.msg.data[0] == 0x40) times.push_back(r.time);
  // Never sooner; a busy machine may make it later, yet not a second later.
  EXPECT_LT(times[3] - times[0], 900ms);
  EXPECT_GE(times[4] - times[3], 1000ms);
  EXPECT_LT(times[4] - times[3], 2000ms);
  EXPECT_EQ(s.rig.boots.size(), 0u);
  // SDO requests fail at once while the node boots.
  auto refused = s.rig.master->AsyncRead<uint32_t>(nullptr, 14, 0x1000, 0);
  ASSERT_TRUE(refused.is_ready());
  EXPECT_EQ(abort_code(refused), static_cast<uint32_t>(SdoErrc::NO_SDO));
  EXPECT_FALSE(s.rig.master->Boot(14));
  s.rig.master->SetTimeout(1000ms);  // the next try must not miss a late answer
  node->set_silent(false);
  ASSERT_TRUE(s.rig.boots.wait_for_size(1, 3000ms));
  EXPECT_EQ(s.rig.boots.items()[0].es, 0);
  EXPECT_TRUE(s.rig.master->IsReady(14));
}

TEST(CoappMasterSim, HeartbeatLossOfAListedNodeResetsItAndItBootsAgain) {
  SimRig s;
  auto node = s.add(15, 20);
  s.start(1);
  auto& m = *s.rig.master;
  s.list(15);
  // Beats every 20 ms: even a machine so busy that the board's thread stalls
  // for hundreds of milliseconds misses none.
  m.ConfigHeartbeat(15, 1000ms);
  auto driver_ptr = make_driver(s.rig, 15);
  auto& driver = *driver_ptr;
  s.rig.boots.clear();
  ASSERT_TRUE(m.Boot(15));
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  ASSERT_EQ(s.rig.boots.items()[0].es, 0);
  // Supervision starts with the first heartbeat after the boot.
  const std::size_t booted = s.rig.frames_with_id(0x70F).size();
  ASSERT_TRUE(s.rig.tap.wait_for_count(0x70F, booted + 2, 2s));

  node->drop_out();
  ASSERT_TRUE(s.rig.heartbeats.wait_for_size(1, 4000ms));
  EXPECT_EQ(s.rig.heartbeats.items()[0], std::make_pair(uint8_t{15}, true));
  ASSERT_TRUE(s.rig.tap.wait_for(
      [](const std::vector<can_msg>& frames) {
        return std::any_of(frames.begin(), frames.end(), [](const can_msg& f) {
          return f.id == 0 && f.len == 2 && f.data[0] == 0x81 && f.data[1] == 15;
        });
      },
      2s));
  ASSERT_TRUE(driver.heartbeats.wait_for_size(1));
  EXPECT_TRUE(driver.heartbeats.items()[0]);

  // It comes back: boot-up and a new boot, which forgets the expiry without a
  // report; supervision starts again after it.
  node->come_back();
  ASSERT_TRUE(s.rig.boots.wait_for_size(2, 4000ms));
  EXPECT_EQ(s.rig.boots.items()[1].es, 0);
  EXPECT_TRUE(m.IsReady(15));
  const std::size_t beats = s.rig.frames_with_id(0x70F).size();
  ASSERT_TRUE(s.rig.tap.wait_for_count(0x70F, beats + 5, 2s));  // after the boot
  s.rig.on_loop([] {});
  EXPECT_EQ(s.rig.heartbeats.size(), 1u);  // the expiry only, never a resolution
  EXPECT_EQ(driver.heartbeats.size(), 1u);

  // Supervised again: a second loss is reported as the first was.
  const std::size_t again = s.rig.frames_with_id(0x70F).size();
  ASSERT_TRUE(s.rig.tap.wait_for_count(0x70F, again + 2, 2s));
  node->drop_out();
  ASSERT_TRUE(s.rig.heartbeats.wait_for_size(2, 4000ms));
  EXPECT_EQ(s.rig.heartbeats.items()[1], std::make_pair(uint8_t{15}, true));
}

TEST(CoappMasterSim, DriverRegistrationRules) {
  SimRig s;
  s.add(16);
  s.start(1);
  auto& m = *s.rig.master;
  for (uint8_t id : {0, 1, 128, 255})
    EXPECT_THROW(RecordingDriver(nullptr, m, id), std::out_of_range) << int(id);
  {
    auto first = make_driver(s.rig, 16);
    EXPECT_THROW(RecordingDriver(nullptr, m, 16), std::out_of_range);
    EXPECT_EQ(first->id(), 16);
    EXPECT_EQ(first->netid(), 0);
  }
  auto again = make_driver(s.rig, 16);  // the destructor unregistered it
  EXPECT_EQ(&again->master, &m);
}

TEST(CoappMasterSim, DestroyingADriverCancelsItsNodesTransfers) {
  SimRig s;
  auto node = s.add(17);
  s.start(1);
  auto& m = *s.rig.master;
  node->set_silent(true);
  auto pending = make_driver(s.rig, 17);
  auto f = m.AsyncRead<uint32_t>(nullptr, 17, 0x1000, 0, 5000ms);
  pending.reset();
  ASSERT_TRUE(wait_ready(f, s.rig.exec()));  // long before the time-out
  EXPECT_NE(abort_code(f), 0u);
}

TEST(CoappMasterSim, ANotificationForADestroyedDriverIsDropped) {
  SimRig s;
  auto node = s.add(18);
  s.start(1);
  // The driver's executor is a loop that nobody runs yet.
  lely::ev::Loop driver_loop(s.rig.poll.get_poll());
  auto driver = std::make_unique<RecordingDriver>(driver_loop.get_executor(), *s.rig.master, 18);
  s.rig.states.clear();
  node->reboot();
  ASSERT_TRUE(s.rig.states.wait_for([](const auto& st) {  // the master saw the boot-up
    return std::any_of(st.begin(), st.end(), [](const auto& e) { return e.first == 18; });
  }));
  s.rig.on_loop([] {});  // the master has queued the driver's notification
  driver.reset();
  // Running the queued notification must not reach the freed driver.
  EXPECT_GE(driver_loop.poll(), 1u);
}

TEST(CoappMasterSim, AsyncDeconfigWithAndWithoutDriver) {
  SimRig s;
  s.add(19);
  s.add(20);
  s.start(2);
  auto& m = *s.rig.master;
  auto none = m.AsyncDeconfig(19);
  EXPECT_TRUE(none.is_ready());
  EXPECT_FALSE(none.get().has_error());

  s.list(20);
  auto driver_ptr = make_driver(s.rig, 20);
  auto& driver = *driver_ptr;
  s.rig.boots.clear();
  ASSERT_TRUE(m.Boot(20));
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  ASSERT_TRUE(m.IsReady(20));
  std::promise<std::function<void(std::error_code)>> got;
  driver.on_deconfig = [&](std::function<void(std::error_code)> res) { got.set_value(res); };
  auto f = m.AsyncDeconfig(20);
  EXPECT_FALSE(m.IsReady(20));
  auto res_future = got.get_future();
  ASSERT_EQ(res_future.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(f.is_ready());  // not before the driver completes
  res_future.get()(std::make_error_code(std::errc::io_error));
  ASSERT_TRUE(wait_ready(f, s.rig.exec()));
  EXPECT_EQ(f.get().error(), std::make_error_code(std::errc::io_error));

  driver.on_deconfig = nullptr;
  auto all = m.AsyncDeconfig();
  ASSERT_TRUE(wait_ready(all, s.rig.exec()));
  EXPECT_EQ(all.get().value(), 1u);
}

TEST(CoappMasterSim, DestroyingTheMasterWhileItsLoopRunsFailsItsRequests) {
  SimRig s;
  auto node = s.add(21);
  s.start(1);
  node->set_silent(true);
  auto f = s.rig.master->AsyncRead<uint32_t>(nullptr, 21, 0x1000, 0, 5000ms);
  s.rig.master.reset();
  ASSERT_TRUE(wait_ready(f, s.rig.exec()));  // long before the time-out
  EXPECT_EQ(abort_code(f), static_cast<uint32_t>(SdoErrc::NO_SDO));
}

TEST(CoappMasterSim, BootStartsTheNodeWhenTheMasterMay) {
  SimRig s;
  auto node = s.add(22, 20);
  s.start(1);
  auto& m = *s.rig.master;
  m.Write<uint32_t>(0x1F80, 0, 0x01);  // NMT master that starts its slaves
  s.list(22);
  m.ConfigHeartbeat(22, 1000ms);
  s.rig.boots.clear();
  ASSERT_TRUE(m.Boot(22));
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  EXPECT_EQ(s.rig.boots.items()[0].es, 0);
  // The state last received from the node, not the one the master set.
  EXPECT_EQ(s.rig.boots.items()[0].state, NmtState::PREOP);
  EXPECT_EQ(payload(s.rig.frames_with_id(0x000).back()), std::vector<uint8_t>({0x01, 22}));
  EXPECT_TRUE(node->wait_for_state(sim::NmtState::Operational, 2000ms));
}

TEST(CoappMasterSim, KeepAliveOfAnOperationalNodeEndsWithStatusL) {
  SimRig s;
  auto node = s.add(23, 20);
  s.start(1);
  auto& m = *s.rig.master;
  m.ConfigHeartbeat(23, 1000ms);  // states are reported by the consumer
  m.Command(lely::canopen::NmtCommand::START, 23);
  ASSERT_TRUE(s.rig.states.wait_for([](const auto& st) {
    return std::any_of(st.begin(), st.end(),
                       [](const auto& e) { return e.first == 23 && e.second == NmtState::START; });
  }));
  m.Write<uint32_t>(0x1F81, 23, 0x15);  // slave, boot allowed, keep alive
  auto driver = make_driver(s.rig, 23);
  node->clear_logs();
  s.rig.boots.clear();
  s.rig.tap.clear();
  ASSERT_TRUE(m.Boot(23));
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  EXPECT_EQ(s.rig.boots.items()[0].es, 'L');
  EXPECT_EQ(s.rig.boots.items()[0].what, "NMT slave was initially operational.");
  EXPECT_EQ(s.rig.boots.items()[0].state, NmtState::START);
  EXPECT_TRUE(m.IsReady(23));  // counts as success
  // The device type was still read; no configuration step, no NMT command,
  // and two heartbeats (the state check, then the boot's own wait).
  ASSERT_EQ(node->sdo_log().size(), 1u);
  EXPECT_EQ(node->sdo_log()[0].index, 0x1000);
  EXPECT_EQ(driver->configs.size(), 0u);
  EXPECT_TRUE(s.rig.frames_with_id(0x000).empty());
  EXPECT_GE(s.rig.frames_with_id(0x717).size(), 2u);
}

TEST(CoappMasterSim, DeconfigurationDoesNotStopARunningBoot) {
  SimRig s;
  s.add(24);
  s.start(1);
  auto& m = *s.rig.master;
  s.list(24);
  auto driver_ptr = make_driver(s.rig, 24);
  auto& driver = *driver_ptr;
  std::promise<std::function<void(std::error_code)>> config;
  driver.on_config = [&](std::function<void(std::error_code)> res) { config.set_value(res); };
  s.rig.boots.clear();
  ASSERT_TRUE(m.Boot(24));
  auto res = config.get_future();
  ASSERT_EQ(res.wait_for(2s), std::future_status::ready);
  auto f = m.AsyncDeconfig(24);
  ASSERT_TRUE(wait_ready(f, s.rig.exec()));
  EXPECT_FALSE(f.get().has_error());
  EXPECT_EQ(s.rig.boots.size(), 0u);
  res.get()({});  // the configuration step completes after all
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  EXPECT_EQ(s.rig.boots.items()[0].es, 0);
}

TEST(CoappMasterSim, ADriverDestroyedDuringItsConfigurationStepLeavesTheBootWaiting) {
  SimRig s;
  s.add(25);
  s.start(1);
  auto& m = *s.rig.master;
  s.list(25);
  auto driver = make_driver(s.rig, 25);
  std::promise<std::function<void(std::error_code)>> configuring;
  driver->on_config = [&](std::function<void(std::error_code)> res) {
    configuring.set_value(res);
  };
  s.rig.boots.clear();
  ASSERT_TRUE(m.Boot(25));
  auto res_future = configuring.get_future();
  ASSERT_EQ(res_future.wait_for(2s), std::future_status::ready);
  auto res = res_future.get();
  driver.reset();
  // Nothing ends the step: no report, and the node counts as booting.
  s.rig.on_loop([] {});
  s.rig.on_loop([] {});
  EXPECT_EQ(s.rig.boots.size(), 0u);
  EXPECT_TRUE(m.IsConfig(25));
  EXPECT_FALSE(m.Boot(25));
  // The completion of the erased driver still ends it.
  res({});
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  EXPECT_EQ(s.rig.boots.items()[0].es, 0);
  EXPECT_TRUE(m.Boot(25));
}

TEST(CoappMasterSim, ABootUpDuringTheConfigurationStepLetsTheBootGoOn) {
  SimRig s;
  auto node = s.add(30, 20);
  s.start(1);
  auto& m = *s.rig.master;
  s.list(30);
  m.ConfigHeartbeat(30, 1000ms);
  auto driver = make_driver(s.rig, 30);
  std::promise<std::function<void(std::error_code)>> configuring;
  driver->on_config = [&](std::function<void(std::error_code)> res) {
    configuring.set_value(res);
  };
  s.rig.boots.clear();
  ASSERT_TRUE(m.Boot(30));
  auto res_future = configuring.get_future();
  ASSERT_EQ(res_future.wait_for(2s), std::future_status::ready);
  // The step's own read is in flight when the node's boot-up arrives.
  node->set_sdo_delay(100ms);
  const std::size_t requests = s.rig.frames_with_id(0x61E).size();
  auto read = driver->AsyncRead<uint32_t>(0x1018, 2);
  ASSERT_TRUE(s.rig.tap.wait_for_count(0x61E, requests + 1, 2s));
  s.rig.states.clear();
  s.rig.send(frame(0x71E, {0x00}));
  ASSERT_TRUE(s.rig.states.wait_for_size(1));
  EXPECT_EQ(s.rig.states.items()[0], std::make_pair(uint8_t{30}, NmtState::BOOTUP));
  ASSERT_TRUE(wait_ready(read, s.rig.exec()));
  EXPECT_EQ(abort_code(read), 0u);
  EXPECT_TRUE(m.IsConfig(30));
  res_future.get()({});
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  EXPECT_EQ(s.rig.boots.items()[0].es, 0);
  s.rig.on_loop([] {});
  EXPECT_EQ(driver->configs.size(), 1u);
  EXPECT_EQ(s.rig.boots.size(), 1u);
  EXPECT_TRUE(m.IsReady(30));
}

TEST(CoappMasterSim, AnAbortedIdentityReadOfTheBootIsReportedAsAnError) {
  SimRig s;
  auto node = s.add(17);
  s.start(1);
  auto& m = *s.rig.master;
  node->force_sdo_abort(0x1018, 1, 0x06020000);
  m.Write<uint32_t>(0x1F85, 17, 0x360);  // the vendor-ID is checked
  s.list(17);
  lely_test::DiagCapture capture;
  s.rig.boots.clear();
  ASSERT_TRUE(m.Boot(17));
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  EXPECT_EQ(s.rig.boots.items()[0].es, 'D');
  EXPECT_EQ(capture.count(DIAG_ERROR,
                          "SDO abort code 06020000 received on upload request of sub-object "
                          "1018:01 (Vendor-ID) to node 11: Object does not exist in the object "
                          "dictionary"),
            1u);
}

TEST(CoappMasterSim, TheHeartbeatWaitUsesTheConsumerTimeOfTheBootsStart) {
  SimRig s;
  s.add(31);  // sends no heartbeat
  s.start(1);
  auto& m = *s.rig.master;
  s.list(31);
  m.ConfigHeartbeat(31, 50ms);
  auto driver = make_driver(s.rig, 31);
  driver->on_config = [&](std::function<void(std::error_code)> res) {
    driver->ConfigHeartbeat(0ms);  // not supervised from now on
    res({});
  };
  s.rig.boots.clear();
  ASSERT_TRUE(m.Boot(31));
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  EXPECT_EQ(s.rig.boots.items()[0].es, 'K');
  EXPECT_EQ(m.Read<uint32_t>(0x1016, 1), 31u << 16);  // the boot left 0x1016 alone
}

TEST(CoappMasterSim, BootStepsFollowTheSlaveAssignmentAndTheNodesState) {
  const struct {
    const char* name;
    uint32_t assignment;
    uint32_t startup;  // 0x1F80
    bool operational;  // before the boot
    bool reads;        // 0x1000 and the identity
    bool configures;
    bool starts;
    char es;
    NmtState state;
  } cases[] = {
      {"listed only", 0x01, 0x01, false, false, false, false, 0, NmtState::PREOP},
      {"booted and started", 0x05, 0x01, false, true, true, true, 0, NmtState::PREOP},
      {"start left to the system", 0x05, 0x09, false, true, true, false, 0, NmtState::PREOP},
      {"found operational", 0x05, 0x01, true, true, true, false, 'L', NmtState::START},
  };
  for (const auto& c : cases) {
    SimRig s;
    auto node = s.add(32, 20);
    s.start(1);
    auto& m = *s.rig.master;
    m.Write<uint32_t>(0x1F80, 0, c.startup);
    m.Write<uint32_t>(0x1F81, 32, c.assignment);
    m.ConfigHeartbeat(32, 1000ms);
    if (c.operational) {
      m.Command(lely::canopen::NmtCommand::START, 32);
      ASSERT_TRUE(s.rig.states.wait_for([](const auto& st) {
        return std::any_of(st.begin(), st.end(), [](const auto& e) {
          return e.first == 32 && e.second == NmtState::START;
        });
      })) << c.name;
    }
    auto driver = make_driver(s.rig, 32);
    node->clear_logs();
    s.rig.boots.clear();
    s.rig.tap.clear();
    ASSERT_TRUE(m.Boot(32)) << c.name;
    ASSERT_TRUE(s.rig.boots.wait_for_size(1)) << c.name;
    const auto report = s.rig.boots.items()[0];
    EXPECT_EQ(report.es, c.es) << c.name;
    EXPECT_EQ(report.state, c.state) << c.name;
    EXPECT_TRUE(m.IsReady(32)) << c.name;
    EXPECT_EQ(!node->sdo_log().empty(), c.reads) << c.name;
    EXPECT_EQ(driver->configs.size(), c.configures ? 1u : 0u) << c.name;
    const auto nmt = s.rig.frames_with_id(0x000);
    EXPECT_EQ(nmt.size(), c.starts ? 1u : 0u) << c.name;
    if (c.starts && !nmt.empty()) {
      EXPECT_EQ(payload(nmt[0]), std::vector<uint8_t>({0x01, 32})) << c.name;
    }
  }
}

/// The master's EDS with more objects: `sections` are their EDS sections,
/// `list` the lines of the manufacturer objects' list that names them (they
/// would not exist otherwise; the master's EDS has no other entry in that
/// list). Written under `stem` and removed when it goes.
class ExtendedEds {
 public:
  ExtendedEds(const std::string& stem, const std::string& sections, const std::string& list)
      : path(lely_io_test::process_temp_path(stem, ".eds")) {
    std::ifstream in(master_eds());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(path) << text << sections << "\n[ManufacturerObjects]\n" << list;
  }
  ~ExtendedEds() { std::remove(path.c_str()); }

  const std::string path;
};

/// An array of 127 UNSIGNED32 (or `type`) entries, one per node, as an EDS
/// section.
std::string node_array(const char* index, const char* name, const char* type = "0x0007") {
  return std::string("\n[") + index + "]\nParameterName=" + name +
         "\nObjectType=0x8\nDataType=" + type + "\nAccessType=rw\nDefaultValue=" +
         (std::string(type) == "0x000F" ? "" : "0") + "\nCompactSubObj=127\n";
}

/// The master's EDS with the objects of a program download (CiA 302-3):
/// 0x1F55 expected software identification and 0x1F58 program data.
std::string program_download_eds() {
  static const ExtendedEds file(
      "coapp_program_download",
      node_array("1F55", "Expected software identification") +
          node_array("1F58", "Program data", "0x000F"),
      "SupportedObjects=2\n1=0x1F55\n2=0x1F58\n");
  return file.path;
}

/// The master's EDS with the expected configuration dates (0x1F26) and
/// times (0x1F27) of the nodes.
std::string configuration_check_eds() {
  static const ExtendedEds file(
      "coapp_configuration_check",
      node_array("1F26", "Expected configuration date") +
          node_array("1F27", "Expected configuration time"),
      "SupportedObjects=2\n1=0x1F26\n2=0x1F27\n");
  return file.path;
}

/// A board's program download whose images all identify as `new_id`.
sim::ProgramDownloadOptions program_download(uint32_t software_id, uint32_t new_id = 0x2222) {
  sim::ProgramDownloadOptions options;
  options.software_id = software_id;
  options.software_id_of = [new_id](const std::vector<uint8_t>&) {
    return std::optional<uint32_t>(new_id);
  };
  return options;
}

std::vector<std::pair<uint16_t, std::vector<uint8_t>>> control_writes(
    const sim::SlaveNode& node) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> writes;
  for (const auto& a : node.sdo_log())
    if (a.kind == sim::SdoAccess::Kind::Download && a.index == 0x1F51)
      writes.emplace_back(a.index, a.data);
  return writes;
}

TEST(CoappMasterSim, TheConfigurationCheckReadsTheNodesDateOnlyWhenDateAndTimeAreExpected) {
  const struct {
    const char* name;
    uint32_t date;  // 0x1F26
    uint32_t time;  // 0x1F27
    bool checks;
  } cases[] = {
      {"neither", 0, 0, false},
      {"a date only", 15341, 0, false},
      {"a time only", 0, 43200000, false},
      {"both", 15341, 43200000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig s(configuration_check_eds());
    auto node = s.add(33);  // without 0x1020: the read of its date is aborted
    s.start(1);
    auto& m = *s.rig.master;
    m.Write<uint32_t>(0x1F26, 33, c.date);
    m.Write<uint32_t>(0x1F27, 33, c.time);
    s.list(33);
    auto driver = make_driver(s.rig, 33);
    lely_test::DiagCapture capture;
    s.rig.boots.clear();
    ASSERT_TRUE(m.Boot(33));
    ASSERT_TRUE(s.rig.boots.wait_for_size(1));
    // A date that cannot be compared is a configuration to update.
    EXPECT_EQ(s.rig.boots.items()[0].es, 0);
    s.rig.on_loop([] {});
    EXPECT_EQ(driver->configs.size(), 1u);
    const auto log = node->sdo_log();
    EXPECT_EQ(std::any_of(log.begin(), log.end(),
                          [](const sim::SdoAccess& a) { return a.index == 0x1020; }),
              c.checks);
    EXPECT_EQ(capture.count(DIAG_ERROR,
                            "SDO abort code 06020000 received on upload request of sub-object "
                            "1020:01 (Configuration date) to node 21: Object does not exist in "
                            "the object dictionary"),
              c.checks ? 1u : 0u);
  }
}

TEST(CoappMasterSim, BootDownloadsANewProgramAndStartsIt) {
  SimRig s(program_download_eds());
  auto node = s.add(26, 0, {}, {}, program_download(0x1111));
  s.start(1);
  auto& m = *s.rig.master;
  std::vector<uint8_t> image(600);
  std::iota(image.begin(), image.end(), uint8_t{7});
  m.Write<uint32_t>(0x1F55, 26, 0x2222);
  m.Write(0x1F58, 26, image.data(), image.size());
  m.Write<uint32_t>(0x1F81, 26, 0x65);  // slave, boot, check and update software
  s.rig.boots.clear();
  s.rig.tap.clear();
  ASSERT_TRUE(m.Boot(26));
  ASSERT_TRUE(s.rig.boots.wait_for_size(1));
  EXPECT_EQ(s.rig.boots.items()[0].es, 0);
  EXPECT_TRUE(m.IsReady(26));
  EXPECT_EQ(node->program_image(), image);
  EXPECT_EQ(node->read_uint(0x1F56, 1), 0x2222u);
  // Stop, clear, the image by block transfer, start.
  EXPECT_EQ(control_writes(*node), (std::vector<std::pair<uint16_t, std::vector<uint8_t>>>{
                                       {0x1F51, {0}}, {0x1F51, {3}}, {0x1F51, {1}}}));
  const auto frames = s.rig.tap.frames();
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const can_msg& f) {
    return f.id == 0x600 + 26 && f.data[0] == 0xC6 && f.data[1] == 0x50 && f.data[2] == 0x1F;
  }));
  // 0x1F80 bit 3 of the test master's EDS leaves the start to the application.
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const can_msg& f) { return f.id == 0 && f.data[0] == 0x01; }),
            0);
}

TEST(CoappMasterSim, SoftwareCheckAndDownloadStatuses) {
  const struct {
    const char* name;
    uint32_t assignment;
    bool expected_id;
    uint32_t board_software;
    std::function<void(sim::ProgramDownloadOptions&)> program;
    std::function<void(sim::SlaveNode&)> knobs;
    char es;
    bool downloaded;
  } cases[] = {
      {"same software", 0x65, true, 0x2222, nullptr, nullptr, 0, false},
      {"no check asked", 0x45, true, 0x1111, nullptr, nullptr, 0, false},
      {"update not allowed", 0x25, true, 0x1111, nullptr, nullptr, 'H', false},
      {"keep-alive slave", 0x75, true, 0x1111, nullptr, nullptr, 'H', false},
      {"no expected identification", 0x65, false, 0x1111, nullptr, nullptr, 'G', false},
      {"control refused", 0x65, true, 0x1111, nullptr,
       [](sim::SlaveNode& n) { n.force_sdo_abort(0x1F51, 1, 0x08000020); }, 'I', false},
      {"flash busy, then done", 0x65, true, 0x1111,
       [](sim::ProgramDownloadOptions& o) { o.flash_time = 250ms; }, nullptr, 0, true},
      {"flash error", 0x65, true, 0x1111,
       [](sim::ProgramDownloadOptions& o) { o.flash_error = 5; }, nullptr, 'I', true},
      {"wrong identification installed", 0x65, true, 0x1111,
       [](sim::ProgramDownloadOptions& o) { o.reported_software_id = 0x3333; }, nullptr, 'I',
       true},
      {"no block transfer: segmented", 0x65, true, 0x1111, nullptr,
       [](sim::SlaveNode& n) { n.set_sdo_block_supported(false); }, 0, true},
      {"reboots when stopped", 0x65, true, 0x1111,
       [](sim::ProgramDownloadOptions& o) { o.reboot_on_stop = true; }, nullptr, 0, true},
  };
  const std::vector<uint8_t> image(20, 0xAA);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig s(program_download_eds());
    auto program = program_download(c.board_software);
    if (c.program) c.program(program);
    auto node = s.add(27, 0, {}, {}, program);
    if (c.knobs) c.knobs(*node);
    s.start(1);
    auto& m = *s.rig.master;
    if (c.expected_id) m.Write<uint32_t>(0x1F55, 27, 0x2222);
    m.Write(0x1F58, 27, image.data(), image.size());
    m.Write<uint32_t>(0x1F81, 27, c.assignment);
    s.rig.boots.clear();
    ASSERT_TRUE(m.Boot(27));
    ASSERT_TRUE(s.rig.boots.wait_for_size(1, 3s));
    EXPECT_EQ(s.rig.boots.items()[0].es, c.es);
    const auto log = node->sdo_log();
    EXPECT_EQ(std::any_of(log.begin(), log.end(),
                          [](const sim::SdoAccess& a) {
                            return a.index == 0x1F50 && a.abort_code == 0;
                          }),
              c.downloaded);
  }
}

TEST(CoappMasterSim, ABasicMasterCallsItsDriversDirectly) {
  SimRig s;
  s.add(28);
  s.sim.start();
  ASSERT_TRUE(s.rig.tap.wait_for_count(0x71C, 1, 2s));
  s.rig.on_loop([] {});
  // A second master, of the synchronous kind, on its own channel of the bus.
  lely::io::CanChannel chan(s.rig.poll, s.rig.exec());
  chan.open(s.rig.ctrl);
  lely::io::Timer timer(s.rig.poll, s.rig.exec(), CLOCK_MONOTONIC);
  auto basic = std::make_unique<BasicMaster>(timer, chan, master_eds(), "", 3);
  auto driver = std::make_unique<RecordingDriver>(nullptr, *basic, 28);
  basic->Reset();
  ASSERT_TRUE(s.rig.tap.wait_for_count(0x71C, 2, 2s));  // boot-up after 0x82
  // The master has handled that boot-up: not listed yet.
  ASSERT_TRUE(driver->boots.wait_for_size(1));
  EXPECT_EQ(driver->boots.items()[0].es, 'A');
  driver->boots.clear();
  driver->states.clear();
  basic->Write<uint32_t>(0x1F81, 28, 5);
  ASSERT_TRUE(basic->Boot(28));
  ASSERT_TRUE(driver->boots.wait_for_size(1));
  EXPECT_EQ(driver->boots.items()[0].es, 0);
  EXPECT_EQ(driver->configs.size(), 1u);
  EXPECT_TRUE(basic->IsReady(28));
  s.sim.node(28)->reboot();
  ASSERT_TRUE(driver->states.wait_for_size(1));
  EXPECT_EQ(driver->states.items()[0], NmtState::BOOTUP);
  s.rig.on_loop([&] {
    driver.reset();
    basic.reset();
  });
}

TEST(CoappMasterSim, BlockDownloadsOfEverySizeAndABlockUploadTheBoardRefuses) {
  SimRig s;
  s.add(29, 0, {sim::ObjectSpec::domain(0x2100, 0, sim::Access::ReadWrite, {})});
  s.start(1);
  auto& m = *s.rig.master;
  // The board answers every block: a loaded machine's delay must not look
  // like a silent board.
  for (std::size_t n : {1, 6, 7, 8, 100, 889, 1000}) {
    std::vector<uint8_t> data(n);
    std::iota(data.begin(), data.end(), static_cast<uint8_t>(n));
    auto w = m.AsyncBlockWrite(nullptr, 29, 0x2100, 0, data, kPatience);
    ASSERT_TRUE(wait_ready(w, s.rig.exec())) << n;
    ASSERT_EQ(abort_code(w), 0u) << n;
    EXPECT_EQ(s.sim.node(29)->read(0x2100, 0), data) << n;
  }
  auto r = m.AsyncBlockRead<std::vector<uint8_t>>(nullptr, 29, 0x2100, 0, kPatience);
  ASSERT_TRUE(wait_ready(r, s.rig.exec()));
  EXPECT_EQ(abort_code(r), static_cast<uint32_t>(SdoErrc::NO_CS));
}

TEST(CoappMasterSim, FirmwareUpdateOfABoardWithProgramDownload) {
  SimRig s(program_download_eds());
  sim::ProgramDownloadOptions program;
  program.software_id = 0x1111;
  auto node = s.add(30, 0, {}, {}, program);
  s.start(1);
  auto& m = *s.rig.master;
  // An image with the boards' information block: magic at 512, id at 548.
  std::vector<uint8_t> image(700, 0xEE);
  const uint8_t magic[4] = {0x49, 0x41, 0x54, 0x4F};
  const uint8_t id[4] = {0x22, 0x22, 0x00, 0x00};
  std::copy(magic, magic + 4, image.begin() + 512);
  std::copy(id, id + 4, image.begin() + 548);
  m.Write<uint32_t>(0x1F55, 30, 0x2222);
  m.Write(0x1F58, 30, image.data(), image.size());
  m.Write<uint32_t>(0x1F81, 30, 0x65);
  s.rig.boots.clear();
  ASSERT_TRUE(m.Boot(30));
  ASSERT_TRUE(s.rig.boots.wait_for_size(1, 3000ms));
  EXPECT_EQ(s.rig.boots.items()[0].es, 0) << s.rig.boots.items()[0].what;
  EXPECT_EQ(node->program_image(), image);
  EXPECT_EQ(node->read_uint(0x1F56, 1), 0x2222u);
  EXPECT_TRUE(m.IsReady(30));
}

}  // namespace
