// The global-memory stand-in behaves as hosts expect of Windows global memory.
#include <gtest/gtest.h>

#include "platform/global_memory.h"

#if !defined(_WIN32)
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(GlobalMemory, LockCountsAndDeadHandles) {
  const quorvel::GlobalHandle h = GlobalAlloc(kGmemMoveable | kGmemZeroInit, 16);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(GlobalFlags(h), 0u);
  auto* p = static_cast<unsigned char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_NE(GlobalLock(h), nullptr);
  EXPECT_EQ(GlobalFlags(h) & kGmemLockCount, 2u);
  EXPECT_NE(GlobalUnlock(h), 0);
  EXPECT_EQ(GlobalUnlock(h), 0);
  EXPECT_EQ(GlobalUnlock(h), 0);  // never below zero
  EXPECT_EQ(GlobalFlags(h), 0u);
  EXPECT_EQ(GlobalFree(h), 0u);

  for (quorvel::GlobalHandle dead : {0u, h, 0x7777u}) {
    EXPECT_EQ(GlobalLock(dead), nullptr);
    EXPECT_EQ(GlobalFlags(dead), kGmemInvalidHandle);
  }
  // A new block in the freed slot gets a handle of its own.
  const quorvel::GlobalHandle again = GlobalAlloc(kGmemMoveable, 8);
  EXPECT_NE(again, h);
  EXPECT_EQ(GlobalLock(h), nullptr);
  GlobalFree(again);
}

// Values that no allocation handed out find no block, whatever is asked of
// them: 1, handles whose slot field is 0, and slots never made usable.
void expectNoBlock(quorvel::GlobalHandle h) {
  EXPECT_EQ(GlobalLock(h), nullptr) << h;
  EXPECT_EQ(GlobalLock(h), nullptr) << h;
  EXPECT_EQ(GlobalUnlock(h), 0) << h;
  EXPECT_EQ(GlobalFlags(h), kGmemInvalidHandle) << h;
  EXPECT_EQ(GlobalSize(h), 0u) << h;
  EXPECT_EQ(GlobalReAlloc(h, 16, kGmemMoveable), 0u) << h;
  EXPECT_EQ(GlobalFree(h), h) << h;
}

constexpr quorvel::GlobalHandle kNeverHandedOut[] = {1u, 1u << 20, 5u << 20, 0x80000u, 0xFFFFFu, 0xFFFFFFFFu};

TEST(GlobalMemory, ValuesNeverHandedOutFindNoBlock) {
  const quorvel::GlobalHandle live = GlobalAlloc(kGmemMoveable | kGmemZeroInit, 8);
  ASSERT_NE(live, 0u);
  for (quorvel::GlobalHandle h : kNeverHandedOut) expectNoBlock(h);
  // Neither the live block nor the free slots were touched.
  EXPECT_EQ(GlobalFlags(live), 0u);
  EXPECT_NE(GlobalLock(live), nullptr);
  EXPECT_EQ(GlobalUnlock(live), 0);
  EXPECT_EQ(GlobalFree(live), 0u);
  const quorvel::GlobalHandle next = GlobalAlloc(kGmemMoveable, 8);
  EXPECT_NE(GlobalLock(next), nullptr);
  EXPECT_EQ(GlobalUnlock(next), 0);
  EXPECT_EQ(GlobalFree(next), 0u);
}

