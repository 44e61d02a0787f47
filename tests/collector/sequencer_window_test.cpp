// A collection's reading window: the calls that write the logs wait only until the collection
// has taken what it reads (ReadingWindow::End), not for the rest of its work; and a collection
// asked for meanwhile is carried out once the one at work is done, never beside it or before
// it. Played against the process's own sequencer, in each section order, in a process of its
// own (the order is read when the sequencer is made): the first collection ends its window and
// then waits for a launch (section order "launch") or a synchronisation (section order
// "stream") on another thread to go through the gate and ask for a collection. Were the window
// still held, that thread would wait for the first collection, which waits for it: the
// watchdog ends the process and the test fails.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "collector/sequencer.h"
#include "tests/support/hosts.h"

namespace {

using vorkel::collect::CollectionBatch;
using vorkel::collect::CollectionRequest;
using vorkel::collect::ReadingWindow;
using vorkel::collect::SectionOrder;
using vorkel::collect::Sequencer;

// What the runner saw, in the child process.
std::atomic<int> runs{0};
std::atomic<bool> first_at_work{false};  // the first collection ended its window
std::atomic<bool> other_through{false};  // the other thread's call went through and asked
std::atomic<bool> overtaken{false};      // a collection began while another was at work
std::atomic<bool> second_trigger_ok{false};

// Fails the child, with a reason on standard error, when a wait would be for good.
void WaitFor(const std::atomic<bool>& flag, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "waited for good: %s\n", what);
      _exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::atomic<bool> at_work{false};

void Runner(const CollectionBatch& batch, const char*, ReadingWindow* reading) {
  if (at_work.exchange(true)) {
    overtaken = true;
  }
  const int run = ++runs;
  reading->End();
  if (run == 1) {
    first_at_work = true;
    WaitFor(other_through, "the other thread's call, while the first collection split");
  } else {
    second_trigger_ok = batch.size() == 1 && std::strcmp(batch.front().trigger, "second") == 0;
  }
  at_work = false;
}

// The scenario, in the child: exits 0 when every check held.
void Play(const char* order) {
  setenv("VORKEL_SECTION_ORDER", order, 1);
  Sequencer& sequencer = Sequencer::Get();
  sequencer.SetRunner(&Runner);
  const rtStream_t stream = vorkel::test::StreamHandle(7);
  std::thread other([&] {
    WaitFor(first_at_work, "the first collection");
    if (sequencer.order() == SectionOrder::kLaunch) {
      // Through the launch gate, which the first collection held while it read.
      const Sequencer::LaunchTicket ticket = sequencer.BeginLaunch(stream);
      sequencer.EndLaunch(ticket, "rtKernelLaunch");
      CollectionRequest second;
      second.trigger = "second";
      second.all_streams = true;
      sequencer.Request(second, "second");
    } else {
      // Into the runtime, which writing calls enter only outside a reading window.
      Sequencer::SyncTicket ticket = sequencer.BeginSync("second", &stream);
      sequencer.LeftRuntime(&ticket);
      sequencer.EndSync(ticket, true);
    }
    other_through = true;
  });
  CollectionRequest first;
  first.trigger = "first";
  first.all_streams = true;
  sequencer.Request(first, "first");
  other.join();
  // The second collection is carried out by whoever comes last: the first one's thread as it
  // ends, here.
  const bool ok = runs.load() == 2 && !overtaken.load() && second_trigger_ok.load();
  if (!ok) {
    std::fprintf(stderr, "runs %d, overtaken %d, second as asked %d\n", runs.load(),
                 overtaken.load() ? 1 : 0, second_trigger_ok.load() ? 1 : 0);
  }
  _exit(ok ? 0 : 4);
}

class ReadingWindowTest : public testing::TestWithParam<const char*> {};

TEST_P(ReadingWindowTest, WritersGoOnOnceTheLogsAreTakenAndTheNextCollectionWaitsItsTurn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Play(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Orders, ReadingWindowTest, testing::Values("launch", "stream"),
                         [](const testing::TestParamInfo<const char*>& order) {
                           return std::string(order.param);
                         });

}  // namespace
