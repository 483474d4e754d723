#include "platform/global_memory.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QUORVEL_LEAK_CHECKED 1
#endif
#endif
#if defined(QUORVEL_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

// A handle is (generation << 20) | (slot + 1), and no handle is 0. The
// generation changes every time a slot is reused; a slot whose 12-bit
// generation is used up is retired instead of wrapping around, so a freed
// handle stays dead for the life of the process. Once all 2^20 slots are
// retired (after about 2^32 allocations), GlobalAlloc fails.
//
// The slots are one array in a range of address space reserved on the first
// allocation (256 bytes a slot, 256 MiB in all, none of it backed until
// used) and made writable a chunk of 1024 slots at a time; it never moves.
// The low 20 bits of a handle index the array: slot s is entry s + 1, and
// entry 0 is a guard. The whole range is readable, and an entry never made
// writable reads as zeros, that is as a free slot. GlobalLock and
// GlobalUnlock (called for every block on every call of a plug-in) thus find
// a block with one mask, one address and one compare: no bounds test, no
// mutex. Allocation and freeing are serialised.
//
// Lock counts are kept per thread so that GlobalLock and GlobalUnlock need no
// locked read-modify-write, which costs about as much as the work of a
// plug-in call. A thread claims one of kLaneCount lanes on its first lock and
// gives it back when it ends. The first lane to lock a block becomes its
// owner and counts in the block's owner counter, which one compare of the
// thread's tag with the block's users word finds (the common case: a
// plug-in's blocks, locked and unlocked on the thread that calls it). Every
// other lane has a counter of its own, and threads that found no free lane
// change a shared counter with atomic read-modify-writes. Owner and lane
// counters are written only by their lane's thread, with a plain load and
// store. A block's lock count is the sum of its counters. A counter goes
// negative when its thread unlocks a block that another thread locked, and a
// lane handed on by an ending thread keeps its counts and its blocks; the sum
// stays right in both cases.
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
//   hand locks between them (a lock missed in a counter read before it was
//   taken, its unlock counted in a counter read after), so a sum of 1 or
//   less over other threads' counters is confirmed by two passes that find
//   every counter unchanged (consistentCount). A block used by one thread
//   only is summed exactly in one pass.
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
constexpr std::uint32_t kSlotCount = kSlotMask;
constexpr std::uint32_t kGenerationLimit = 1u << (32 - kSlotBits);
// Slots made writable at a time: about 36 KB, a few pages. A chunk's pages
// are touched as its slots are constructed, and a host with two blocks per
// instance should not pay page faults for a thousand.
constexpr std::uint32_t kChunkSize = 32;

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

std::int32_t countOf(std::uint64_t word) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)); }

// Who has counted a block, in one word: bit k for lane k's counter, kShared
// for the shared counter, and in the top byte the owner's lane plus one (0
// while the block has no owner). Bits are set before the counter they name
// first changes and stay set until the slot is reused.
constexpr std::uint32_t kShared = 1u << kLaneCount;
constexpr unsigned kOwnerShift = 24;
constexpr std::uint32_t kOwnerMask = 0xFFu << kOwnerShift;
constexpr std::uint32_t kLaneMask = kAllLanesTaken;

// A thread's tag: the owner field its lane writes into `users`, so that
// `users == tag` says at once that the block is this thread's and nobody
// else has counted it. The tags of threads without a lane have the owner
// field 0xFF, which no block has.
constexpr std::uint32_t tagOf(int lane) { return static_cast<std::uint32_t>(lane + 1) << kOwnerShift; }
constexpr int laneOf(std::uint32_t tag) { return static_cast<int>(tag >> kOwnerShift) - 1; }
constexpr std::uint32_t kNoLaneYet = 0xFFFFFFFFu;     // look for a free lane at each call
constexpr std::uint32_t kThreadEnding = 0xFFFFFFFEu;  // lane given back; shared counter from now on
constexpr bool hasLane(std::uint32_t tag) { return laneOf(tag) < kLaneCount; }

// The guard's handle: 1, which no handle is (a handle's generation is at
// least 1). Only the value 1 finds the guard, and only while no range is
// reserved. Its users word names an owner that no thread is, so that
// GlobalLock and GlobalUnlock take their slow paths, which refuse it.
constexpr std::uint32_t kGuardHandle = 1;
struct GuardEntry {};

struct Block {
  Block() = default;
  constexpr explicit Block(GuardEntry) : handle{kGuardHandle}, users{kOwnerMask} {}

