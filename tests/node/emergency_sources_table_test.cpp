// The emergency sources' rules as one table: from a named situation, one
// event, and what the bridge must do next (the sequence, the reads, the
// losses) with the state the source is left in. Both sources are covered by
// rows of their own where the rule is the source's.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "velmarin_can_bridge/node/emergency_sources.hpp"

namespace velmarin_can_bridge::testing::source_table
{
namespace
{

using Sources = EmergencySources;
using Source = Sources::Source;
using Phase = Sources::Phase;
using Loss = Sources::Loss;
using Input = Sources::Input;
using Sequence = Sources::Sequence;

constexpr int64_t kMs = 1000000;
constexpr int64_t kTimeout = 2000 * kMs;
constexpr int64_t kPeriod = 1000 * kMs;

Source other(Source source)
{
  return source == Source::Power ? Source::SelfClean : Source::Power;
}

/// A unit driven as the bridge drives it: every read it asks for is kept
/// until the row answers it.
class Bench
{
public:
  Sources sources;
  int64_t now = 1000 * kMs;
  std::vector<Sources::ReadRequest> asked;

  Sources::Decision take(Sources::Decision decision)
  {
    asked.insert(asked.end(), decision.reads.begin(), decision.reads.end());
    return decision;
  }

  void take(const std::vector<Sources::ReadRequest> & reads)
  {
    asked.insert(asked.end(), reads.begin(), reads.end());
  }

  /// The latest read asked of `source`.
  Sources::ReadRequest last_read(Source source) const
  {
    for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
      if (it->source == source) {
        return *it;
      }
    }
    ADD_FAILURE() << "no read asked";
    return {};
  }

  Sources::Decision answer(Source source, Input input)
  {
    return take(sources.input_read(last_read(source), input, "SDO read failed", now));
  }

  /// Joins, reads `input` before its start, is made ready and started (or held).
  void configure(Source source, Input input, bool held)
  {
    take(sources.joined(source, now));
    answer(source, input);
    take(sources.ready_to_start(source, now));
    take(sources.started(source, held, now));
  }

  /// Configured, started, onboarded and reporting released: the robot runs.
  void run(Source source)
  {
    configure(source, Input::Released, false);
    take(sources.onboarded(source));
    take(sources.process_data(source, false, now));
  }

