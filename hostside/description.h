#pragma once
// A plug-in's description as a host reads it from ListNodeInfo2: every entry
// in the plug-in's order, and the pins, parameters and outputs among them.
// Shared by quorvel-sim, quorvel-check and the test host.
#include <cstdint>
#include <ranges>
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

class Description {
  std::vector<DescriptionEntry> entries_;
  std::vector<std::size_t> byKind_[3];  // positions in entries_ of pins, parameters, outputs
  bool ended_ = true;

  auto ofKind(int k) const {
    return std::views::transform(byKind_[k], [this](std::size_t i) -> const DescriptionEntry& { return entries_[i]; });
  }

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
