// The program's forked descendants that launch kernels.
//
// A child made by fork() passes every runtime call straight through (collector/lifecycle.h),
// but its simulator writes into the per-core logs it inherited, which are the parent's: a
// section it writes there would be handed by position to one of the parent's kernels. The
// parent cannot tell such a section apart, so it tells which of its collections may hold one.
//
// One small page of shared anonymous memory is made with the collector, before any child can
// be made, and every descendant inherits it (children, grandchildren, any depth; not across
// exec, which starts a collector of its own). A descendant's launch entry point counts its
// launch call there, under its process id, with atomics only: no lock, no allocation, so that
// a child made while another thread of the parent held anything is never held up. The count
// moves before the call reaches the runtime, so a section a launch writes is never in a log
// before its count is on the page.
//
// The parent's collections look at the page. A descendant's simulator may write a section at
// any time while the descendant lives once it has launched (during the launch call, or when it
// synchronises), so every collection from the one that first sees it launched to the first one
// that began after it had ended is said to be unsure. Internal to the library.
#ifndef VORKEL_COLLECTOR_DESCENDANTS_H_
#define VORKEL_COLLECTOR_DESCENDANTS_H_

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace vorkel::collect {

// How many launching descendants the page tells apart. Those beyond share one count, under
// process id 0.
constexpr size_t kDescendantSlots = 250;

// Collections in a row that find the same descendants running, with no launch call since,
// are each said in a WARNING up to this many times; the later ones are marked in the manifest
// only, until a launch call or an end changes what they find. A long-lived child would
// otherwise add a line to every collection of the parent's.
constexpr size_t kRepeatedDescendantWarnings = 10;

// A descendant whose sections a collection may have read.
struct DescendantLaunches {
  pid_t pid = 0;              // 0: the descendants beyond kDescendantSlots, together
  uint64_t launch_calls = 0;  // its launch calls so far, accepted by the runtime or not
  bool ended = false;         // it had ended before the collection read the logs

  bool operator==(const DescendantLaunches& o) const {
    return pid == o.pid && launch_calls == o.launch_calls && ended == o.ended;
  }
};

// Makes the shared page. Called once, before the first child can matter (WatchForks); a page
// that cannot be made leaves the descendants' launches untold, which the collections say.
void OpenDescendantPage() noexcept;

// Counts a launch call of a forked descendant; nothing in the collecting process itself.
// Called by the launch entry points on their way straight through to the runtime, before the
// call. Async-signal-safe.
void NoteDescendantLaunch() noexcept;

// The collecting process's side: what its collections have already accounted for. Not
// thread-safe: one collection runs at a time.
class DescendantWatch {
 public:
  DescendantWatch();

  // Before a collection reads the logs: which launching descendants have ended by now, so
  // that everything they ever wrote is in what it reads.
  void BeforeRead();
  // After it has read them: the descendants whose sections may be among those read, by slot.
  // A descendant seen ended before the read is not named again by later collections.
  std::vector<DescendantLaunches> AfterRead();

  // Whether AfterRead, called now, would find a descendant; changes nothing. A collection
  // whose reading so far finds none may describe the launches it has settled at once: no
  // section it has read can be a descendant's, since a descendant's count moves before its
  // section can be in a log.
  bool MayFind() const;

  // False when the page could not be made: descendants' launches cannot be told.
  bool watching() const;
  // How many collections in a row, the last AfterRead's included, found exactly what the one
  // before them found, every descendant still running: 0 when it found something new.
  size_t repeats() const { return repeats_; }

 private:
  struct Seen {
    bool ended_before_read = false;  // at the last BeforeRead
    bool finished = false;           // accounted for to its end
    uint64_t calls_when_finished = 0;
  };
  // What AfterRead finds, before it is compared with the last collection's.
  std::vector<DescendantLaunches> Find();

  std::vector<Seen> seen_;  // by slot
  std::vector<DescendantLaunches> last_;
  size_t repeats_ = 0;
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_DESCENDANTS_H_
