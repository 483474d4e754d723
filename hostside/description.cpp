/*
 * Builds a host's copy of a plug-in's description by calling its list function entry by entry.
 * Each record's fixed-width text fields are copied, and the positions of the pins, parameters and
 * outputs are recorded per kind. It also pulls a unit out of an entry's description and finds an
 * output's index by its name.
 */
#include "hostside/description.h"

#include <cctype>
#include <cstring>

namespace quorvel::hostside {
namespace {

// A text field of the record, never read past its own width: a plug-in may
// fill one to the end without a terminator.
template <std::size_t N>
std::string field(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

}  // namespace

std::string DescriptionEntry::unit() const {
  const auto close = description.rfind(']');
  // The search for '[' starts at the ']' found. With "Speed [rad/s]", open is 6 and close is 12,
  // so substr takes the 5 characters "rad/s".
  const auto open = description.rfind('[', close);
  if (close == std::string::npos || open == std::string::npos) return "";
  return description.substr(open + 1, close - open - 1);
}

Description Description::walk(ListFunction list) {
  Description d;
  if (list == nullptr) return d;
  // This stays false unless a null entry arrives, so using up all kMaxEntries calls leaves it
  // false.
  d.ended_ = false;
  for (std::uint32_t index = 0; index < kMaxEntries; ++index) {
    const NodeInfo* info = list(index);
    if (info == nullptr) {
      d.ended_ = true;
      break;
    }
    DescriptionEntry entry;
    entry.kind = info->kind;
    entry.name = field(info->name);
    entry.key = entry.name;
    for (char& c : entry.key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    entry.description = field(info->description);
    if (info->kind == NodePin) entry.nature = field(info->nature);
    if (info->kind == NodeParameter) entry.defaultText = field(info->defaultValue);
    // Entries of any other kind stay in entries() but are in no kind list.
    if (info->kind >= NodePin && info->kind <= NodeOutput)
      d.byKind_[info->kind - NodePin].push_back(d.entries_.size());
    d.entries_.push_back(std::move(entry));
  }
  return d;
}

int Description::outputIndex(std::string_view name) const {
  const auto list = outputs();
  for (std::size_t k = 0; k < list.size(); ++k)
    if (list[k].name == name) return static_cast<int>(k + 1);
  return 0;
}

}  // namespace quorvel::hostside
