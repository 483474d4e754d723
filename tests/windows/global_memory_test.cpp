// Windows only: the plug-in's handle conversion against the system's own
// global memory, which the host uses to hand over every block.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/global_memory.h"

namespace {

HGLOBAL toSystem(quorvel::GlobalHandle h) { return reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(h)); }

unsigned lockCount(HGLOBAL h) { return GlobalFlags(h) & GMEM_LOCKCOUNT; }

TEST(WindowsGlobalMemory, MoveableHandlesFitTheRecordFields) {
  // The host keeps up to four handles per instance; a few thousand blocks
  // stand for a large circuit.
  std::vector<HGLOBAL> blocks;
  for (int i = 0; i < 4000; ++i) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 1976);
    ASSERT_NE(h, nullptr);
    blocks.push_back(h);
    const auto value = reinterpret_cast<std::uintptr_t>(h);
    ASSERT_LE(value, std::uintptr_t{0xFFFFFFFFu}) << "block " << i << " has a handle beyond 32 bits";
  }
  for (HGLOBAL h : blocks) EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(WindowsGlobalMemory, LockAndUnlockGoThroughTheSameBlock) {
  HGLOBAL system = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
  ASSERT_NE(system, nullptr);
  const auto handle = static_cast<quorvel::GlobalHandle>(reinterpret_cast<std::uintptr_t>(system));
  ASSERT_EQ(toSystem(handle), system);

  auto* viaPlugin = static_cast<unsigned char*>(quorvel::platform::lockHandle(handle));
  ASSERT_NE(viaPlugin, nullptr);
  EXPECT_EQ(lockCount(system), 1u);
  viaPlugin[5] = 0xA5;
  auto* viaSystem = static_cast<unsigned char*>(GlobalLock(system));
  EXPECT_EQ(viaSystem, viaPlugin);
  EXPECT_EQ(lockCount(system), 2u);
  GlobalUnlock(system);

  quorvel::platform::unlockHandle(handle);
  EXPECT_EQ(lockCount(system), 0u);

  // The contents survive while unlocked, wherever the block is now.
  auto* again = static_cast<unsigned char*>(GlobalLock(system));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[5], 0xA5);
  EXPECT_EQ(again[4], 0);
  GlobalUnlock(system);
  EXPECT_EQ(GlobalFree(system), nullptr);
}

}  // namespace