// The same in a process that has allocated nothing yet, where every value
// finds the table's guard.
TEST(GlobalMemory, ValuesFindNoBlockBeforeTheFirstAllocation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (quorvel::GlobalHandle h : kNeverHandedOut) expectNoBlock(h);
        const quorvel::GlobalHandle first = GlobalAlloc(kGmemMoveable | kGmemZeroInit, 8);
        const bool fine = !::testing::Test::HasFailure() && first != 0 && GlobalLock(first) != nullptr &&
                          GlobalUnlock(first) == 0 && GlobalFree(first) == 0;
        std::exit(fine ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The stand-in's promise (Windows makes none): allocating and freeing one
// slot over and over, well past the 4095 generations a slot can carry,
// never brings a freed handle back to life.
TEST(GlobalMemory, FreedHandleStaysDeadThroughManyReuses) {
  const quorvel::GlobalHandle first = GlobalAlloc(kGmemMoveable, 8);
  ASSERT_NE(first, 0u);
  GlobalFree(first);
  std::vector<quorvel::GlobalHandle> seen{first};
  for (int cycle = 0; cycle < 3 * 4096; ++cycle) {
    const quorvel::GlobalHandle h = GlobalAlloc(kGmemMoveable, 8);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(GlobalLock(first), nullptr) << "cycle " << cycle;
    seen.push_back(h);
    GlobalFree(h);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a handle value was issued twice";
}

// A block that a host never frees is still the stand-in's at exit, not lost:
// under the sanitizers this block, left allocated on purpose, must not show
// up as a leak (a leak report fails that run).
TEST(GlobalMemory, BlockLeftAllocatedAtExitIsNoLeak) {
  const quorvel::GlobalHandle kept = GlobalAlloc(kGmemMoveable | kGmemZeroInit, 64);
  ASSERT_NE(GlobalLock(kept), nullptr);
  EXPECT_EQ(GlobalUnlock(kept), 0);
}

TEST(GlobalMemory, ReAllocMovesUnlockedBlocksAndKeepsContents) {
  const quorvel::GlobalHandle h = GlobalAlloc(kGmemMoveable | kGmemZeroInit, 8);
  auto* p = static_cast<unsigned char*>(GlobalLock(h));
  p[0] = 42;
  EXPECT_EQ(GlobalReAlloc(h, 64, kGmemMoveable), 0u) << "a locked block cannot move";
  GlobalUnlock(h);
  ASSERT_EQ(GlobalReAlloc(h, 64, kGmemMoveable | kGmemZeroInit), h);
  auto* q = static_cast<unsigned char*>(GlobalLock(h));
  EXPECT_EQ(q[0], 42);
  EXPECT_EQ(q[63], 0);
  EXPECT_EQ(GlobalSize(h), 64u);
  GlobalUnlock(h);
  GlobalFree(h);
}


// --- Several threads on the same handles ---
//
// The stand-in counts locks per thread (16 lanes, the first lane to lock a
// block as its owner) with a shared counter for the threads beyond; these
// tests run fewer and more threads than that.

// Runs body(0) ... body(threads - 1) on their own threads, all alive at the
// same time, and joins them.
void onThreads(int threads, const std::function<void(int)>& body) {
  std::latch started(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      started.arrive_and_wait();
      body(t);
    });
  for (std::thread& thread : pool) thread.join();
}

// A thread that runs one call at a time for the test, so that a table can
// say which thread makes each call; the calls are ordered, as a host that
// synchronises its threads orders them.
class Worker {
 public:
  Worker() : thread_([this] { serve(); }) {}
  ~Worker() {
    run([this] { stop_ = true; });
    thread_.join();
  }
  void run(const std::function<void()>& call) {
    std::unique_lock<std::mutex> lock(mutex_);
    call_ = &call;
    changed_.notify_all();
    changed_.wait(lock, [this] { return call_ == nullptr; });
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      changed_.wait(lock, [this] { return call_ != nullptr; });
      (*call_)();
      call_ = nullptr;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* call_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

TEST(GlobalMemoryThreads, ConcurrentLocksKeepEveryCount) {
  for (int threads : {4, 40}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const quorvel::GlobalHandle common = GlobalAlloc(kGmemMoveable, 64);
    std::vector<quorvel::GlobalHandle> own(threads);
    for (auto& h : own) h = GlobalAlloc(kGmemMoveable, 64);
    // Every thread leaves 3 locks on the common block and t % 5 on its own.
    onThreads(threads, [&](int t) {
      for (int i = 0; i < 20000; ++i) {
        GlobalLock(common);
        GlobalLock(own[t]);
        GlobalUnlock(own[t]);
        GlobalUnlock(common);
      }
      for (int i = 0; i < 3; ++i) GlobalLock(common);
      for (int i = 0; i < t % 5; ++i) GlobalLock(own[t]);
    });
    EXPECT_EQ(GlobalFlags(common), 3u * threads);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(GlobalFlags(own[t]), unsigned(t % 5)) << "thread " << t;
    // Unlocked here, by a thread that took none of these locks.
    for (int i = 3 * threads; i > 1; --i) ASSERT_NE(GlobalUnlock(common), 0) << i << " locks left";
    EXPECT_EQ(GlobalUnlock(common), 0);
    EXPECT_EQ(GlobalFlags(common), 0u);
    GlobalFree(common);
    for (auto h : own) GlobalFree(h);
  }
}

// Locks taken on one thread and given back on another, while other threads
// lock and unlock the same block and this thread holds it throughout. A sum
// of the per-thread counts read while a lock changes hands can come out a
// lock short; GlobalUnlock must not refuse an unlock or report the block
// unlocked for it, nor GlobalReAlloc move the held block. The window is a
// few loads wide; the pairs block and wake all the time, which preempts the
// other threads at random points, in the middle of a sum among them.
TEST(GlobalMemoryThreads, LocksHandedBetweenThreads) {
  const quorvel::GlobalHandle h = GlobalAlloc(kGmemMoveable, 64);
  constexpr int kPairs = 2, kChurners = 1, kHandOffs = 8000;
  // Per pair, locks handed on and given back; at most kAhead are on the way.
  constexpr int kAhead = 16;
  std::atomic<int> handed[kPairs] = {};
  std::atomic<int> givenBack[kPairs] = {};
  std::atomic<int> unlocking{kPairs};
  std::atomic<int> refused{0};
  GlobalLock(h);
  onThreads(2 * kPairs + kChurners + 1, [&](int t) {
    if (t < kPairs) {  // takes locks and hands them on
      for (int i = 0; i < kHandOffs; ++i) {
        for (int back = givenBack[t].load(); i - back >= kAhead; back = givenBack[t].load()) givenBack[t].wait(back);
        GlobalLock(h);
        handed[t].fetch_add(1, std::memory_order_release);
        handed[t].notify_one();
      }
    } else if (t < 2 * kPairs) {  // gives back the locks its partner took
      std::atomic<int>& partner = handed[t - kPairs];
      for (int i = 0; i < kHandOffs; ++i) {
        for (int taken = partner.load(std::memory_order_acquire); taken <= i;
             taken = partner.load(std::memory_order_acquire))
          partner.wait(taken, std::memory_order_acquire);
        if (GlobalUnlock(h) == 0) refused.fetch_add(1);
        givenBack[t - kPairs].fetch_add(1);
        givenBack[t - kPairs].notify_one();
      }
      unlocking.fetch_sub(1);
    } else if (t < 2 * kPairs + kChurners) {  // locks and unlocks on its own
      while (unlocking.load() > 0) {
        GlobalLock(h);
        if (GlobalUnlock(h) == 0) refused.fetch_add(1);
      }
    } else {
      while (unlocking.load() > 0) ASSERT_EQ(GlobalReAlloc(h, 64, kGmemMoveable), 0u) << "moved while locked";
    }
  });
  EXPECT_EQ(refused.load(), 0) << "unlocks of a block locked throughout were refused or reported it unlocked";
  EXPECT_EQ(GlobalFlags(h), 1u);
  EXPECT_EQ(GlobalUnlock(h), 0);
  EXPECT_EQ(GlobalFlags(h), 0u);
  GlobalFree(h);
}

// Calls on different threads, one after the other: the counts behave as one
// counter, whichever thread took a lock and whichever thread gives it back.
TEST(GlobalMemoryThreads, OrderedCallsFromDifferentThreads) {
  enum Op { Lock, Unlock, ReAlloc };
  struct Step {
    int worker;
    Op op;
    int result;  // Unlock: its return value; ReAlloc: 1 when it moves the block
    unsigned flagsAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"unlock on another thread", {{0, Lock, 0, 1}, {1, Unlock, 0, 0}, {1, Unlock, 0, 0}, {0, Unlock, 0, 0}}},
      {"over-unlock by the locking thread after another thread unlocked",
       {{0, Lock, 0, 1}, {1, Unlock, 0, 0}, {0, Unlock, 0, 0}, {0, Lock, 0, 1}, {0, Unlock, 0, 0}}},
      {"locks of two threads given back crosswise",
       {{0, Lock, 0, 1}, {1, Lock, 0, 2}, {0, Unlock, 1, 1}, {0, Unlock, 0, 0}, {1, Unlock, 0, 0}}},
      {"another thread's lock keeps the block in place",
       {{1, Lock, 0, 1}, {0, ReAlloc, 0, 1}, {2, Unlock, 0, 0}, {0, ReAlloc, 1, 0}}},
  };
  Worker workers[3];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quorvel::GlobalHandle h = GlobalAlloc(kGmemMoveable, 16);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      int result = 0;
      workers[step.worker].run([&] {
        if (step.op == Lock) result = GlobalLock(h) != nullptr ? 0 : -1;
        if (step.op == Unlock) result = GlobalUnlock(h) != 0 ? 1 : 0;
        if (step.op == ReAlloc) result = GlobalReAlloc(h, 32, kGmemMoveable) == h ? 1 : 0;
      });
      EXPECT_EQ(result, step.result) << "step " << i;
      EXPECT_EQ(GlobalFlags(h), step.flagsAfter) << "step " << i;
    }
    GlobalFree(h);
  }
}

// The thread that locks a block first keeps its count where only it writes.
// A lock it took and another thread gave back must count as given back,
// whether that thread has a lane or counts beyond them: 24 threads alive at
// once, more than there are lanes, each with a fresh block.
TEST(GlobalMemoryThreads, LockGivenBackByEveryKindOfThread) {
  const quorvel::GlobalHandle warmUp = GlobalAlloc(kGmemMoveable, 16);
  std::vector<Worker> workers(24);
  for (Worker& w : workers)
    w.run([&] {
      GlobalLock(warmUp);
      GlobalUnlock(warmUp);
    });
  for (std::size_t k = 0; k < workers.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "thread " << k);
    const quorvel::GlobalHandle h = GlobalAlloc(kGmemMoveable, 16);
    ASSERT_NE(GlobalLock(h), nullptr);
    int stillLocked = -1;
    workers[k].run([&] { stillLocked = GlobalUnlock(h); });
    EXPECT_EQ(stillLocked, 0);
    EXPECT_EQ(GlobalUnlock(h), 0) << "a lock given back twice";
    GlobalLock(h);
    EXPECT_EQ(GlobalFlags(h), 1u) << "a lock given back twice";
    GlobalFree(h);
  }
  GlobalFree(warmUp);
}

// A thread that ends with a block locked leaves its locks counted; the
// threads after it take over its lane and go on from its counts.
TEST(GlobalMemoryThreads, LocksOfEndedThreadsStayCounted) {
  const quorvel::GlobalHandle h = GlobalAlloc(kGmemMoveable, 16);
  constexpr int kThreads = 100;  // more than there are lanes, one at a time
  for (int t = 0; t < kThreads; ++t) std::thread([&] { GlobalLock(h); }).join();
  EXPECT_EQ(GlobalFlags(h), unsigned(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    int stillLocked = -1;
    std::thread([&] { stillLocked = GlobalUnlock(h); }).join();
    ASSERT_EQ(stillLocked != 0, t + 1 < kThreads) << "unlock " << t;
  }
  std::thread([&] { EXPECT_EQ(GlobalUnlock(h), 0); }).join();
  EXPECT_EQ(GlobalFlags(h), 0u);
  std::thread([&] { GlobalLock(h); }).join();
  EXPECT_EQ(GlobalFlags(h), 1u);
  GlobalFree(h);
}

}  // namespace
#endif
