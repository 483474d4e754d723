// ListNodeInfo2 as a host walks it: every entry's fields, the one static
// record whose untouched fields keep what the previous call left, and null
// past the last entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "abi/host_interface.h"
#include "test_host.h"

// Declared with C linkage and the QUORVEL_CALL convention so the tests call the exported function
// directly; they expect one shared NodeInfo for every index from 0 to 111 and null past it.
extern "C" quorvel::NodeInfo* QUORVEL_CALL ListNodeInfo2(std::uint32_t index);

namespace quorvel {
namespace {

// One row of the hand-written listing. Fields that do not apply to a kind hold "" or 0 and are
// never used, because apply writes a field only for its own kind and lowerBound is read only for
// parameters.
struct Expected {
  const char* name;
  NodeKind kind;
  const char* description;
  const char* defaultValue;  // parameters only
  const char* nature;        // pins only
  double lowerBound;         // parameters only: what a number below it becomes; the upper bound is 1e16
};

// The component as the host is to see it, entry by entry. Other tests read
// the component's own table; this listing is the one written out by hand.
constexpr Expected kTable[] = {
    {"A11", NodePin, "Stator primary node phase A (u)", "", "ELECTRICAL", 0},
    {"B11", NodePin, "Stator primary node phase B (v)", "", "ELECTRICAL", 0},
    {"C11", NodePin, "Stator primary node phase C (w)", "", "ELECTRICAL", 0},
    {"A12", NodePin, "Stator secondary node phase A (x) (Y-point)", "", "ELECTRICAL", 0},
    {"B12", NodePin, "Stator secondary node phase B (y) (Y-point)", "", "ELECTRICAL", 0},
    {"C12", NodePin, "Stator secondary node phase C (z) (Y-point)", "", "ELECTRICAL", 0},
    {"ROT1", NodePin, "Predecessor node", "", "ROTATIONAL_V", 0},
    {"ROT2", NodePin, "Successor node", "", "ROTATIONAL_V", 0},
    {"GND", NodePin, "Ground node", "", "ROTATIONAL_V", 0},
    {"R1", NodeParameter, "Stator resistance [Ohm]", "1", "", 1e-16},
    {"L1D", NodeParameter, "Stator inductance d-component [H]", "0.5", "", 1e-16},
    {"L1Q", NodeParameter, "Stator inductance q-component [H]", "0.5", "", 1e-16},
    {"L1ZERO", NodeParameter, "Stator inductance - zero component [H]", "0.05", "", 1e-16},
    {"KE", NodeParameter, "Voltage constant [Vs/rad]", "1", "", 1e-16},
    {"P", NodeParameter, "Number of pole pairs", "1", "", 1},
    {"I1A0", NodeParameter, "Initial phase a stator current [A]", "0", "", -1e16},
    {"I1B0", NodeParameter, "Initial phase b stator current [A]", "0", "", -1e16},
    {"I1C0", NodeParameter, "Initial phase c stator current [A]", "0", "", -1e16},
    {"J", NodeParameter, "Moment of inertia [kgm^2]", "1", "", 1e-16},
    {"KVSC", NodeParameter, "Viscous friction coefficient [Nms/rad]", "0", "", 0},
    {"KMUL", NodeParameter, "Polynomial friction multiplier [Nms/rad]", "0", "", 0},
    {"KEXP", NodeParameter, "Polynomial friction exponent", "0", "", 0},
    {"MCLB", NodeParameter, "Constant Coulomb friction torque [Nm]", "0", "", 0},
    {"OMEGACLB", NodeParameter, "Coulomb angular velocity [rad/s]", "0.001", "", 0},
    {"OMEGASTK", NodeParameter, "Stick angular velocity [rad/s]", "0", "", 0},
    {"MSTK", NodeParameter, "Stick torque (break-off) [Nm]", "0", "", 0},
    {"KSTK", NodeParameter, "Stick friction coefficient [Nms/rad]", "1e+16", "", 1e-16},
    {"MFRCCH", NodeParameter, "Characteristic friction torque [Nm] (m = f(omg))", "0", "", -1e16},
    {"KFRCCH", NodeParameter, "Characteristic friction torque coefficient", "1", "", -1e16},
    {"MEXT", NodeParameter, "External (arbitrary) torque [Nm] (m = f(t))", "0", "", -1e16},
    {"KEXT", NodeParameter, "External source weighting coefficient", "1", "", -1e16},
    {"OMEGA0", NodeParameter, "Initial angular velocity [rad/s]", "0", "", -1e16},
    {"PHI0", NodeParameter, "Initial angular position [rad]", "0", "", -1e16},
    {"PHIU", NodeParameter, "Upper angular position limit [rad]", "0", "", -1e16},
    {"PHIL", NodeParameter, "Lower angular position limit [rad]", "0", "", -1e16},
    {"V1A", NodeOutput, "Stator phase A voltage [V]", "", "", 0},
    {"V1B", NodeOutput, "Stator phase B voltage [V]", "", "", 0},
    {"V1C", NodeOutput, "Stator phase C voltage [V]", "", "", 0},
    {"dV1A", NodeOutput, "Stator phase A voltage 1st derivative [V/s]", "", "", 0},
    {"dV1B", NodeOutput, "Stator phase B voltage 1st derivative [V/s]", "", "", 0},
    {"dV1C", NodeOutput, "Stator phase C voltage 1st derivative [V/s]", "", "", 0},
    {"I1A", NodeOutput, "Stator phase A current [A]", "", "", 0},
    {"I1B", NodeOutput, "Stator phase B current [A]", "", "", 0},
    {"I1C", NodeOutput, "Stator phase C current [A]", "", "", 0},
    {"dI1A", NodeOutput, "Stator phase A current 1st derivative [A/s]", "", "", 0},
    {"dI1B", NodeOutput, "Stator phase B current 1st derivative [A/s]", "", "", 0},
    {"dI1C", NodeOutput, "Stator phase C current 1st derivative [A/s]", "", "", 0},
    {"V1ALPHA", NodeOutput, "Stator alpha voltage [V]", "", "", 0},
    {"V1BETA", NodeOutput, "Stator beta voltage [V]", "", "", 0},
    {"dV1ALPHA", NodeOutput, "Stator alpha voltage 1st derivative [V/s]", "", "", 0},
    {"dV1BETA", NodeOutput, "Stator beta voltage 1st derivative [V/s]", "", "", 0},
    {"I1ALPHA", NodeOutput, "Stator alpha current [A]", "", "", 0},
    {"I1BETA", NodeOutput, "Stator beta current [A]", "", "", 0},
    {"dI1ALPHA", NodeOutput, "Stator alpha current 1st derivative [A/s]", "", "", 0},
    {"dI1BETA", NodeOutput, "Stator beta current 1st derivative [A/s]", "", "", 0},
    {"V1D", NodeOutput, "Stator voltage (d-component) [V]", "", "", 0},
    {"V1Q", NodeOutput, "Stator voltage (q-component) [V]", "", "", 0},
    {"V1ZERO", NodeOutput, "Stator voltage (zero component) [V]", "", "", 0},
    {"dV1D", NodeOutput, "Stator voltage (d-component) 1st derivat [V/s]", "", "", 0},
    {"dV1Q", NodeOutput, "Stator voltage (q-component) 1st derivat [V/s]", "", "", 0},
    {"dV1ZERO", NodeOutput, "Stator voltage (zero component) 1st derivat [V/s]", "", "", 0},
    {"I1D", NodeOutput, "Stator current (d-component) [A]", "", "", 0},
    {"I1Q", NodeOutput, "Stator current (q-component) [A]", "", "", 0},
    {"I1ZERO", NodeOutput, "Stator current (zero component) [A]", "", "", 0},
    {"dI1D", NodeOutput, "Stator current (d-component) 1st derivat [A/s]", "", "", 0},
    {"dI1Q", NodeOutput, "Stator current (q-component) 1st derivat [A/s]", "", "", 0},
    {"dI1ZERO", NodeOutput, "Stator current (zero component) 1st derivat [A/s]", "", "", 0},
    {"PSI1D", NodeOutput, "Stator flux (d- component) [Vs]", "", "", 0},
    {"PSI1Q", NodeOutput, "Stator flux (q- component) [Vs]", "", "", 0},
    {"PSI1ZERO", NodeOutput, "Stator flux (zero component) [Vs]", "", "", 0},
    {"dPSI1D", NodeOutput, "Stator flux (d- component) 1st derivat [V]", "", "", 0},
    {"dPSI1Q", NodeOutput, "Stator flux (q- component) 1st derivat [V]", "", "", 0},
    {"dPSI1ZERO", NodeOutput, "Stator flux (zero component) 1st derivat [V]", "", "", 0},
    {"MI", NodeOutput, "Intrinsic (magnetic) torque [Nm]", "", "", 0},
    {"dALPHA", NodeOutput, "Angular jerk [rad/s^3]", "", "", 0},
    {"ALPHA", NodeOutput, "Angular acceleration [rad/s^2]", "", "", 0},
    {"OMEGA", NodeOutput, "Angular velocity [rad/s]", "", "", 0},
    {"PHI", NodeOutput, "Angular position [rad]", "", "", 0},
    {"M1", NodeOutput, "Torque [Nm] supplied by predecessor", "", "", 0},
    {"M2", NodeOutput, "Torque [Nm] supplied to successor", "", "", 0},
    {"MACX", NodeOutput, "Accelerating external torques [Nm]", "", "", 0},
    {"MACC", NodeOutput, "Accelerating torque [Nm]", "", "", 0},
    {"MFRC", NodeOutput, "Resulting friction torque [Nm]", "", "", 0},
    {"MVSC", NodeOutput, "Viscous friction torque [Nm]", "", "", 0},
    {"MFRCPOL", NodeOutput, "Polynomial friction torque [Nm]", "", "", 0},
    {"MFRCCLB", NodeOutput, "Coulomb friction torque [Nm]", "", "", 0},
    {"MFRCCH_VAL", NodeOutput, "Characteristic friction torque [Nm]", "", "", 0},
    {"MEXT_VAL", NodeOutput, "External (arbitrary) torque [Nm]", "", "", 0},
    {"R1", NodeOutput, "Stator resistance [Ohm]", "", "", 0},
    {"L1D", NodeOutput, "Stator inductance d-component [H]", "", "", 0},
    {"L1Q", NodeOutput, "Stator inductance q-component [H]", "", "", 0},
    {"L1ZERO", NodeOutput, "Stator inductance - zero component [H]", "", "", 0},
    {"KE", NodeOutput, "Voltage constant [Vs/rad]", "", "", 0},
    {"P", NodeOutput, "Number of pole pairs", "", "", 0},
    {"I1A0", NodeOutput, "Initial phase a stator current [A]", "", "", 0},
    {"I1B0", NodeOutput, "Initial phase b stator current [A]", "", "", 0},
    {"I1C0", NodeOutput, "Initial phase c stator current [A]", "", "", 0},
    {"J", NodeOutput, "Moment of inertia [kgm^2]", "", "", 0},
    {"KVSC", NodeOutput, "Viscous friction coefficient [Nms/rad]", "", "", 0},
    {"KMUL", NodeOutput, "Polynomial friction multiplier [Nms/rad]", "", "", 0},
    {"KEXP", NodeOutput, "Polynomial friction exponent", "", "", 0},
    {"MCLB", NodeOutput, "Constant Coulomb friction torque [Nm]", "", "", 0},
    {"OMEGACLB", NodeOutput, "Coulomb angular velocity [rad/s]", "", "", 0},
    {"OMEGASTK", NodeOutput, "Stick angular velocity [rad/s]", "", "", 0},
    {"MSTK", NodeOutput, "Stick torque (break-off) [Nm]", "", "", 0},
    {"KSTK", NodeOutput, "Stick friction coefficient [Nms/rad]", "", "", 0},
    {"KFRCCH", NodeOutput, "Characteristic friction torque coefficient", "", "", 0},
    {"KEXT", NodeOutput, "External source weighting coefficient", "", "", 0},
    {"OMEGA0", NodeOutput, "Initial angular velocity [rad/s]", "", "", 0},
    {"PHI0", NodeOutput, "Initial angular position [rad]", "", "", 0},
    {"PHIU", NodeOutput, "Upper angular position limit [rad]", "", "", 0},
    {"PHIL", NodeOutput, "Lower angular position limit [rad]", "", "", 0},
};
// 9 pins, 26 parameters and 77 outputs, so the last valid index is 111.
static_assert(std::size(kTable) == 112);

// A text written into a field: the text and one zero byte, nothing behind it.
void writeField(char* field, std::size_t width, const char* text) {
  // A fatal assertion in a void helper returns from writeField alone, so apply goes on without
  // this field; the test is still marked as failed.
  ASSERT_LT(std::strlen(text), width) << text;
  // Copies exactly strlen + 1 bytes, so the bytes after the terminator keep whatever the model
  // held before, like the stale tails the record itself keeps.
  std::memcpy(field, text, std::strlen(text) + 1);
}

// What the record must hold after entry i, given what it held before.
NodeInfo apply(NodeInfo model, std::uint32_t i) {
  // The model is passed by value and returned, so the caller chains entries: each prediction
  // starts from the previous prediction's bytes, just as the one static record does.
  const Expected& e = kTable[i];
  writeField(model.name, sizeof model.name, e.name);
  model.kind = e.kind;
  writeField(model.description, sizeof model.description, e.description);
  // A parameter writes its default but no nature, a pin writes its nature but no default, and an
  // output writes neither; an untouched field keeps the text of the last entry that wrote it.
  if (e.kind == NodeParameter) writeField(model.defaultValue, sizeof model.defaultValue, e.defaultValue);
  if (e.kind == NodePin) writeField(model.nature, sizeof model.nature, e.nature);
  return model;
}

// Walks entries 0 to 111 in order and, after each one, compares the whole record with the model
// byte for byte, so any write beyond what apply predicts fails the memcmp, even past a terminator
// or into padding.
TEST(DescriptionTable, WalkInOrderWritesOnlyTheFieldsOfEachKind) {
  // Start from whatever the record holds now: every byte is predicted from here.
  NodeInfo* record = ListNodeInfo2(111);
  ASSERT_NE(record, nullptr);
  NodeInfo model;
  // Earlier tests may have walked the table and left unknown text in every field; copying all
  // bytes after the call to 111 makes the model start out equal to the record.
  std::memcpy(&model, record, sizeof model);

  int counts[4] = {};
  for (std::uint32_t i = 0; i < 112; ++i) {
    // It is this single shared address that carries stale fields from one entry into the next.
    ASSERT_EQ(ListNodeInfo2(i), record) << "one static record for every entry";
    model = apply(model, i);
    EXPECT_EQ(std::memcmp(record, &model, sizeof model), 0)
        << "entry " << i << " (" << kTable[i].name << "): name '" << record->name << "' description '"
        << record->description << "' default '" << record->defaultValue << "' nature '" << record->nature << "'";
    // counts is indexed by the kind read back from the record, so every kind value must stay below
    // 4.
    ++counts[record->kind];
  }
  // These totals add up to 112, so every entry is one of the three kinds.
  EXPECT_EQ(counts[NodePin], 9);
  EXPECT_EQ(counts[NodeParameter], 26);
  EXPECT_EQ(counts[NodeOutput], 77);

  // The stale fields a host walking in order sees.
  ASSERT_NE(ListNodeInfo2(8), nullptr);
  // Entry 9 (R1) is a parameter and writes no nature, so a host that has just read entry 8 (GND)
  // still sees GND's ROTATIONAL_V.
  ASSERT_NE(ListNodeInfo2(9), nullptr);
  EXPECT_STREQ(record->nature, "ROTATIONAL_V");
  ASSERT_NE(ListNodeInfo2(34), nullptr);
  // Entry 35 (V1A) is an output: its default "0" is left over from entry 34 (PHIL), and its nature
  // is still GND's from entry 8, because no parameter or output writes nature.
  ASSERT_NE(ListNodeInfo2(35), nullptr);
  EXPECT_STREQ(record->defaultValue, "0");
  EXPECT_STREQ(record->nature, "ROTATIONAL_V");
}

// For parameter slot i, the text is i commas followed by the value, so the value lands in slot i
// and every earlier slot is empty; slot 2, for example, gets ",,1e17". 1e17 must come back as the
// shared upper bound 1e16 and -1e17 as the listed lower bound, so P becomes 1 and KVSC becomes 0.
TEST(DescriptionTable, EveryParameterIsForcedIntoItsListedBounds) {
  for (int i = 0; i < kParameterCount; ++i) {
    // Parameters follow the pins in kTable, so parameter slot i is table entry kPinCount + i.
    const Expected& e = kTable[kPinCount + i];
    SCOPED_TRACE(e.name);
    std::string high, low;
    for (int k = 0; k < i; ++k) high += ',';
    low = high;
    high += "1e17";
    low += "-1e17";
    // Each text gets a fresh host with its own blocks, so one clamp cannot show up in the other's
    // check.
    testing::TestHost above, below;
    ASSERT_EQ(above.setup(high.c_str()), StatusOk);
    ASSERT_EQ(below.setup(low.c_str()), StatusOk);
    EXPECT_EQ(above.block().params[i].value, 1e16);
    // Exact equality: the clamp must return the bound itself, for example 1e-16 for R1 and -1e16
    // for I1A0.
    EXPECT_EQ(below.block().params[i].value, e.lowerBound);
  }
}

// Defaults read like printf's %g: six significant digits, trailing zeros dropped, and exponent
// form once the exponent reaches 6. So KSTK (entry 26) shows "1e+16" while OMEGACLB (entry 23)
// shows "0.001".
TEST(DescriptionTable, DefaultsPrintLikePercentG) {
  const struct {
    std::uint32_t entry;
    const char* text;
  } cases[] = {{26, "1e+16"}, {23, "0.001"}, {12, "0.05"}, {10, "0.5"}, {9, "1"}, {34, "0"}};
  for (const auto& c : cases) {
    // Every case is a parameter entry, and each rewrites its default, so the order of the calls
    // does not affect what is read here.
    const NodeInfo* record = ListNodeInfo2(c.entry);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->defaultValue, c.text) << "entry " << c.entry;
  }
}

// Entry 12 leaves the name "L1ZERO". Entry 14 writes "P" and one zero byte over the first two
// bytes, so the first seven bytes read 'P', 0, 'Z', 'E', 'R', 'O', 0.
TEST(DescriptionTable, ShortNameLeavesTheOlderBytesBehindItsTerminator) {
  ASSERT_NE(ListNodeInfo2(12), nullptr);  // "L1ZERO"
  const NodeInfo* record = ListNodeInfo2(14);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::memcmp(record->name, "P\0ZERO\0", 7), 0);
  EXPECT_STREQ(record->name, "P");
  // Description and default are rewritten the same way, so as C strings they read entry 14's text
  // even though older, longer text may lie behind the terminator.
  EXPECT_STREQ(record->description, "Number of pole pairs");
  EXPECT_STREQ(record->defaultValue, "1");
}

// Starts from entry 111 and copies every byte; each out-of-range index must return null and leave
// the record exactly as it was.
TEST(DescriptionTable, PastTheLastEntryNullAndTheRecordUnchanged) {
  const NodeInfo* record = ListNodeInfo2(111);
  ASSERT_NE(record, nullptr);
  NodeInfo before;
  std::memcpy(&before, record, sizeof before);
  // 112 and 113 lie just past the end. The values from 0x80000000 up would be negative if read as
  // a signed 32-bit index, so the range check is probed under both readings.
  for (std::uint32_t index : {112u, 113u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ListNodeInfo2(index), nullptr) << index;
    EXPECT_EQ(std::memcmp(record, &before, sizeof before), 0) << index;
  }
}

}  // namespace
}  // namespace quorvel
