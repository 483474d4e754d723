#include "platform/global_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// A handle is (generation << 20) | (slot + 1), and no handle is 0. The
// generation changes every time a slot is reused; a slot whose 12-bit
// generation is used up is retired instead of wrapping around, so a freed
// handle stays dead for the life of the process. Once all 2^20 slots are
// retired (after about 2^32 allocations), GlobalAlloc fails.
//
// Slots live in fixed chunks that never move, so GlobalLock and
// GlobalUnlock (called for every block on every call of a plug-in) find a
// block with two loads and no mutex; allocation and freeing are serialised.
namespace {

constexpr unsigned kSlotBits = 20;
constexpr std::uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr std::uint32_t kGenerationLimit = 1u << (32 - kSlotBits);
constexpr std::uint32_t kChunkBits = 10;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kChunkCount = (kSlotMask + 1) / kChunkSize;

struct Block {
  std::atomic<unsigned char*> memory{nullptr};
  std::atomic<std::size_t> size{0};
  std::atomic<unsigned> lockCount{0};
  // The live handle of this slot, 0 while free.
  std::atomic<std::uint32_t> handle{0};
  std::uint32_t generation = 0;
};

std::mutex allocationMutex;
std::atomic<Block*> chunks[kChunkCount];
std::uint32_t slotsUsed = 0;
std::vector<std::uint32_t> freeSlots;

Block* slotBlock(std::uint32_t slot) {
  Block* chunk = chunks[slot >> kChunkBits].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[slot & (kChunkSize - 1)];
}

Block* find(quorvel::GlobalHandle handle) {
  const std::uint32_t slotPlusOne = handle & kSlotMask;
  if (slotPlusOne == 0) return nullptr;
  Block* block = slotBlock(slotPlusOne - 1);
  if (block == nullptr || block->handle.load(std::memory_order_acquire) != handle) return nullptr;
  return block;
}

unsigned char* allocateZeroed(std::size_t bytes) {
  return static_cast<unsigned char*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
}

}  // namespace

extern "C" {

quorvel::GlobalHandle GlobalAlloc(unsigned /*flags*/, std::size_t bytes) {
  // Every block is zeroed and movable whatever the flags ask: a host that
  // forgets GMEM_ZEROINIT still gets defined contents.
  unsigned char* memory = allocateZeroed(bytes);
  if (memory == nullptr) return 0;
  std::lock_guard<std::mutex> guard(allocationMutex);
  std::uint32_t slot;
  // A retired slot never goes back to freeSlots (see GlobalFree).
  if (!freeSlots.empty()) {
    slot = freeSlots.back();
    freeSlots.pop_back();
  } else {
    if (slotsUsed >= kSlotMask) {
      std::free(memory);
      return 0;
    }
    slot = slotsUsed++;
    auto& chunk = chunks[slot >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) chunk.store(new Block[kChunkSize], std::memory_order_release);
  }
  Block* block = slotBlock(slot);
  ++block->generation;
  block->memory.store(memory);
  block->size.store(bytes);
  block->lockCount.store(0);
  const quorvel::GlobalHandle handle = (block->generation << kSlotBits) | (slot + 1);
  block->handle.store(handle, std::memory_order_release);
  return handle;
}

void* GlobalLock(quorvel::GlobalHandle handle) {
  Block* block = find(handle);
  if (block == nullptr) return nullptr;
  block->lockCount.fetch_add(1, std::memory_order_acq_rel);
  return block->memory.load(std::memory_order_acquire);
}

int GlobalUnlock(quorvel::GlobalHandle handle) {
  Block* block = find(handle);
  if (block == nullptr) return 0;
  unsigned count = block->lockCount.load(std::memory_order_acquire);
  while (count > 0 && !block->lockCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  return count > 1 ? 1 : 0;
}

unsigned GlobalFlags(quorvel::GlobalHandle handle) {
  const Block* block = find(handle);
  if (block == nullptr) return kGmemInvalidHandle;
  return block->lockCount.load() & kGmemLockCount;
}

quorvel::GlobalHandle GlobalReAlloc(quorvel::GlobalHandle handle, std::size_t bytes, unsigned /*flags*/) {
  std::lock_guard<std::mutex> guard(allocationMutex);
  Block* block = find(handle);
  if (block == nullptr || block->lockCount.load() > 0) return 0;
  unsigned char* memory = allocateZeroed(bytes);
  if (memory == nullptr) return 0;
  unsigned char* old = block->memory.load();
  const std::size_t oldSize = block->size.load();
  std::memcpy(memory, old, bytes < oldSize ? bytes : oldSize);
  block->memory.store(memory);
  block->size.store(bytes);
  std::free(old);
  return handle;
}

quorvel::GlobalHandle GlobalFree(quorvel::GlobalHandle handle) {
  std::lock_guard<std::mutex> guard(allocationMutex);
  Block* block = find(handle);
  if (block == nullptr) return handle;
  block->handle.store(0, std::memory_order_release);
  std::free(block->memory.exchange(nullptr));
  block->size.store(0);
  block->lockCount.store(0);
  if (block->generation + 1 < kGenerationLimit) freeSlots.push_back((handle & kSlotMask) - 1);
  return 0;
}

std::size_t GlobalSize(quorvel::GlobalHandle handle) {
  const Block* block = find(handle);
  return block == nullptr ? 0 : block->size.load();
}

}  // extern "C"
