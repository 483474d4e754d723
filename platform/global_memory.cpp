#include "platform/global_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// A handle is (generation << 20) | (slot + 1). The generation changes every
// time a slot is reused, so a freed handle never becomes live again by
// accident; generation 0 is skipped so that no handle is 0 and no handle of
// a fresh slot equals a handle of its previous life.
namespace {

constexpr unsigned kSlotBits = 20;
constexpr std::uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr std::uint32_t kGenerationLimit = 1u << (32 - kSlotBits);

struct Block {
  unsigned char* memory = nullptr;
  std::size_t size = 0;
  unsigned lockCount = 0;
  std::uint32_t generation = 0;
  bool live = false;
};

std::mutex registryMutex;
std::vector<Block> blocks;
std::vector<std::uint32_t> freeSlots;

Block* find(quorvel::GlobalHandle handle) {
  const std::uint32_t slotPlusOne = handle & kSlotMask;
  if (slotPlusOne == 0 || slotPlusOne > blocks.size()) return nullptr;
  Block& block = blocks[slotPlusOne - 1];
  if (!block.live || block.generation != (handle >> kSlotBits)) return nullptr;
  return &block;
}

quorvel::GlobalHandle handleOf(std::uint32_t slot, const Block& block) {
  return (block.generation << kSlotBits) | (slot + 1);
}

}  // namespace

extern "C" {

quorvel::GlobalHandle GlobalAlloc(unsigned /*flags*/, std::size_t bytes) {
  // Every block is zeroed and movable whatever the flags ask: a host that
  // forgets GMEM_ZEROINIT still gets defined contents.
  auto* memory = static_cast<unsigned char*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
  if (memory == nullptr) return 0;
  std::lock_guard<std::mutex> guard(registryMutex);
  std::uint32_t slot;
  if (!freeSlots.empty()) {
    slot = freeSlots.back();
    freeSlots.pop_back();
  } else {
    if (blocks.size() >= kSlotMask) {
      std::free(memory);
      return 0;
    }
    slot = static_cast<std::uint32_t>(blocks.size());
    blocks.emplace_back();
  }
  Block& block = blocks[slot];
  block.generation = (block.generation + 1) % kGenerationLimit;
  if (block.generation == 0) block.generation = 1;
  block.memory = memory;
  block.size = bytes;
  block.lockCount = 0;
  block.live = true;
  return handleOf(slot, block);
}

void* GlobalLock(quorvel::GlobalHandle handle) {
  std::lock_guard<std::mutex> guard(registryMutex);
  Block* block = find(handle);
  if (block == nullptr) return nullptr;
  ++block->lockCount;
  return block->memory;
}

int GlobalUnlock(quorvel::GlobalHandle handle) {
  std::lock_guard<std::mutex> guard(registryMutex);
  Block* block = find(handle);
  if (block == nullptr) return 0;
  if (block->lockCount > 0) --block->lockCount;
  return block->lockCount > 0 ? 1 : 0;
}

unsigned GlobalFlags(quorvel::GlobalHandle handle) {
  std::lock_guard<std::mutex> guard(registryMutex);
  const Block* block = find(handle);
  if (block == nullptr) return kGmemInvalidHandle;
  return block->lockCount & kGmemLockCount;
}

quorvel::GlobalHandle GlobalReAlloc(quorvel::GlobalHandle handle, std::size_t bytes, unsigned /*flags*/) {
  std::lock_guard<std::mutex> guard(registryMutex);
  Block* block = find(handle);
  if (block == nullptr || block->lockCount > 0) return 0;
  auto* memory = static_cast<unsigned char*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
  if (memory == nullptr) return 0;
  std::memcpy(memory, block->memory, bytes < block->size ? bytes : block->size);
  std::free(block->memory);
  block->memory = memory;
  block->size = bytes;
  return handle;
}

quorvel::GlobalHandle GlobalFree(quorvel::GlobalHandle handle) {
  std::lock_guard<std::mutex> guard(registryMutex);
  Block* block = find(handle);
  if (block == nullptr) return handle;
  std::free(block->memory);
  block->memory = nullptr;
  block->size = 0;
  block->lockCount = 0;
  block->live = false;
  freeSlots.push_back((handle & kSlotMask) - 1);
  return 0;
}

std::size_t GlobalSize(quorvel::GlobalHandle handle) {
  std::lock_guard<std::mutex> guard(registryMutex);
  const Block* block = find(handle);
  return block == nullptr ? 0 : block->size;
}

}  // extern "C"
