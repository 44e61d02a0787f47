// Launches racing on one stream: the runtime takes them in one order and they may be recorded
// in the other, so each of them is told, as it is recorded, whether another launch on its
// stream was in progress at any time during its own. A table of interleavings, played on one
// thread against the sequencer itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "collector/sequencer.h"
#include "tests/support/hosts.h"

namespace {

using vorkel::collect::Sequencer;

struct Interleaving {
  const char* name;
  // Steps: "bX" begins launch X, "rX" records it, "eX" ends it (after "rX", or alone: refused
  // by the runtime).
  std::vector<std::string> steps;
  std::map<char, bool> overlapped;  // what each recorded launch is told
};

void PrintTo(const Interleaving& interleaving, std::ostream* out) {
  *out << interleaving.name;
}

class StreamOverlapTest : public testing::TestWithParam<Interleaving> {};

TEST_P(StreamOverlapTest, EachRecordedLaunchIsToldWhetherAnotherWasInProgress) {
  static int streams = 0;
  const rtStream_t stream = vorkel::test::StreamHandle(100 + streams++);
  Sequencer& sequencer = Sequencer::Get();
  ASSERT_EQ(sequencer.order(), vorkel::collect::SectionOrder::kStream);
  std::map<char, Sequencer::LaunchTicket> tickets;
  std::map<char, bool> told;
  for (const std::string& step : GetParam().steps) {
    const char launch = step[1];
    switch (step[0]) {
      case 'b':
        tickets[launch] = sequencer.BeginLaunch(stream);
        break;
      case 'r':
        told[launch] = Sequencer::RecordedOnStream(tickets.at(launch));
        break;
      case 'e':
        sequencer.EndLaunch(tickets.at(launch), "rtKernelLaunch");
        break;
    }
  }
  EXPECT_EQ(told, GetParam().overlapped);
}

INSTANTIATE_TEST_SUITE_P(
    Interleavings, StreamOverlapTest,
    testing::Values(Interleaving{"one_after_another",
                                 {"bA", "rA", "eA", "bB", "rB", "eB"},
                                 {{'A', false}, {'B', false}}},
                    Interleaving{"the_first_recorded_first",
                                 {"bA", "bB", "rA", "eA", "rB", "eB"},
                                 {{'A', true}, {'B', true}}},
                    Interleaving{"the_second_recorded_first",
                                 {"bA", "bB", "rB", "eB", "rA", "eA"},
                                 {{'A', true}, {'B', true}}},
                    // B began while A was in progress and C while B was: each of them knows.
                    Interleaving{"a_chain",
                                 {"bA", "bB", "rA", "eA", "bC", "rB", "eB", "rC", "eC"},
                                 {{'A', true}, {'B', true}, {'C', true}}},
                    // B began after A was recorded, before A's call ended: A's section is placed.
                    Interleaving{"begun_after_the_first_was_recorded",
                                 {"bA", "rA", "bB", "eA", "rB", "eB"},
                                 {{'A', false}, {'B', false}}},
                    // A launch the runtime refused leaves no section to be confused with.
                    Interleaving{"refused_before", {"bA", "eA", "bB", "rB", "eB"}, {{'B', false}}},
                    Interleaving{"refused_while_the_other_was_in_progress",
                                 {"bA", "bB", "eA", "rB", "eB"},
                                 {{'B', false}}},
                    Interleaving{"recorded_before_the_refused_one_ended",
                                 {"bA", "bB", "rB", "eB", "eA", "bC", "rC", "eC"},
                                 {{'B', true}, {'C', false}}}),
    [](const testing::TestParamInfo<Interleaving>& row) { return std::string(row.param.name); });

}  // namespace