  void running()
  {
    run(Source::Power);
    run(Source::SelfClean);
    take(sources.process_data(Source::Power, false, now));
  }
};

struct Row
{
  const char * rule;
  /// The situation before the event, and the source the row is about.
  std::function<void(Bench &, Source)> before;
  std::function<Sources::Decision(Bench &, Source)> event;
  Sequence sequence;
  std::size_t reads;
  bool lost;
  bool active;
  Phase phase;
  Loss loss = Loss::None;
};

void running(Bench & bench, Source)
{
  bench.running();
}

/// The robot runs; this source's board was configured again (its own
/// recover) and started, and has not reported yet; the other source is
/// pressed.
void started_not_reporting(Bench & bench, Source source)
{
  bench.running();
  bench.configure(source, Input::Released, false);
  bench.take(bench.sources.process_data(other(source), true, bench.now));
}

/// The other source is pressed; this source's board rebooted, was read
/// released and configured; its start or hold is next.
void ready_under_the_other(Bench & bench, Source source)
{
  bench.running();
  bench.take(bench.sources.process_data(other(source), true, bench.now));
  bench.take(bench.sources.broken(source, Loss::UnexpectedBoot, bench.now));
  bench.take(bench.sources.joined(source, bench.now));
  bench.answer(source, Input::Released);
  bench.take(bench.sources.ready_to_start(source, bench.now));
}

/// The other source is pressed; this source's board rebooted and joined
/// again, read released before its start and held since.
void held_since_joined(Bench & bench, Source source)
{
  bench.running();
  bench.take(bench.sources.process_data(other(source), true, bench.now));
  bench.take(bench.sources.broken(source, Loss::UnexpectedBoot, bench.now));
  bench.configure(source, Input::Released, true);
}

/// This source's board, held since it joined, was read released for the
/// release at hand, which waits for the other source's first process data:
/// the other board was configured again and started after its loss.
void held_read_waiting_for_the_other(Bench & bench, Source source)
{
  held_since_joined(bench, source);
  bench.take(bench.sources.joined(other(source), bench.now));
  bench.answer(other(source), Input::Released);
  bench.take(bench.sources.ready_to_start(other(source), bench.now));  // asks this board
  bench.take(bench.sources.started(other(source), false, bench.now));
  bench.answer(source, Input::Released);
}

const std::array<std::string, 2> kBoards{"power_board", "selfclean_board"};

/// The other source is pressed and this one held since it joined; the
/// recover read this board released and was refused for the other.
void read_for_a_refused_recover(Bench & bench, Source source)
{
  held_since_joined(bench, source);
  bench.take(bench.sources.recover_reads());
  bench.answer(source, Input::Released);
  EXPECT_NE(bench.sources.recover(bench.now, kTimeout, kBoards), "");
}

/// Both boards held since they joined under a software stop.
void held_under_the_software_stop(Bench & bench, Source source)
{
  bench.sources.software_stopped();
  bench.configure(source, Input::Released, true);
  bench.configure(other(source), Input::Released, true);
}

/// Both boards held since they joined under a software stop; the recover
/// read them released and started them. The other board reports, this one
/// has sent nothing since.
void started_on_the_recovers_read(Bench & bench, Source source)
{
  held_under_the_software_stop(bench, source);
  bench.take(bench.sources.recover_reads());
  bench.answer(source, Input::Released);
  bench.answer(other(source), Input::Released);
  EXPECT_EQ(bench.sources.recover(bench.now, kTimeout, kBoards), "");
  bench.take(bench.sources.process_data(other(source), false, bench.now));
}

/// As started_on_the_recovers_read, then silent for longer than the time-out:
/// lost by its silence.
void silent_since_the_recovers_read(Bench & bench, Source source)
{
  started_on_the_recovers_read(bench, source);
  bench.now += kTimeout + 1;
  bench.take(bench.sources.process_data(other(source), false, bench.now));
  bench.take(bench.sources.tick(bench.now, kTimeout, false));
}

std::vector<Row> rows()
{
  std::vector<Row> table;
  // Every break in a board's life is a loss and a new epoch.
  for (const Loss cause : {Loss::UnexpectedBoot, Loss::StartLost, Loss::HeartbeatTimeout,
      Loss::FirmwareUpdate, Loss::Removed, Loss::StartFailed, Loss::DuplicateIdentity})
  {
    table.push_back({Sources::loss_name(cause), running,
        [cause](Bench & b, Source s) {return b.take(b.sources.broken(s, cause, b.now));},
        Sequence::Stop, 0, true, true, Phase::Down, cause});
  }
  table.push_back({"a second break while lost stops nothing more",
      [](Bench & b, Source s) {
        b.running();
        b.take(b.sources.broken(s, Loss::HeartbeatTimeout, b.now));
      },
      [](Bench & b, Source s) {return b.take(b.sources.broken(s, Loss::UnexpectedBoot, b.now));},
      Sequence::None, 0, true, true, Phase::Down, Loss::UnexpectedBoot});

  // A reading counts only in its epoch.
  table.push_back({"an SDO answer asked before a break is stale", held_since_joined,
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(other(s), false, b.now));  // asks the held board
        const Sources::ReadRequest asked = b.last_read(s);
        b.take(b.sources.broken(s, Loss::UnexpectedBoot, b.now));
        return b.take(b.sources.input_read(asked, Input::Released, "", b.now));
      },
      Sequence::None, 0, false, true, Phase::Down, Loss::UnexpectedBoot});
  table.push_back({"an SDO answer to an earlier read of the same epoch is stale",
      held_since_joined,
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(other(s), false, b.now));
        const Sources::ReadRequest first = b.last_read(s);
        b.answer(s, Input::Unreadable);
        b.sources.software_stopped();
        b.take(b.sources.recover_reads());  // asks again
        return b.take(b.sources.input_read(first, Input::Released, "", b.now));
      },
      Sequence::None, 0, false, true, Phase::Held});
  table.push_back({"process data after a lost start releases nothing before the board "
      "is configured again",
      [](Bench & b, Source s) {
        b.running();
        b.take(b.sources.broken(s, Loss::StartLost, b.now));
      },
      [](Bench & b, Source s) {return b.take(b.sources.process_data(s, false, b.now));},
      Sequence::None, 0, false, true, Phase::Down, Loss::StartLost});
  table.push_back({"a pressed reading counts whatever the board's phase",
      [](Bench & b, Source s) {
        b.running();
        b.take(b.sources.joined(s, b.now));   // a reconfiguration of a running board
      },
      [](Bench & b, Source s) {return b.take(b.sources.process_data(s, true, b.now));},
      Sequence::Stop, 0, false, true, Phase::Configuring});

  // Released only while configured and started in the epoch.
  table.push_back({"a board not heard and heard again is configured again, still lost",
      [](Bench & b, Source s) {
        b.running();
        b.take(b.sources.broken(s, Loss::HeartbeatTimeout, b.now));
      },
      [](Bench & b, Source s) {
        const Sources::Decision decision = b.take(b.sources.returned(s));
        EXPECT_EQ(decision.configure_again, std::vector<Source>{s});
        return decision;
      },
      Sequence::None, 0, false, true, Phase::Down, Loss::HeartbeatTimeout});
  table.push_back({"a started board not reporting yet waits for its process data",
      started_not_reporting,
      [](Bench & b, Source s) {return b.take(b.sources.process_data(other(s), false, b.now));},
      Sequence::None, 0, false, false, Phase::Started});
  table.push_back({"its first process data releases the robot", started_not_reporting,
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(other(s), false, b.now));
        return b.take(b.sources.process_data(s, false, b.now));
      },
      Sequence::Release, 0, false, false, Phase::Started});
  table.push_back({"an SDO answer sampled before the process data that shows a press "
      "releases nothing",
      [](Bench & b, Source s) {
        b.running();
        b.configure(s, Input::Released, false);   // started, not reporting yet
        b.sources.software_stopped();
        b.take(b.sources.recover_reads());        // asks it
        b.take(b.sources.process_data(s, true, b.now));
      },
      [](Bench & b, Source s) {return b.answer(s, Input::Released);},
      Sequence::None, 0, false, true, Phase::Started});
  table.push_back({"a rebooted board read released releases at its start",
      [](Bench & b, Source s) {
        b.running();
        b.take(b.sources.broken(s, Loss::UnexpectedBoot, b.now));
        b.take(b.sources.joined(s, b.now));
        b.answer(s, Input::Released);
      },
      [](Bench & b, Source s) {return b.take(b.sources.ready_to_start(s, b.now));},
      Sequence::Release, 0, false, false, Phase::Ready});
  table.push_back({"a board whose start failed is read, but never released, before it "
      "is configured again",
      [](Bench & b, Source s) {
        b.running();
        b.take(b.sources.joined(s, b.now));
        b.answer(s, Input::Released);
      },
      [](Bench & b, Source s) {return b.take(b.sources.broken(s, Loss::StartFailed, b.now));},
      Sequence::Stop, 0, true, true, Phase::Down, Loss::StartFailed});
  table.push_back({"a read released before the start stays unreleased while configuring",
      [](Bench & b, Source s) {
        b.running();
        b.take(b.sources.broken(s, Loss::StartFailed, b.now));
        b.take(b.sources.joined(s, b.now));
      },
      [](Bench & b, Source s) {return b.answer(s, Input::Released);},
      Sequence::None, 0, false, true, Phase::Configuring});
  table.push_back({"an unreadable input counts as pressed",
      [](Bench & b, Source s) {
        b.running();
        b.take(b.sources.joined(s, b.now));
      },
      [](Bench & b, Source s) {return b.answer(s, Input::Unreadable);},
      Sequence::Stop, 0, false, true, Phase::Configuring});

  // A board held since it joined is read again before any release.
  table.push_back({"the other source's release reads the held board first", held_since_joined,
      [](Bench & b, Source s) {return b.take(b.sources.process_data(other(s), false, b.now));},
      Sequence::None, 1, false, false, Phase::Held});
  table.push_back({"read pressed, the robot stays stopped", held_since_joined,
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(other(s), false, b.now));
        return b.answer(s, Input::Pressed);
      },
      Sequence::Stop, 0, false, true, Phase::Held});
  table.push_back({"read unreadable because the board answers too late, the robot stays "
      "stopped", held_since_joined,
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(other(s), false, b.now));
        return b.take(b.sources.input_read(
          b.last_read(s), Input::Unreadable, "SDO answers later than 50 ms", b.now));
      },
      Sequence::Stop, 0, false, true, Phase::Held});
  table.push_back({"a held board's late answers refuse every recover; in time again, the "
      "recover reads it released", held_since_joined,
      [](Bench & b, Source s) {
        const std::string late = "SDO answers later than 50 ms";
        b.take(b.sources.process_data(other(s), false, b.now));
        b.take(b.sources.input_read(b.last_read(s), Input::Unreadable, late, b.now));
        for (int recover = 0; recover < 2; ++recover) {
          b.take(b.sources.recover_reads());
          b.take(b.sources.input_read(b.last_read(s), Input::Unreadable, late, b.now));
          EXPECT_NE(b.sources.recover(b.now, kTimeout, kBoards).find(
              "input unreadable (" + late + ")"), std::string::npos);
        }
        b.take(b.sources.recover_reads());
        b.answer(s, Input::Released);
        EXPECT_EQ(b.sources.recover(b.now, kTimeout, kBoards), "");
        return Sources::Decision{};
      },
      Sequence::None, 0, false, false, Phase::Started});
  table.push_back({"read released, the robot is released and the board started",
      held_since_joined,
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(other(s), false, b.now));
        return b.answer(s, Input::Released);
      },
      Sequence::Release, 0, false, false, Phase::Started});
  table.push_back({"the other source's release between a board's configuration and its hold "
      "does not rest on the configuration's read",
      ready_under_the_other,
      [](Bench & b, Source s) {return b.take(b.sources.process_data(other(s), false, b.now));},
      Sequence::None, 0, false, false, Phase::Ready});
  table.push_back({"held then, the board is read before the release", ready_under_the_other,
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(other(s), false, b.now));
        return b.take(b.sources.started(s, true, b.now));
      },
      Sequence::None, 1, false, false, Phase::Held});
  table.push_back({"a board held since it joined and read pressed waits for the recover",
      [](Bench & b, Source s) {
        held_since_joined(b, s);
        b.take(b.sources.process_data(other(s), false, b.now));
        b.answer(s, Input::Pressed);
        b.now += kPeriod;
      },
      [](Bench & b, Source) {return b.take(b.sources.tick(b.now, kTimeout, true));},
      Sequence::None, 0, false, true, Phase::Held});

  // A started board that goes quiet is lost; its next process data returns it.
  table.push_back({"silent longer than the time-out", running,
      [](Bench & b, Source) {
        b.now += kTimeout + 1;
        return b.take(b.sources.tick(b.now, kTimeout, false));
      },
      Sequence::Stop, 0, true, true, Phase::Started, Loss::ProcessDataTimeout});
  table.push_back({"silence while the robot's stop holds the boards counts for nothing",
      running,
      [](Bench & b, Source) {
        b.now += kTimeout + 1;
        return b.take(b.sources.tick(b.now, kTimeout, true));
      },
      Sequence::None, 0, false, false, Phase::Started});
  table.push_back({"a silent source's released process data releases",
      [](Bench & b, Source s) {
        b.running();
        b.now += kTimeout + 1;
        b.take(b.sources.tick(b.now, kTimeout, false));  // both silent
        b.take(b.sources.process_data(other(s), false, b.now));
      },
      [](Bench & b, Source s) {return b.take(b.sources.process_data(s, false, b.now));},
      Sequence::Release, 0, false, false, Phase::Started});
  table.push_back({"a source silent again after it reported is lost again",
      [](Bench & b, Source s) {
        b.running();
        b.now += kTimeout + 1;
        b.take(b.sources.tick(b.now, kTimeout, false));
        b.take(b.sources.process_data(other(s), false, b.now));
        b.take(b.sources.process_data(s, false, b.now));
        b.take(b.sources.process_data(other(s), false, b.now + kTimeout));
        b.now += kTimeout + 1;
      },
      [](Bench & b, Source) {return b.take(b.sources.tick(b.now, kTimeout, false));},
      Sequence::Stop, 0, true, true, Phase::Started, Loss::ProcessDataTimeout});
  // Lost by its silence, a source is back only by its own process data.
  table.push_back({"the recover does not read a source lost by its silence",
      silent_since_the_recovers_read,
      [](Bench & b, Source) {
        Sources::Decision decision;
        decision.reads = b.sources.recover_reads();
        return b.take(decision);
      },
      Sequence::None, 0, false, true, Phase::Started, Loss::ProcessDataTimeout});
  table.push_back({"a released SDO answer asked before its silence does not release it",
      [](Bench & b, Source s) {
        started_on_the_recovers_read(b, s);
        b.take(b.sources.recover_reads());   // asks it: no process data yet
        b.now += kTimeout + 1;
        b.take(b.sources.process_data(other(s), false, b.now));
        b.take(b.sources.tick(b.now, kTimeout, false));
      },
      [](Bench & b, Source s) {return b.answer(s, Input::Released);},
      Sequence::None, 0, false, true, Phase::Started, Loss::ProcessDataTimeout});
  table.push_back({"its own released process data releases it", silent_since_the_recovers_read,
      [](Bench & b, Source s) {return b.take(b.sources.process_data(s, false, b.now));},
      Sequence::Release, 0, false, false, Phase::Started});
  // Beating on, it sends no process data until it is configured again.
  table.push_back({"a board silent while it beats is configured again, still lost",
      silent_since_the_recovers_read,
      [](Bench & b, Source s) {
        const Sources::Decision decision = b.take(b.sources.returned(s));
        EXPECT_EQ(decision.configure_again, std::vector<Source>{s});
        return decision;
      },
      Sequence::None, 0, false, true, Phase::Down, Loss::ProcessDataTimeout});
  table.push_back({"once its configuration is asked, its process data before it releases "
      "nothing",
      [](Bench & b, Source s) {
        silent_since_the_recovers_read(b, s);
        b.take(b.sources.returned(s));
      },
      [](Bench & b, Source s) {return b.take(b.sources.process_data(s, false, b.now));},
      Sequence::None, 0, false, true, Phase::Down, Loss::ProcessDataTimeout});
  table.push_back({"... nor does a press end what its silence asked for",
      [](Bench & b, Source s) {
        silent_since_the_recovers_read(b, s);
        b.take(b.sources.returned(s));
      },
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(s, true, b.now));
        const Sources::Decision decision = b.take(b.sources.returned(s));
        EXPECT_EQ(decision.configure_again, std::vector<Source>{s});
        return decision;
      },
      Sequence::None, 0, false, true, Phase::Down, Loss::ProcessDataTimeout});
  table.push_back({"configured again after its silence, its read releases the stop",
      [](Bench & b, Source s) {
        b.running();
        b.now += kTimeout + 1;
        b.take(b.sources.process_data(other(s), false, b.now));
        b.take(b.sources.tick(b.now, kTimeout, false));
        b.take(b.sources.joined(s, b.now));
        b.answer(s, Input::Released);
      },
      [](Bench & b, Source s) {return b.take(b.sources.ready_to_start(s, b.now));},
      Sequence::Release, 0, false, false, Phase::Ready});
  table.push_back({"a reporting board is not configured again", running,
      [](Bench & b, Source s) {
        const Sources::Decision decision = b.take(b.sources.returned(s));
        EXPECT_TRUE(decision.configure_again.empty());
        return decision;
      },
      Sequence::None, 0, false, false, Phase::Started});

  // A held board's reading counts only for the release it was read for.
  table.push_back({"a press of the other source ends the held board's released reading: "
      "the next release reads it again",
      held_read_waiting_for_the_other,
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(other(s), true, b.now));
        return b.take(b.sources.process_data(other(s), false, b.now));
      },
      Sequence::None, 1, false, false, Phase::Held});
  table.push_back({"a read in flight when the other source is pressed counts for no later "
      "release",
      held_since_joined,
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(other(s), false, b.now));   // asks the held board
        const Sources::ReadRequest asked = b.last_read(s);
        b.take(b.sources.process_data(other(s), true, b.now));
        b.take(b.sources.process_data(other(s), false, b.now));
        const Sources::Decision decision =
          b.take(b.sources.input_read(asked, Input::Released, "", b.now));
        EXPECT_TRUE(decision.stale);
        return decision;
      },
      Sequence::None, 0, false, false, Phase::Held});
  table.push_back({"its answer while the other source is pressed counts for nothing",
      held_since_joined,
      [](Bench & b, Source s) {
        b.take(b.sources.process_data(other(s), false, b.now));
        b.take(b.sources.process_data(other(s), true, b.now));
        const Sources::Decision decision = b.answer(s, Input::Released);
        EXPECT_TRUE(decision.stale);
        return decision;
      },
      Sequence::None, 0, false, false, Phase::Held});
  table.push_back({"a refused recover's reading counts for no later release: the next one "
      "reads the held board again",
      read_for_a_refused_recover,
      [](Bench & b, Source s) {return b.take(b.sources.process_data(other(s), false, b.now));},
      Sequence::None, 1, false, false, Phase::Held});
  // A stop between the recover's reads and its decision refuses it, and the
  // refused recover changes nothing: the software stop stays in force.
  table.push_back({"a software stop asked during the recover's reads overtakes it",
      held_under_the_software_stop,
      [](Bench & b, Source s) {
        b.take(b.sources.recover_reads());
        b.answer(s, Input::Released);
        b.answer(other(s), Input::Released);
        b.sources.software_stopped();
        EXPECT_EQ(b.sources.recover(b.now, kTimeout, kBoards), Sources::kOvertaken);
        EXPECT_TRUE(b.sources.software_stop());
        return Sources::Decision{};
      },
      Sequence::None, 0, false, false, Phase::Held});
  table.push_back({"a loss during the recover's reads refuses it; the software stop outlives "
      "the lost board's return",
      held_under_the_software_stop,
      [](Bench & b, Source s) {
        b.take(b.sources.recover_reads());
        b.answer(s, Input::Released);
        b.take(b.sources.broken(other(s), Loss::HeartbeatTimeout, b.now));
        EXPECT_NE(b.sources.recover(b.now, kTimeout, kBoards), "");
        EXPECT_TRUE(b.sources.software_stop());
        // Back and read released: with the software stop in force it is
        // held, and nothing releases.
        Sources::Decision back = b.take(b.sources.joined(other(s), b.now));
        back.reads.clear();   // answered here
        back.absorb(b.answer(other(s), Input::Released));
        back.absorb(b.take(b.sources.ready_to_start(other(s), b.now)));
        back.absorb(b.take(b.sources.started(other(s), true, b.now)));
        return back;
      },
      Sequence::None, 0, false, false, Phase::Held});
  return table;
}

