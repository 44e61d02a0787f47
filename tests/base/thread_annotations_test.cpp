// The lock annotations checked: each row is the body of a function over data guarded by the
// annotated locks (base/mutex.h, collector/spin_lock.h, the pointer table's writers, the
// collection turn), compiled by clang++ with -Wthread-safety as an error. A body that breaks a
// lock rule must be refused with the finding named; one that keeps the rules must compile, so
// that a refusal is the rule's doing and not the program's.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/child.h"

namespace vorkel::test {
namespace {

struct AnnotationCase {
  const char* name;
  const char* body;
  const char* finding;  // null: the body compiles
};

constexpr char kPrelude[] = R"(
#include "base/mutex.h"
#include "collector/pointer_table.h"
#include "collector/sequencer.h"
#include "collector/spin_lock.h"

namespace c = vorkel::collect;

struct Guarded {
  vorkel::Mutex mutex;
  std::condition_variable changed;
  int value GUARDED_BY(mutex) = 0;
  c::SpinLock spin;
  int spun GUARDED_BY(spin) = 0;
  c::PointerTable<int> table;
  int collected GUARDED_BY(c::collection_turn) = 0;
  void Needs() REQUIRES(mutex) {}
  void Body();
};

void Guarded::Body() {
)";

class ThreadAnnotations : public ::testing::TestWithParam<AnnotationCase> {};

TEST_P(ThreadAnnotations, ClangRefusesEveryBrokenLockRuleAndOnlyThose) {
  const std::string clang = OnPath("clang++");
  if (clang.empty()) {
    GTEST_SKIP() << "no clang++ on PATH: the thread-safety analysis is clang's";
  }
  const AnnotationCase& c = GetParam();
  TempDir dir;
  const std::string source = (dir / "body.cpp").string();
  std::ofstream(source) << kPrelude << c.body << "\n}\n";
  ChildOptions options;
  options.preload = false;
  options.argv = {clang,           "-std=c++17",
                  "-fsyntax-only", "-Wthread-safety",
                  "-Werror",       "-I" VORKEL_TEST_SOURCE_DIR,
                  source};
  const ChildResult result = RunChild(options);
  ASSERT_TRUE(result.exited) << result.Describe();
  if (c.finding == nullptr) {
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
  } else {
    EXPECT_NE(result.exit_code, 0) << result.Describe();
    EXPECT_NE(result.err.find(c.finding), std::string::npos) << result.Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThreadAnnotations,
    ::testing::Values(
        AnnotationCase{"MutexLockHeld", "vorkel::MutexLock lock(mutex); value = 1; Needs();",
                       nullptr},
        AnnotationCase{"NoLock", "value = 1;", "requires holding mutex 'mutex'"},
        AnnotationCase{"AfterUnlock", "vorkel::MutexLock lock(mutex); lock.Unlock(); value = 1;",
                       "requires holding mutex 'mutex'"},
        AnnotationCase{"RelockedAfterUnlock",
                       "vorkel::MutexLock lock(mutex); lock.Unlock(); lock.Lock(); value = 1;",
                       nullptr},
        AnnotationCase{"RequiredNotHeld", "Needs();", "requires holding mutex 'mutex'"},
        AnnotationCase{"TryLockTaken", "if (mutex.try_lock()) { value = 1; mutex.unlock(); }",
                       nullptr},
        AnnotationCase{"TryLockNotTaken", "if (!mutex.try_lock()) { value = 1; }",
                       "requires holding mutex 'mutex'"},
        AnnotationCase{"WaitReadyWithTheMutex",
                       "vorkel::MutexLock lock(mutex);"
                       " lock.Wait(changed, [&]() REQUIRES(mutex) { return value > 0; });",
                       nullptr},
        AnnotationCase{"WaitReadyNotSayingIt",
                       "vorkel::MutexLock lock(mutex);"
                       " lock.Wait(changed, [&] { return value > 0; });",
                       "requires holding mutex 'mutex'"},
        AnnotationCase{"SpinLockHeld", "c::SpinLockGuard guard(spin); spun = 1;", nullptr},
        AnnotationCase{"SpinLockNotHeld", "spun = 1;", "requires holding spin lock 'spin'"},
        AnnotationCase{"TableWriterHoldsItsMutex",
                       "vorkel::MutexLock lock(mutex); table.Set(mutex, this, nullptr);", nullptr},
        AnnotationCase{"TableWriterWithoutItsMutex", "table.Set(mutex, this, nullptr);",
                       "requires holding mutex 'mutex'"},
        AnnotationCase{"TableReaderTakesNothing", "(void)table.Find(this);", nullptr},
        AnnotationCase{"CollectionTurnGiven", "c::AssumeCollectionTurn(); collected = 1;", nullptr},
        AnnotationCase{"CollectionTurnNotGiven", "collected = 1;",
                       "requires holding collection turn"}),
    [](const ::testing::TestParamInfo<AnnotationCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vorkel::test
