#pragma once
// Bookkeeping of the Jacobian entry list: Initialize declares the pattern in
// consecutive blocks, each owned by one writer; nextEntry hands out the first
// index of each block and blockCount holds the size of the block declared
// last. Evaluate only rewrites values, at blockStart[b] + k or
// elementStart + k.
#include <initializer_list>

#include "plugin/abi/host_blocks.h"
#include "plugin/abi/instance_block.h"

namespace quorvel {

// Starts the list: the first block begins at entry 0.
inline void beginPattern(InstanceBlock& block) {
  block.nextEntry = 0;
  block.blockCount = 0;
}

// First index of the next block: the previous block's entries are counted in.
inline int advancePattern(InstanceBlock& block) {
  block.nextEntry += block.blockCount;
  block.blockCount = 0;
  return block.nextEntry;
}

// Writes the rows, columns and flags of a block from `first` on and records
// its size in blockCount.
template <std::size_t N>
void declareBlock(InstanceBlock& block, const JacobianArrays& jacobian, int first, const PatternEntry (&entries)[N]) {
  for (std::size_t k = 0; k < N; ++k) jacobian.declare(first + static_cast<int>(k), entries[k]);
  block.blockCount = static_cast<int>(N);
}

// Declares one of the component's own blocks at the next free index and
// records where it starts.
template <std::size_t N>
int declareOwnBlock(InstanceBlock& block, const JacobianArrays& jacobian, OwnBlock b,
                    const PatternEntry (&entries)[N]) {
  const int first = advancePattern(block);
  block.blockStart[b] = first;
  declareBlock(block, jacobian, first, entries);
  return first;
}

// Declares an element's block from its elementStart and records its size in
// elementCount and blockCount.
template <std::size_t N>
int declareElementBlock(InstanceBlock& block, const JacobianArrays& jacobian, PatternElement e,
                        const PatternEntry (&entries)[N]) {
  const int first = block.elements[e].elementStart;
  declareBlock(block, jacobian, first, entries);
  block.elements[e].elementCount = static_cast<int>(N);
  return first;
}

// Writes consecutive values from `first` on.
inline void writeValues(const JacobianArrays& jacobian, int first, std::initializer_list<double> values) {
  int k = first;
  for (double v : values) jacobian.setValue(k++, v);
}

// The four entries of a two-terminal element between node n and ground g:
// (n,n) = G, (n,g) = -G, (g,n) = -G, (g,g) = G.
inline void writeConductance(const JacobianArrays& jacobian, int first, double g) {
  writeValues(jacobian, first, {g, -g, -g, g});
}

}  // namespace quorvel
