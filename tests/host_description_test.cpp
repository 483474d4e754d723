// A plug-in's description as every host reads it: entries in the plug-in's
// order, of each record only the fields of its kind, text fields that fill
// their whole width, an output's unit, and a walk that ends without a null.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hostside/description.h"

namespace {

using quorvel::NodeInfo;
using quorvel::hostside::Description;

// One record, as a plug-in keeps it: each entry overwrites what it sets.
std::vector<NodeInfo> listed;
NodeInfo record;

NodeInfo* QUORVEL_CALL listFake(std::uint32_t index) {
  if (index >= listed.size()) return nullptr;
  const NodeInfo& e = listed[index];
  std::memcpy(record.name, e.name, sizeof record.name);
  record.kind = e.kind;
  std::memcpy(record.description, e.description, sizeof record.description);
  if (e.kind == quorvel::NodeParameter) std::memcpy(record.defaultValue, e.defaultValue, sizeof record.defaultValue);
  if (e.kind == quorvel::NodePin) std::memcpy(record.nature, e.nature, sizeof record.nature);
  return &record;
}

NodeInfo* QUORVEL_CALL listForever(std::uint32_t) { return &record; }

// Copies `text` into a field, filling it to its end when it is as long.
template <std::size_t N>
void put(char (&field)[N], const std::string& text) {
  std::memcpy(field, text.data(), std::min(N, text.size() + 1));
}

NodeInfo node(std::int32_t kind, const std::string& name, const std::string& description,
              const std::string& extra = "") {
  NodeInfo n{};
  put(n.name, name);
  n.kind = kind;
  put(n.description, description);
  if (kind == quorvel::NodePin) {
    put(n.nature, extra);
  } else {
    put(n.defaultValue, extra);
  }
  return n;
}

std::vector<std::string> names(const auto& entries) {
  std::vector<std::string> v;
  for (const auto& e : entries) v.push_back(e.name);
  return v;
}

TEST(HostDescription, EntriesOfEachKindInThePluginsOrder) {
  const std::string full(sizeof(NodeInfo::name), 'W');  // no terminator within the field
  listed = {node(quorvel::NodePin, "A", "phase A", "ELECTRICAL"),
            node(quorvel::NodeParameter, "R", "Resistance [Ohm]", "0.5"),
            node(quorvel::NodePin, full, "shaft", "ROTATIONAL_V"),
            node(7, "ODD", "a kind of its own"),
            node(quorvel::NodeOutput, "OMEGA", "Angular velocity [rad/s]"),
            node(quorvel::NodeOutput, "MFRCCH", "Characteristic friction torque [Nm] (m = f(omg))"),
            node(quorvel::NodeOutput, "KEXP", "Polynomial friction exponent")};
  const Description d = Description::walk(listFake);
  EXPECT_TRUE(d.ended());
  EXPECT_EQ(names(d.entries()), (std::vector<std::string>{"A", "R", full, "ODD", "OMEGA", "MFRCCH", "KEXP"}));
  EXPECT_EQ(names(d.pins()), (std::vector<std::string>{"A", full}));
  EXPECT_EQ(d.pinCount(), 2);
  EXPECT_EQ(d.pins()[1].nature, "ROTATIONAL_V");
  EXPECT_EQ(names(d.parameters()), (std::vector<std::string>{"R"}));
  // The record still holds the first pin's nature: a parameter does not take it.
  EXPECT_EQ(d.parameters()[0].defaultText, "0.5");
  EXPECT_EQ(d.parameters()[0].nature, "");
  EXPECT_EQ(d.outputs()[0].defaultText, "");
  struct Unit {
    const char* output;
    int index;
    const char* unit;
  } units[] = {{"OMEGA", 1, "rad/s"}, {"MFRCCH", 2, "Nm"}, {"KEXP", 3, ""}};
  for (const Unit& u : units) {
    EXPECT_EQ(d.outputIndex(u.output), u.index) << u.output;
    EXPECT_EQ(d.outputs()[static_cast<std::size_t>(u.index - 1)].unit(), u.unit) << u.output;
  }
  EXPECT_EQ(d.outputIndex("omega"), 0);
  EXPECT_EQ(d.outputIndex("R"), 0);
}

TEST(HostDescription, AWalkWithoutANullStopsAtTheLimit) {
  record = node(quorvel::NodeOutput, "X", "again");
  const Description d = Description::walk(listForever);
  EXPECT_FALSE(d.ended());
  EXPECT_EQ(d.entries().size(), quorvel::hostside::kMaxEntries);
}

}  // namespace