TEST(EmergencySourcesTable, EachRuleForEachSource)
{
  for (const Row & row : rows()) {
    for (const Source source : {Source::Power, Source::SelfClean}) {
      SCOPED_TRACE(std::string(row.rule) +
        (source == Source::Power ? " (power)" : " (self-clean)"));
      Bench bench;
      row.before(bench, source);
      const Sources::Decision decision = row.event(bench, source);
      EXPECT_EQ(decision.sequence, row.sequence);
      EXPECT_EQ(decision.reads.size(), row.reads);
      EXPECT_EQ(!decision.lost.empty(), row.lost);
      const Sources::SourceState & state = bench.sources.source(source);
      EXPECT_EQ(state.active, row.active);
      EXPECT_EQ(state.phase, row.phase);
      EXPECT_EQ(state.loss, row.loss);
    }
  }
}

TEST(EmergencySourcesTable, TheStartAndTheReconciliation)
{
  Bench bench;
  for (const Source source : {Source::Power, Source::SelfClean}) {
    bench.configure(source, Input::Released, false);
  }
  // Process data before either board is onboarded does not reconcile.
  EXPECT_EQ(bench.take(bench.sources.process_data(Source::Power, false, bench.now)).sequence,
    Sequence::None);
  EXPECT_EQ(bench.take(bench.sources.process_data(Source::SelfClean, false, bench.now)).sequence,
    Sequence::None);
  bench.sources.onboarded(Source::Power);
  bench.sources.onboarded(Source::SelfClean);
  EXPECT_EQ(bench.take(bench.sources.process_data(Source::Power, false, bench.now)).sequence,
    Sequence::None);
  EXPECT_EQ(bench.take(bench.sources.process_data(Source::SelfClean, false, bench.now)).sequence,
    Sequence::Reconcile);
  EXPECT_EQ(bench.take(bench.sources.process_data(Source::Power, false, bench.now)).sequence,
    Sequence::None);

  // A source pressed before its start stops the robot at once.
  Bench pressed;
  pressed.take(pressed.sources.joined(Source::Power, pressed.now));
  EXPECT_EQ(pressed.answer(Source::Power, Input::Pressed).sequence, Sequence::Stop);
}