  std::atomic<unsigned char*> memory{nullptr};
  std::atomic<std::size_t> size{0};
  // The live handle of this slot, 0 while free.
  std::atomic<std::uint32_t> handle{0};
  std::uint32_t generation = 0;
  std::atomic<std::uint32_t> users{0};
  std::atomic<std::uint64_t> shared{0};
  // The counters on cache lines of their own: the owner and the other lanes
  // write them on every lock and unlock, the fields above are mostly read by
  // every thread that locks the block.
  alignas(kCacheLine) std::atomic<std::uint64_t> ownerCount{0};
  alignas(kCacheLine) std::atomic<std::uint64_t> lanes[kLaneCount] = {};
};

std::mutex allocationMutex;
// The table of entries: until the range is reserved, this one guard with the
// mask 0, so that every handle finds the guard. The release store of the
// full mask publishes the range with its guard entry.
constinit Block guardEntry{GuardEntry{}};
std::atomic<Block*> blockTable{&guardEntry};
std::atomic<std::uint32_t> entryMask{0};
// Slots made usable so far and slots handed out; changed under allocationMutex.
std::uint32_t slotsReady = 0;
std::uint32_t slotsUsed = 0;
std::vector<std::uint32_t> freeSlots;

Block* find(quorvel::GlobalHandle handle) {
  const std::uint32_t entry = handle & entryMask.load(std::memory_order_acquire);
  Block* block = blockTable.load(std::memory_order_acquire) + entry;
  // Entries lie in the guard or the reserved range; saying so spares the
  // callers a second test for null.
  if (block == nullptr) __builtin_unreachable();
  if (block->handle.load(std::memory_order_acquire) != handle) return nullptr;
  return block;
}

bool isGuard(const Block* block) { return block->handle.load(std::memory_order_relaxed) == kGuardHandle; }

// The block of a live handle, or null: find, without the guard.
Block* findLive(quorvel::GlobalHandle handle) {
  Block* block = find(handle);
  return block == nullptr || isGuard(block) ? nullptr : block;
}

Block* slotEntry(std::uint32_t slot) { return blockTable.load(std::memory_order_relaxed) + slot + 1; }

// Makes the next chunk of slots usable: reserves the whole range on the
// first call, then makes the chunk's pages writable and constructs its slots.
// False when the system refuses. A handle that was never handed out may read
// a slot of the chunk while it is constructed: zeros before and after.
bool readyNextChunk() {
  constexpr std::size_t kTableBytes = std::size_t{kSlotMask + 1} * sizeof(Block);
  Block* table = blockTable.load(std::memory_order_relaxed);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (table == &guardEntry) {
    void* range = mmap(nullptr, kTableBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return false;
    if (mprotect(range, page, PROT_READ | PROT_WRITE) != 0) {
      munmap(range, kTableBytes);
      return false;
    }
    table = new (range) Block(GuardEntry{});
    blockTable.store(table, std::memory_order_release);
    entryMask.store(kSlotMask, std::memory_order_release);
  }
  const std::uint32_t first = slotsReady;
  const std::uint32_t count = std::min(kChunkSize, kSlotCount - first);
  Block* const chunk = slotEntry(first);
  // Whole pages around the chunk; a page it shares with its neighbours may
  // be writable already, which changes nothing.
  const auto begin = reinterpret_cast<std::uintptr_t>(chunk) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(chunk + count) + page - 1) / page * page;
  if (mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE) != 0) return false;
  for (std::uint32_t i = 0; i < count; ++i) new (chunk + i) Block;
#if defined(QUORVEL_LEAK_CHECKED)
  // The slots hold the only pointers to the blocks' memory. The leak checker
  // looks for pointers in the heap, globals and stacks, not in this range,
  // and would report every block still allocated at exit as lost.
  __lsan_register_root_region(chunk, count * sizeof(Block));
#endif
  slotsReady = first + count;
  return true;
}

unsigned char* allocateZeroed(std::size_t bytes) {
  return static_cast<unsigned char*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
}

std::atomic<std::uint32_t> lanesTaken{0};

// This thread's tag. Trivial, so that reading it needs no guard. Read on
// every lock and unlock, so in the initial-exec model: a load from the
// thread pointer at an offset fixed when the library is loaded, where the
// default model calls into the dynamic linker for its address. The cost is
// 4 bytes of the static TLS block, which glibc keeps a reserve of for
// libraries loaded by dlopen.
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uint32_t threadTag = kNoLaneYet;

