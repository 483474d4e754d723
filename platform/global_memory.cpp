#include "platform/global_memory.h"

#include <algorithm>
#include <atomic>
#include <bit>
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
//
// Lock counts are kept per thread so that GlobalLock and GlobalUnlock need no
// locked read-modify-write, which costs about as much as the work of a
// plug-in call. A thread claims one of kLaneCount lanes on its first lock and
// gives it back when it ends; every block has one counter per lane, written
// only by the lane's thread with a plain load and store, and one shared
// counter, changed with atomic read-modify-writes by threads that found no
// free lane. A block's lock count is the sum of its lane counters and its
// shared counter. A lane goes negative when its thread unlocks a block that
// another thread locked, and a lane handed on by an ending thread keeps its
// counts; the sum stays right in both cases.
//
// What this guarantees:
// - No lock or unlock is lost, whatever the number of threads and however
//   their calls interleave on one handle or many.
// - Calls that the host orders (one thread, or threads that synchronise
//   between the calls) see exactly the counts of a single global counter:
//   GlobalUnlock on a count of 0 changes nothing and returns 0, GlobalFlags
//   and GlobalReAlloc see every earlier lock and unlock.
// - GlobalUnlock neither refuses nor reports unlocked a block that stays
//   locked throughout the call, and GlobalReAlloc does not move one. Summing
//   the counters one after another can come out low while other threads
//   hand locks between them (a lock missed in a lane read before it was
//   taken, its unlock counted in a lane read after), so a sum of 1 or less
//   over other threads' lanes is confirmed by two passes that find every
//   counter unchanged (consistentCount). A block used by one thread only is
//   summed exactly in one pass.
// What it does not guarantee:
// - Unlocks that race for the same last lock (two threads over-unlock a
//   block at the same moment) can both pass the check and leave the count
//   below 0 until matching locks follow. That is a host error, as is
//   GlobalReAlloc or GlobalFree racing with a lock of the same handle.
// - While other threads change a block's counters so fast that 64 pairs of
//   passes never agree, GlobalUnlock goes ahead on one pass (an unlock
//   refused would be lost for good) and GlobalFlags reports that pass: their
//   answers can then be off by the locks changing hands.
namespace {

constexpr unsigned kSlotBits = 20;
constexpr std::uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr std::uint32_t kGenerationLimit = 1u << (32 - kSlotBits);
constexpr std::uint32_t kChunkBits = 10;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kChunkCount = (kSlotMask + 1) / kChunkSize;

constexpr int kLaneCount = 16;
constexpr std::uint32_t kAllLanesTaken = (1u << kLaneCount) - 1;
constexpr std::size_t kCacheLine = 64;

// A counter word holds the count in its low 32 bits (two's complement);
// a lock adds 2^32 + 1 to the word and an unlock 2^32 - 1. The high half
// grows by one per change, except that an unlock from 0 to -1 borrows the
// increment and a lock from -1 to 0 carries one more. Every lock raises it,
// so a counter that went up and down again reads differently, short of 2^32
// locks between two reads (consistentCount relies on it).
constexpr std::uint64_t kLockStep = (std::uint64_t{1} << 32) + 1;
constexpr std::uint64_t kUnlockStep = (std::uint64_t{1} << 32) - 1;

std::int64_t countOf(std::uint64_t word) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)); }

