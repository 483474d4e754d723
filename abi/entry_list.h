#pragma once
// Bookkeeping of the Jacobian entry list: Initialize declares the pattern in
// consecutive blocks, each owned by one writer; nextEntry hands out the first
// index of each block and blockCount holds the size of the block declared
// last. Evaluate only rewrites values, at blockStart[b] + k or
// elementStart + k.
#include <array>
#include <cstddef>
#include <cstdint>

#include "abi/host_blocks.h"
#include "abi/instance_block.h"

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

// A block's entries, in the order they take in the list.
template <std::size_t N>
using Pattern = std::array<PatternEntry, N>;

// The entries of one row at the given columns, all with the same flags.
template <std::size_t N>
constexpr Pattern<N> rowEntries(int row, const int (&columns)[N], std::uint8_t flags) {
  Pattern<N> p{};
  for (std::size_t k = 0; k < N; ++k)
    p[k] = {static_cast<std::int8_t>(row), static_cast<std::int8_t>(columns[k]), flags};
  return p;
}

// Rows r and s against columns m and n: (r,m) (r,n) (s,m) (s,n). A quantity
// x[m] - x[n] acting from r to s, valued +G, -G, -G, +G.
constexpr Pattern<4> crossTerms(int r, int s, int m, int n, std::uint8_t flags) {
  return {{{static_cast<std::int8_t>(r), static_cast<std::int8_t>(m), flags},
           {static_cast<std::int8_t>(r), static_cast<std::int8_t>(n), flags},
           {static_cast<std::int8_t>(s), static_cast<std::int8_t>(m), flags},
           {static_cast<std::int8_t>(s), static_cast<std::int8_t>(n), flags}}};
}

// A conductance between two nodes: (a,a) (a,b) (b,a) (b,b).
constexpr Pattern<4> twoTerminal(int a, int b, std::uint8_t flags) { return crossTerms(a, b, a, b, flags); }

// An ideal coupling: the flow x[branch] leaves node `from` and enters node
// `to`, and the branch row says x[from] = x[to] (plus an offset in rhs).
// Entries (from,branch) (branch,from) (to,branch) (branch,to), valued
// +1 +1 -1 -1 (writeCoupling).
constexpr Pattern<4> idealCoupling(int from, int to, int branch) {
  const auto f = static_cast<std::int8_t>(from);
  const auto t = static_cast<std::int8_t>(to);
  const auto b = static_cast<std::int8_t>(branch);
  return {{{f, b, 0}, {b, f, 0}, {t, b, 0}, {b, t, 0}}};
}

// An integrated state: the node rows of `node` and its reference `ground`
// receive d(x[state])/dt, and the state's row relates x[state] to
// x[node] - x[ground]. Entries (node,state) (state,node) (ground,state)
// (state,ground) (state,state); the two derivative entries carry
// EntryDerivative.
constexpr Pattern<5> integratedState(int node, int ground, int state) {
  const auto n = static_cast<std::int8_t>(node);
  const auto g = static_cast<std::int8_t>(ground);
  const auto x = static_cast<std::int8_t>(state);
  return {{{n, x, EntryDerivative}, {x, n, 0}, {g, x, EntryDerivative}, {x, g, 0}, {x, x, 0}}};
}

// Two patterns one after the other.
template <std::size_t N, std::size_t M>
constexpr Pattern<N + M> concat(const Pattern<N>& first, const Pattern<M>& second) {
  Pattern<N + M> p{};
  for (std::size_t k = 0; k < N; ++k) p[k] = first[k];
  for (std::size_t k = 0; k < M; ++k) p[N + k] = second[k];
  return p;
}

// The same pattern with EntryDerivative added to the entry at `column`.
template <std::size_t N>
constexpr Pattern<N> withDerivative(Pattern<N> p, int column) {
  for (PatternEntry& e : p)
    if (e.column == column) e.flags = static_cast<std::uint8_t>(e.flags | EntryDerivative);
  return p;
}

// Writes the rows, columns and flags of a block from `first` on and records
// its size in blockCount.
template <std::size_t N>
void declareBlock(InstanceBlock& block, JacobianArrays jacobian, int first, const Pattern<N>& entries) {
  for (std::size_t k = 0; k < N; ++k) jacobian.declare(first + static_cast<int>(k), entries[k]);
  block.blockCount = static_cast<int>(N);
}

// Declares one of the component's own blocks at the next free index and
// records where it starts.
template <std::size_t N>
int declareOwnBlock(InstanceBlock& block, JacobianArrays jacobian, OwnBlock b, const Pattern<N>& entries) {
  const int first = advancePattern(block);
  block.blockStart[b] = first;
  declareBlock(block, jacobian, first, entries);
  return first;
}

// Declares an element's block from its elementStart and records its size in
// elementCount and blockCount.
template <std::size_t N>
int declareElementBlock(InstanceBlock& block, JacobianArrays jacobian, PatternElement e,
                        const Pattern<N>& entries) {
  const int first = block.elements[e].elementStart;
  declareBlock(block, jacobian, first, entries);
  block.elements[e].elementCount = static_cast<int>(N);
  return first;
}

// Writes consecutive values from `first` on, each straight from where it was
// computed: staged in an array, the values would be stored one by one and
// copied on in wider loads, which the processor cannot serve from the stores
// in flight.
template <typename... Values>
void writeValues(JacobianArrays jacobian, int first, Values... values) {
  const BlockValues block = jacobian.valuesFrom(first);
  int k = 0;
  (block.set(k++, static_cast<double>(values)), ...);
}

// The values of a twoTerminal or crossTerms block with conductance g.
inline void writeConductance(JacobianArrays jacobian, int first, double g) {
  writeValues(jacobian, first, g, -g, -g, g);
}

// The values of an idealCoupling block; sign -1 counts the branch flow from
// `to` to `from`.
inline void writeCoupling(JacobianArrays jacobian, int first, double sign = 1.0) {
  writeValues(jacobian, first, sign, sign, -sign, -sign);
}

}  // namespace quorvel
