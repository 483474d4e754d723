// The global-memory stand-in behaves as hosts expect of Windows global memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/global_memory.h"

#if !defined(_WIN32)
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

}  // namespace
#endif