struct Block {
  std::atomic<unsigned char*> memory{nullptr};
  std::atomic<std::size_t> size{0};
  // The live handle of this slot, 0 while free.
  std::atomic<std::uint32_t> handle{0};
  std::uint32_t generation = 0;
  std::atomic<std::uint64_t> shared{0};
  // One bit for each lane whose counter has changed since GlobalAlloc, so
  // that a sum reads only those (mostly the one lane of the one thread that
  // uses the block).
  std::atomic<std::uint32_t> lanesUsed{0};
  // On cache lines of their own: the lanes are written on every lock and
  // unlock, the fields above mostly read.
  alignas(kCacheLine) std::atomic<std::uint64_t> lanes[kLaneCount] = {};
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

std::atomic<std::uint32_t> lanesTaken{0};

// This thread's lane, or one of: no lane yet (look for a free one at each
// call), or the thread is ending (its lane is given back; use the shared
// counter from now on). Trivial, so that reading it needs no guard. Read on
// every lock and unlock, so in the initial-exec model: a load from the
// thread pointer at an offset fixed when the library is loaded, where the
// default model calls into the dynamic linker for its address. The cost is
// 4 bytes of the static TLS block, which glibc keeps a reserve of for
// libraries loaded by dlopen.
constexpr int kNoLaneYet = -1;
constexpr int kThreadEnding = -2;
[[gnu::tls_model("initial-exec")]] constinit thread_local int threadLane = kNoLaneYet;

// Gives the lane back when the thread ends. Its next owner goes on from the
// counts this thread left: the release here pairs with the acquire in
// claimLane.
struct LaneReturn {
  int lane = kNoLaneYet;
  ~LaneReturn() {
    threadLane = kThreadEnding;
    if (lane >= 0) lanesTaken.fetch_and(~(1u << lane), std::memory_order_release);
  }
};
thread_local LaneReturn laneReturn;

[[gnu::noinline]] int claimLane() {
  std::uint32_t taken = lanesTaken.load(std::memory_order_relaxed);
  while (taken != kAllLanesTaken) {
    const int lane = std::countr_one(taken);
    if (lanesTaken.compare_exchange_weak(taken, taken | (1u << lane), std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      laneReturn.lane = lane;
      threadLane = lane;
      return lane;
    }
  }
  return kNoLaneYet;
}

void addStep(Block* block, int lane, std::uint64_t step);

// Threads without a lane: a first lock, or all lanes taken, or the thread
// is ending.
[[gnu::noinline]] void addStepWithoutLane(Block* block, std::uint64_t step) {
  const int lane = threadLane == kNoLaneYet ? claimLane() : kNoLaneYet;
  if (lane >= 0)
    addStep(block, lane, step);
  else
    block->shared.fetch_add(step, std::memory_order_relaxed);
}

// `lane` is this thread's threadLane. A plain load and store of the lane's
// counter: no other thread writes it.
[[gnu::always_inline]] inline void addStep(Block* block, int lane, std::uint64_t step) {
  if (lane < 0) [[unlikely]] {
    addStepWithoutLane(block, step);
    return;
  }
  const std::uint32_t bit = 1u << lane;
  // Once per block and lane. Sequentially consistent so that no thread sees
  // the counter's first change before the bit (a full barrier on x86).
  if ((block->lanesUsed.load(std::memory_order_relaxed) & bit) == 0) [[unlikely]]
    block->lanesUsed.fetch_or(bit, std::memory_order_seq_cst);
  std::atomic<std::uint64_t>& counter = block->lanes[lane];
  counter.store(counter.load(std::memory_order_relaxed) + step, std::memory_order_relaxed);
}

struct Count {
  std::int64_t value;
  bool exact;
};

// One pass: the shared counter, then the lanes whose bit is set. Exact when
// no lane but `ownLane` has its bit set: a bit is set before its counter
// first changes and stays set, so the other lanes were 0 when the shared
// counter was read, and the own lane changes only on this thread. Otherwise
// it is the exact count only if no other thread locks or unlocks the block
// meanwhile.
Count passCount(const Block* block, int ownLane) {
  std::int64_t value = countOf(block->shared.load(std::memory_order_acquire));
  std::uint32_t used = block->lanesUsed.load(std::memory_order_acquire);
  const bool exact = (used & ~(ownLane >= 0 ? 1u << ownLane : 0u)) == 0;
  for (; used != 0; used &= used - 1)
    value += countOf(block->lanes[std::countr_zero(used)].load(std::memory_order_relaxed));
  return {value, exact};
}

// The lock count at one moment of the call: two passes that read the same
// words saw every counter unchanged from the end of the first to the start
// of the second. Gives up after a bounded number of passes while other
// threads keep the counters moving and returns `busy`.
std::int64_t consistentCount(const Block* block, std::int64_t busy) {
  struct Pass {
    std::uint64_t shared = 0;
    std::uint32_t used = 0;
    std::uint64_t lanes[kLaneCount] = {};
    bool operator==(const Pass&) const = default;
  };
  auto read = [block](Pass& pass) {
    pass.shared = block->shared.load(std::memory_order_acquire);
    pass.used = block->lanesUsed.load(std::memory_order_acquire);
    for (std::uint32_t used = pass.used; used != 0; used &= used - 1) {
      const int lane = std::countr_zero(used);
      pass.lanes[lane] = block->lanes[lane].load(std::memory_order_acquire);
    }
  };
  Pass before, after;
  read(before);
  for (int attempt = 0; attempt < 64; ++attempt) {
    read(after);
    if (after == before) {
      std::int64_t count = countOf(after.shared);
      for (std::uint64_t word : after.lanes) count += countOf(word);
      return count;
    }
    before = after;
  }
  return busy;
}

void resetCounts(Block* block) {
  block->shared.store(0, std::memory_order_relaxed);
  block->lanesUsed.store(0, std::memory_order_relaxed);
  for (auto& lane : block->lanes) lane.store(0, std::memory_order_relaxed);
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
  resetCounts(block);
  const quorvel::GlobalHandle handle = (block->generation << kSlotBits) | (slot + 1);
  block->handle.store(handle, std::memory_order_release);
  return handle;
}

void* GlobalLock(quorvel::GlobalHandle handle) {
  Block* block = find(handle);
  if (block == nullptr) return nullptr;
  addStep(block, threadLane, kLockStep);
  return block->memory.load(std::memory_order_acquire);
}

int GlobalUnlock(quorvel::GlobalHandle handle) {
  Block* block = find(handle);
  if (block == nullptr) return 0;
  const int lane = threadLane;
  // A block that only this thread's lane has counted (the usual case: a
  // plug-in locks and unlocks its blocks on the thread that calls it): the
  // shared counter and the own lane are its exact count, as in passCount,
  // and the lane's bit is set already.
  if (lane >= 0) {
    const std::int64_t shared = countOf(block->shared.load(std::memory_order_acquire));
    if (block->lanesUsed.load(std::memory_order_acquire) == 1u << lane) {
      std::atomic<std::uint64_t>& counter = block->lanes[lane];
      const std::uint64_t word = counter.load(std::memory_order_relaxed);
      const std::int64_t count = shared + countOf(word);
      if (count <= 0) return 0;
      counter.store(word + kUnlockStep, std::memory_order_relaxed);
      return count > 1 ? 1 : 0;
    }
  }
  Count count = passCount(block, lane);
  // A count of 0 refuses the unlock and a count of 1 makes it report the
  // block unlocked: a sum over other threads' lanes is confirmed first. When
  // it cannot be, the unlock goes ahead: only unlocks that race for the last
  // lock keep the counters moving for that long.
  if (count.value <= 1 && !count.exact) count.value = consistentCount(block, std::max<std::int64_t>(count.value, 1));
  if (count.value <= 0) return 0;
  addStep(block, lane, kUnlockStep);
  return count.value > 1 ? 1 : 0;
}

unsigned GlobalFlags(quorvel::GlobalHandle handle) {
  const Block* block = find(handle);
  if (block == nullptr) return kGmemInvalidHandle;
  const std::int64_t count = consistentCount(block, passCount(block, kNoLaneYet).value);
  return count <= 0 ? 0u : static_cast<unsigned>(count) & kGmemLockCount;
}

quorvel::GlobalHandle GlobalReAlloc(quorvel::GlobalHandle handle, std::size_t bytes, unsigned /*flags*/) {
  std::lock_guard<std::mutex> guard(allocationMutex);
  Block* block = find(handle);
  // A block whose counters keep moving is in use: refused.
  if (block == nullptr || consistentCount(block, 1) > 0) return 0;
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
  if (block->generation + 1 < kGenerationLimit) freeSlots.push_back((handle & kSlotMask) - 1);
  return 0;
}

std::size_t GlobalSize(quorvel::GlobalHandle handle) {
  const Block* block = find(handle);
  return block == nullptr ? 0 : block->size.load();
}

}  // extern "C"
