#pragma once
// A plug-in's description as a host reads it from ListNodeInfo2: every entry
// in the plug-in's order, and the pins, parameters and outputs among them.
// Shared by quorvel-sim, quorvel-check and the test host.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "abi/host_interface.h"

namespace quorvel::hostside {

using ListFunction = NodeInfo*(QUORVEL_CALL*)(std::uint32_t);

// A host stops asking after this many entries.
inline constexpr std::uint32_t kMaxEntries = 100000;

struct DescriptionEntry {
  std::int32_t kind = 0;  // NodePin, NodeParameter, NodeOutput, or what else the plug-in wrote
  std::string name;
  std::string key;  // the name in upper case, for hosts whose names ignore case
  std::string description;
  std::string defaultText;  // parameters
  std::string nature;       // pins: "ELECTRICAL", "ROTATIONAL_V"
  // The text between the description's last brackets ("Angular velocity
  // [rad/s]" gives "rad/s"); empty without brackets.
  std::string unit() const;
};

// The entries of one kind, in the description's order: a view of positions
// into all entries. Written out because clang 14 (the fuzzers' compiler)
// cannot compile libstdc++ 12's std::views::transform.
class DescriptionEntries {
 public:
  DescriptionEntries(const std::vector<DescriptionEntry>& entries, const std::vector<std::size_t>& positions)
      : entries_(&entries), positions_(&positions) {}

  class Iterator {
   public:
    Iterator(const std::vector<DescriptionEntry>* entries, std::vector<std::size_t>::const_iterator at)
        : entries_(entries), at_(at) {}
    const DescriptionEntry& operator*() const { return (*entries_)[*at_]; }
    const DescriptionEntry* operator->() const { return &**this; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const std::vector<DescriptionEntry>* entries_;
    std::vector<std::size_t>::const_iterator at_;
  };

  std::size_t size() const { return positions_->size(); }
  bool empty() const { return positions_->empty(); }
  const DescriptionEntry& operator[](std::size_t k) const { return (*entries_)[(*positions_)[k]]; }
  Iterator begin() const { return {entries_, positions_->begin()}; }
  Iterator end() const { return {entries_, positions_->end()}; }

 private:
  const std::vector<DescriptionEntry>* entries_;
  const std::vector<std::size_t>* positions_;
};

class Description {
  std::vector<DescriptionEntry> entries_;
  std::vector<std::size_t> byKind_[3];  // positions in entries_ of pins, parameters, outputs
  bool ended_ = true;

  DescriptionEntries ofKind(int k) const { return {entries_, byKind_[k]}; }

 public:
  Description() = default;
  // Asks list(0), list(1), ... until it returns null, at most kMaxEntries
  // times. The record is the plug-in's own and the next call overwrites it,
  // so each one is copied at once. Only the fields of an entry's kind are
  // taken: the others hold what an earlier entry left.
  static Description walk(ListFunction list);

  const std::vector<DescriptionEntry>& entries() const { return entries_; }
  // False when the plug-in gave kMaxEntries entries without a null.
  bool ended() const { return ended_; }

  // The entries of one kind, in the plug-in's order (random access, sized).
  auto pins() const { return ofKind(0); }
  auto parameters() const { return ofKind(1); }
  auto outputs() const { return ofKind(2); }  // OutputIndex k is outputs()[k - 1]
  int pinCount() const { return static_cast<int>(byKind_[0].size()); }

  // The OutputIndex of the output of exactly this name, 0 when there is none
  // (FindOutput's answer for a name it does not know).
  int outputIndex(std::string_view name) const;
};

}  // namespace quorvel::hostside