// What ends the stop in force, as an update's answer tells it: the software
// stop and a board held pressed or unreadable wait for the recover; a lost
// board (the other source board being updated, say), a board being
// configured and a started board's pressed input release it by themselves.
TEST(EmergencySourcesTable, WhatReleasesTheStop)
{
  using Release = Sources::Release;
  const struct
  {
    const char * situation;
    std::function<void(Bench &, Source)> make;
    Release expected;
  } cases[] = {
    {"running", [](Bench &, Source) {}, Release::None},
    {"the software stop", [](Bench & b, Source) {b.sources.software_stopped();},
      Release::Recover},
    {"this source's board being updated", [](Bench & b, Source s) {
        b.take(b.sources.broken(s, Loss::FirmwareUpdate, b.now));
      }, Release::ByItself},
    {"both source boards being updated", [](Bench & b, Source s) {
        b.take(b.sources.broken(s, Loss::FirmwareUpdate, b.now));
        b.take(b.sources.broken(other(s), Loss::FirmwareUpdate, b.now));
      }, Release::ByItself},
    {"one board updated, the other back and held after its update", [](Bench & b, Source s) {
        b.take(b.sources.broken(s, Loss::FirmwareUpdate, b.now));
        b.take(b.sources.broken(other(s), Loss::FirmwareUpdate, b.now));
        b.configure(other(s), Input::Released, true);
      }, Release::ByItself},
    {"a lost board under the software stop", [](Bench & b, Source s) {
        b.sources.software_stopped();
        b.take(b.sources.broken(s, Loss::HeartbeatTimeout, b.now));
      }, Release::Recover},
    {"a lost board being configured again", [](Bench & b, Source s) {
        b.take(b.sources.broken(s, Loss::UnexpectedBoot, b.now));
        b.take(b.sources.joined(s, b.now));
      }, Release::ByItself},
    {"a started board's input pressed", [](Bench & b, Source s) {
        b.take(b.sources.process_data(s, true, b.now));
      }, Release::ByItself},
    {"a board held pressed since it joined", [](Bench & b, Source s) {
        b.take(b.sources.broken(s, Loss::UnexpectedBoot, b.now));
        b.configure(s, Input::Pressed, true);
      }, Release::Recover},
    {"a board held unreadable since it joined", [](Bench & b, Source s) {
        b.take(b.sources.broken(s, Loss::UnexpectedBoot, b.now));
        b.configure(s, Input::Unreadable, true);
      }, Release::Recover},
  };
  for (const Source source : {Source::Power, Source::SelfClean}) {
    for (const auto & c : cases) {
      SCOPED_TRACE(std::string(c.situation) + (source == Source::Power ? " (power)" : " (self-clean)"));
      Bench bench;
      bench.running();
      c.make(bench, source);
      EXPECT_EQ(bench.sources.release_of_stop(), c.expected);
    }
  }
}