// Gives the lane back when the thread ends. Its next owner goes on from the
// counts this thread left and owns the blocks it owned: the release here
// pairs with the acquire in claimLane.
struct LaneReturn {
  int lane = -1;
  ~LaneReturn() {
    threadTag = kThreadEnding;
    if (lane >= 0) lanesTaken.fetch_and(~(1u << lane), std::memory_order_release);
  }
};
thread_local LaneReturn laneReturn;

// The tag of a free lane, now this thread's, or kNoLaneYet when all are taken.
std::uint32_t claimLane() {
  std::uint32_t taken = lanesTaken.load(std::memory_order_relaxed);
  while (taken != kAllLanesTaken) {
    const int lane = std::countr_one(taken);
    if (lanesTaken.compare_exchange_weak(taken, taken | (1u << lane), std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      laneReturn.lane = lane;
      threadTag = tagOf(lane);
      return threadTag;
    }
  }
  return kNoLaneYet;
}

// Sets `bits` in the block's users before the counter they name first
// changes. Sequentially consistent so that no thread sees that change before
// the bits (a full barrier on x86).
void markUsers(Block* block, std::uint32_t bits) {
  if ((block->users.load(std::memory_order_relaxed) & bits) != bits)
    block->users.fetch_or(bits, std::memory_order_seq_cst);
}

// A plain load and store: only the counter's own thread writes it.
void addPlain(std::atomic<std::uint64_t>& counter, std::uint64_t step) {
  counter.store(counter.load(std::memory_order_relaxed) + step, std::memory_order_relaxed);
}

// Every change of a count that is not the owner's own: a lane's first lock
// of a block with no owner (which makes it the owner), a thread without a
// lane yet, a lane that is not the owner, a thread that found no free lane.
[[gnu::noinline]] void addStepSlow(Block* block, std::uint64_t step) {
  std::uint32_t tag = threadTag;
  if (tag == kNoLaneYet) tag = claimLane();
  if (!hasLane(tag)) {
    markUsers(block, kShared);
    block->shared.fetch_add(step, std::memory_order_relaxed);
    return;
  }
  std::uint32_t users = block->users.load(std::memory_order_relaxed);
  while ((users & kOwnerMask) == 0 &&
         !block->users.compare_exchange_weak(users, users | tag, std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
  if ((users & kOwnerMask) == 0 || (users & kOwnerMask) == tag) {
    addPlain(block->ownerCount, step);
    return;
  }
  const int lane = laneOf(tag);
  markUsers(block, 1u << lane);
  addPlain(block->lanes[lane], step);
}

struct Count {
  std::int64_t value;
  bool exact;
};

// One pass: the shared counter, then the counters whose users bits are set.
// Exact when no thread but this one can change a counter besides the shared
// one: a bit is set before its counter first changes and stays set, so the
// counters not marked were 0 when the shared counter was read, and this
// thread's own counter changes only on this thread. Otherwise it is the
// exact count only if no other thread locks or unlocks the block meanwhile.
Count passCount(const Block* block, std::uint32_t ownTag) {
  std::int64_t value = countOf(block->shared.load(std::memory_order_acquire));
  const std::uint32_t users = block->users.load(std::memory_order_acquire);
  const std::uint32_t owner = users & kOwnerMask;
  std::uint32_t lanes = users & kLaneMask;
  const std::uint32_t ownLaneBit = hasLane(ownTag) ? 1u << laneOf(ownTag) : 0u;
  const bool exact = (owner == 0 || owner == ownTag) && (lanes & ~ownLaneBit) == 0;
  if (owner != 0) value += countOf(block->ownerCount.load(std::memory_order_relaxed));
  for (; lanes != 0; lanes &= lanes - 1)
    value += countOf(block->lanes[std::countr_zero(lanes)].load(std::memory_order_relaxed));
  return {value, exact};
}

// The lock count at one moment of the call: two passes that read the same
// words saw every counter unchanged from the end of the first to the start
// of the second. Gives up after a bounded number of passes while other
// threads keep the counters moving and returns `busy`.
std::int64_t consistentCount(const Block* block, std::int64_t busy) {
  struct Pass {
    std::uint64_t shared = 0;
    std::uint32_t users = 0;
    std::uint64_t owner = 0;
    std::uint64_t lanes[kLaneCount] = {};
    bool operator==(const Pass&) const = default;
  };
  auto read = [block](Pass& pass) {
    pass.shared = block->shared.load(std::memory_order_acquire);
    pass.users = block->users.load(std::memory_order_acquire);
    if ((pass.users & kOwnerMask) != 0) pass.owner = block->ownerCount.load(std::memory_order_acquire);
    for (std::uint32_t lanes = pass.users & kLaneMask; lanes != 0; lanes &= lanes - 1) {
      const int lane = std::countr_zero(lanes);
      pass.lanes[lane] = block->lanes[lane].load(std::memory_order_acquire);
    }
  };
  Pass before, after;
  read(before);
  for (int attempt = 0; attempt < 64; ++attempt) {
    read(after);
    if (after == before) {
      std::int64_t count = countOf(after.shared);
      count += countOf(after.owner);
      for (std::uint64_t word : after.lanes) count += countOf(word);
      return count;
    }
    before = after;
  }
  return busy;
}

void resetCounts(Block* block) {
  block->shared.store(0, std::memory_order_relaxed);
  block->ownerCount.store(0, std::memory_order_relaxed);
  block->users.store(0, std::memory_order_relaxed);
  for (auto& lane : block->lanes) lane.store(0, std::memory_order_relaxed);
}

// GlobalLock of a block that this thread does not own.
[[gnu::noinline]] void* lockNotOwned(Block* block) {
  if (isGuard(block)) return nullptr;
  addStepSlow(block, kLockStep);
  return block->memory.load(std::memory_order_acquire);
}

// GlobalUnlock of a block that other threads have counted, or that this
// thread does not own.
[[gnu::noinline]] int unlockNotOwned(Block* block) {
  if (isGuard(block)) return 0;
  Count count = passCount(block, threadTag);
  // A count of 0 refuses the unlock and a count of 1 makes it report the
  // block unlocked: a sum over other threads' counters is confirmed first.
  // When it cannot be, the unlock goes ahead: only unlocks that race for the
  // last lock keep the counters moving for that long.
  if (count.value <= 1 && !count.exact) count.value = consistentCount(block, std::max<std::int64_t>(count.value, 1));
  if (count.value <= 0) return 0;
  addStepSlow(block, kUnlockStep);
  return count.value > 1 ? 1 : 0;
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
    if (slotsUsed >= kSlotCount || (slotsUsed == slotsReady && !readyNextChunk())) {
      std::free(memory);
      return 0;
    }
    slot = slotsUsed++;
  }
  Block* block = slotEntry(slot);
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
  // Counted in the owner counter when this thread owns the block.
  if ((block->users.load(std::memory_order_relaxed) & kOwnerMask) != threadTag) [[unlikely]]
    return lockNotOwned(block);
  addPlain(block->ownerCount, kLockStep);
  return block->memory.load(std::memory_order_acquire);
}

int GlobalUnlock(quorvel::GlobalHandle handle) {
  Block* block = find(handle);
  if (block == nullptr) return 0;
  // A block that this thread owns and no other thread has counted (the
  // usual case: a plug-in locks and unlocks its blocks on the thread that
  // calls it): the owner counter is its exact count, as in passCount.
  if (block->users.load(std::memory_order_acquire) != threadTag) [[unlikely]]
    return unlockNotOwned(block);
  const std::uint64_t word = block->ownerCount.load(std::memory_order_relaxed);
  const std::int32_t count = countOf(word);
  if (count <= 0) return 0;
  block->ownerCount.store(word + kUnlockStep, std::memory_order_relaxed);
  return count > 1 ? 1 : 0;
}

unsigned GlobalFlags(quorvel::GlobalHandle handle) {
  const Block* block = findLive(handle);
  if (block == nullptr) return kGmemInvalidHandle;
  const std::int64_t count = consistentCount(block, passCount(block, kNoLaneYet).value);
  return count <= 0 ? 0u : static_cast<unsigned>(count) & kGmemLockCount;
}

quorvel::GlobalHandle GlobalReAlloc(quorvel::GlobalHandle handle, std::size_t bytes, unsigned /*flags*/) {
  std::lock_guard<std::mutex> guard(allocationMutex);
  Block* block = findLive(handle);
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
  Block* block = findLive(handle);
  if (block == nullptr) return handle;
  block->handle.store(0, std::memory_order_release);
  std::free(block->memory.exchange(nullptr));
  block->size.store(0);
  if (block->generation + 1 < kGenerationLimit) freeSlots.push_back((handle & kSlotMask) - 1);
  return 0;
}

std::size_t GlobalSize(quorvel::GlobalHandle handle) {
  const Block* block = findLive(handle);
  return block == nullptr ? 0 : block->size.load();
}

}  // extern "C"