TEST(EmergencySourcesTable, TheRecoverReadsHeldBoardsAndNamesEveryBlockingSource)
{
  const std::array<std::string, 2> boards{"power_board", "selfclean_board"};

  // Both lost: both named; the recover asks for the failed one's
  // configuration and says so.
  Bench lost;
  lost.running();
  lost.sources.software_stopped();
  lost.take(lost.sources.broken(Source::Power, Loss::HeartbeatTimeout, lost.now));
  lost.take(lost.sources.broken(Source::SelfClean, Loss::StartFailed, lost.now,
    "PDO 0x1800 step 7 (enable)"));
  EXPECT_TRUE(lost.sources.recover_reads().empty());
  EXPECT_EQ(lost.sources.recover_configurations(), std::vector<Source>{Source::SelfClean});
  EXPECT_EQ(lost.sources.recover(lost.now, kTimeout, boards),
    "power_board: board lost (heartbeat_timeout); "
    "selfclean_board: being configured again; recover again once it is back");
  EXPECT_TRUE(lost.sources.software_stop());
  // Its configuration failed again: the answer says where, whatever came
  // between (a reboot, a configuration that failed at its start).
  lost.take(lost.sources.broken(Source::SelfClean, Loss::UnexpectedBoot, lost.now));
  lost.take(lost.sources.joined(Source::SelfClean, lost.now));
  lost.answer(Source::SelfClean, Input::Released);
  lost.take(lost.sources.ready_to_start(Source::SelfClean, lost.now));
  lost.take(lost.sources.broken(Source::SelfClean, Loss::StartFailed, lost.now,
    "its NMT Start"));
  EXPECT_TRUE(lost.sources.recover_reads().empty());
  EXPECT_EQ(lost.sources.recover(lost.now, kTimeout, boards),
    "power_board: board lost (heartbeat_timeout); "
    "selfclean_board: its configuration failed again at its NMT Start");
  // Started at last, a later failure is a first one again.
  lost.take(lost.sources.joined(Source::SelfClean, lost.now));
  lost.answer(Source::SelfClean, Input::Released);
  lost.take(lost.sources.ready_to_start(Source::SelfClean, lost.now));
  lost.take(lost.sources.started(Source::SelfClean, true, lost.now));
  lost.take(lost.sources.broken(Source::SelfClean, Loss::StartFailed, lost.now,
    "PDO 0x1800 step 7 (enable)"));
  EXPECT_EQ(lost.sources.recover(lost.now, kTimeout, boards),
    "power_board: board lost (heartbeat_timeout); "
    "selfclean_board: being configured again; recover again once it is back");

  // Held since joined under a software stop: the recover reads each board.
  Bench held;
  held.sources.software_stopped();
  held.configure(Source::Power, Input::Released, true);
  held.configure(Source::SelfClean, Input::Released, true);
  std::vector<Sources::ReadRequest> reads = held.sources.recover_reads();
  ASSERT_EQ(reads.size(), 2u);
  held.sources.input_read(reads[0], Input::Pressed, "", held.now);
  held.sources.input_read(reads[1], Input::Released, "", held.now);
  EXPECT_EQ(held.sources.recover(held.now, kTimeout, boards), "power_board: input pressed");
  // Released meanwhile: read again, granted, and the boards count as started.
  reads = held.sources.recover_reads();
  ASSERT_EQ(reads.size(), 2u);
  held.sources.input_read(reads[0], Input::Released, "", held.now);
  held.sources.input_read(reads[1], Input::Released, "", held.now);
  EXPECT_EQ(held.sources.recover(held.now, kTimeout, boards), "");
  EXPECT_FALSE(held.sources.software_stop());
  EXPECT_EQ(held.sources.source(Source::Power).phase, Phase::Started);

  // A board held while the recover read the others has no read of it yet.
  Bench late;
  late.sources.software_stopped();
  late.configure(Source::Power, Input::Released, true);
  late.take(late.sources.joined(Source::SelfClean, late.now));
  late.answer(Source::SelfClean, Input::Released);
  late.take(late.sources.ready_to_start(Source::SelfClean, late.now));
  reads = late.sources.recover_reads();
  ASSERT_EQ(reads.size(), 1u);
  late.sources.input_read(reads[0], Input::Released, "", late.now);
  late.take(late.sources.started(Source::SelfClean, true, late.now));
  EXPECT_TRUE(late.sources.recover_needs_reads());
  for (const Sources::ReadRequest & read : late.sources.recover_reads()) {
    late.sources.input_read(read, Input::Released, "", late.now);
  }
  EXPECT_FALSE(late.sources.recover_needs_reads());
  EXPECT_EQ(late.sources.recover(late.now, kTimeout, boards), "");

  // A source never on the bus, and one unreadable.
  Bench absent;
  absent.sources.software_stopped();
  absent.configure(Source::Power, Input::Unreadable, true);
  for (const Sources::ReadRequest & read : absent.sources.recover_reads()) {
    absent.sources.input_read(read, Input::Unreadable, "SDO read failed", absent.now);
  }
  EXPECT_EQ(absent.sources.recover(absent.now, kTimeout, boards),
    "power_board: input unreadable (SDO read failed); "
    "selfclean_board: no reading of its input yet");

  // Lost by its silence, whatever it did before: not read, but configured
  // again, and the answer says so.
  Bench silent_on_read;
  silent_since_the_recovers_read(silent_on_read, Source::Power);
  silent_on_read.sources.software_stopped();
  EXPECT_TRUE(silent_on_read.sources.recover_reads().empty());
  EXPECT_EQ(silent_on_read.sources.recover_configurations(), std::vector<Source>{Source::Power});
  EXPECT_EQ(silent_on_read.sources.recover(silent_on_read.now, kTimeout, boards),
    "power_board: being configured again; recover again once it is back");
  Bench silent_after_reporting;
  silent_after_reporting.running();
  silent_after_reporting.now += kTimeout + 1;
  silent_after_reporting.take(silent_after_reporting.sources.process_data(
      Source::Power, false, silent_after_reporting.now));
  silent_after_reporting.take(silent_after_reporting.sources.tick(
      silent_after_reporting.now, kTimeout, false));
  silent_after_reporting.sources.software_stopped();
  EXPECT_TRUE(silent_after_reporting.sources.recover_reads().empty());
  EXPECT_EQ(silent_after_reporting.sources.recover(silent_after_reporting.now, kTimeout, boards),
    "selfclean_board: being configured again; recover again once it is back");
}

}  // namespace
}  // namespace velmarin_can_bridge::testing::source_table
