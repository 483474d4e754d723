/*
 * Holds the component's compile-time tables of pins, parameters and outputs. Their order gives the
 * ListNodeInfo2 entry numbers: pins first, then parameters, then outputs. An output is either a
 * double field of InstanceBlock, located by offsetof, or a reference to a parameter by its Param
 * index. The output accessors resolve the name, description and unit of a parameter output through
 * kParameters. static_asserts fix the table sizes and the set of parameter outputs, so a change
 * that breaks them fails to compile. clampParameter applies each parameter's lower bound and the
 * shared upper bound kHuge.
 */
#pragma once
// The component's description: pins, parameters and outputs in the one order
// the host, the parameter text, the variable vector and GetOutput share.
// ListNodeInfo2, Setup's defaults and clamping, FindOutput and GetOutput all
// read this table.
#include <array>
#include <cstddef>
#include <string_view>

#include "abi/instance_block.h"

namespace quorvel {

struct PinEntry {
  const char* name;
  const char* description;
  const char* nature;
};

// A parameter's position in kParameters must equal its Param value, because output entries and
// clampParameter index this table with static_cast<size_t>(Param).
struct ParameterEntry {
  const char* name;
  const char* description;
  double defaultValue;
  double lowerBound;  // the upper bound is kHuge for every parameter
  const char* unit;
};

// An output delivers either a double field of the InstanceBlock or the
// current value of a parameter (whose name and description it shares).
struct OutputEntry {
  const char* name;  // null: the parameter's name
  const char* description;
  const char* unit;
  // Used only when `parameter` is -1; parameter outputs leave it 0.
  std::size_t fieldOffset;
  int parameter;  // -1 for a field output
};

inline constexpr std::array<PinEntry, kPinCount> kPins{{
    {"A11", "Stator primary node phase A (u)", "ELECTRICAL"},
    {"B11", "Stator primary node phase B (v)", "ELECTRICAL"},
    {"C11", "Stator primary node phase C (w)", "ELECTRICAL"},
    {"A12", "Stator secondary node phase A (x) (Y-point)", "ELECTRICAL"},
    {"B12", "Stator secondary node phase B (y) (Y-point)", "ELECTRICAL"},
    {"C12", "Stator secondary node phase C (z) (Y-point)", "ELECTRICAL"},
    {"ROT1", "Predecessor node", "ROTATIONAL_V"},
    {"ROT2", "Successor node", "ROTATIONAL_V"},
    {"GND", "Ground node", "ROTATIONAL_V"},
}};

// A lower bound of kTiny keeps a value at or above kTiny, and -kHuge leaves it effectively
// unbounded below; P cannot go under 1.0. KSTK's default is the upper bound itself.
inline constexpr std::array<ParameterEntry, kParameterCount> kParameters{{
    {"R1", "Stator resistance [Ohm]", 1.0, kTiny, "Ohm"},
    {"L1D", "Stator inductance d-component [H]", 0.5, kTiny, "H"},
    {"L1Q", "Stator inductance q-component [H]", 0.5, kTiny, "H"},
    {"L1ZERO", "Stator inductance - zero component [H]", 0.05, kTiny, "H"},
    {"KE", "Voltage constant [Vs/rad]", 1.0, kTiny, "Vs/rad"},
    {"P", "Number of pole pairs", 1.0, 1.0, ""},
    {"I1A0", "Initial phase a stator current [A]", 0.0, -kHuge, "A"},
    {"I1B0", "Initial phase b stator current [A]", 0.0, -kHuge, "A"},
    {"I1C0", "Initial phase c stator current [A]", 0.0, -kHuge, "A"},
    {"J", "Moment of inertia [kgm^2]", 1.0, kTiny, "kgm^2"},
    {"KVSC", "Viscous friction coefficient [Nms/rad]", 0.0, 0.0, "Nms/rad"},
    {"KMUL", "Polynomial friction multiplier [Nms/rad]", 0.0, 0.0, "Nms/rad"},
    {"KEXP", "Polynomial friction exponent", 0.0, 0.0, ""},
    {"MCLB", "Constant Coulomb friction torque [Nm]", 0.0, 0.0, "Nm"},
    {"OMEGACLB", "Coulomb angular velocity [rad/s]", 0.001, 0.0, "rad/s"},
    {"OMEGASTK", "Stick angular velocity [rad/s]", 0.0, 0.0, "rad/s"},
    {"MSTK", "Stick torque (break-off) [Nm]", 0.0, 0.0, "Nm"},
    {"KSTK", "Stick friction coefficient [Nms/rad]", kHuge, kTiny, "Nms/rad"},
    {"MFRCCH", "Characteristic friction torque [Nm] (m = f(omg))", 0.0, -kHuge, "Nm"},
    {"KFRCCH", "Characteristic friction torque coefficient", 1.0, -kHuge, ""},
    {"MEXT", "External (arbitrary) torque [Nm] (m = f(t))", 0.0, -kHuge, "Nm"},
    {"KEXT", "External source weighting coefficient", 1.0, -kHuge, ""},
    {"OMEGA0", "Initial angular velocity [rad/s]", 0.0, -kHuge, "rad/s"},
    {"PHI0", "Initial angular position [rad]", 0.0, -kHuge, "rad"},
    {"PHIU", "Upper angular position limit [rad]", 0.0, -kHuge, "rad"},
    {"PHIL", "Lower angular position limit [rad]", 0.0, -kHuge, "rad"},
}};

// #field turns the member name into the output's name, so the output called V1A reads the
// InstanceBlock member V1A.
#define QUORVEL_FIELD(field, description, unit) {#field, description, unit, offsetof(InstanceBlock, field), -1}
// Parameter outputs carry null strings and must be read through outputName, outputDescription and
// outputUnit.
#define QUORVEL_PARAMETER(param) {nullptr, nullptr, nullptr, 0, static_cast<int>(Param::param)}

// Field outputs come first, then parameter outputs; their position here is the output number that
// FindOutput and GetOutput share.
inline constexpr std::array<OutputEntry, 77> kOutputs{{
    QUORVEL_FIELD(V1A, "Stator phase A voltage [V]", "V"),
    QUORVEL_FIELD(V1B, "Stator phase B voltage [V]", "V"),
    QUORVEL_FIELD(V1C, "Stator phase C voltage [V]", "V"),
    QUORVEL_FIELD(dV1A, "Stator phase A voltage 1st derivative [V/s]", "V/s"),
    QUORVEL_FIELD(dV1B, "Stator phase B voltage 1st derivative [V/s]", "V/s"),
    QUORVEL_FIELD(dV1C, "Stator phase C voltage 1st derivative [V/s]", "V/s"),
    QUORVEL_FIELD(I1A, "Stator phase A current [A]", "A"),
    QUORVEL_FIELD(I1B, "Stator phase B current [A]", "A"),
    QUORVEL_FIELD(I1C, "Stator phase C current [A]", "A"),
    QUORVEL_FIELD(dI1A, "Stator phase A current 1st derivative [A/s]", "A/s"),
    QUORVEL_FIELD(dI1B, "Stator phase B current 1st derivative [A/s]", "A/s"),
    QUORVEL_FIELD(dI1C, "Stator phase C current 1st derivative [A/s]", "A/s"),
    QUORVEL_FIELD(V1ALPHA, "Stator alpha voltage [V]", "V"),
    QUORVEL_FIELD(V1BETA, "Stator beta voltage [V]", "V"),
    QUORVEL_FIELD(dV1ALPHA, "Stator alpha voltage 1st derivative [V/s]", "V/s"),
    QUORVEL_FIELD(dV1BETA, "Stator beta voltage 1st derivative [V/s]", "V/s"),
    QUORVEL_FIELD(I1ALPHA, "Stator alpha current [A]", "A"),
    QUORVEL_FIELD(I1BETA, "Stator beta current [A]", "A"),
    QUORVEL_FIELD(dI1ALPHA, "Stator alpha current 1st derivative [A/s]", "A/s"),
    QUORVEL_FIELD(dI1BETA, "Stator beta current 1st derivative [A/s]", "A/s"),
    QUORVEL_FIELD(V1D, "Stator voltage (d-component) [V]", "V"),
    QUORVEL_FIELD(V1Q, "Stator voltage (q-component) [V]", "V"),
    QUORVEL_FIELD(V1ZERO, "Stator voltage (zero component) [V]", "V"),
    QUORVEL_FIELD(dV1D, "Stator voltage (d-component) 1st derivat [V/s]", "V/s"),
    QUORVEL_FIELD(dV1Q, "Stator voltage (q-component) 1st derivat [V/s]", "V/s"),
    QUORVEL_FIELD(dV1ZERO, "Stator voltage (zero component) 1st derivat [V/s]", "V/s"),
    QUORVEL_FIELD(I1D, "Stator current (d-component) [A]", "A"),
    QUORVEL_FIELD(I1Q, "Stator current (q-component) [A]", "A"),
    QUORVEL_FIELD(I1ZERO, "Stator current (zero component) [A]", "A"),
    QUORVEL_FIELD(dI1D, "Stator current (d-component) 1st derivat [A/s]", "A/s"),
    QUORVEL_FIELD(dI1Q, "Stator current (q-component) 1st derivat [A/s]", "A/s"),
    QUORVEL_FIELD(dI1ZERO, "Stator current (zero component) 1st derivat [A/s]", "A/s"),
    QUORVEL_FIELD(PSI1D, "Stator flux (d- component) [Vs]", "Vs"),
    QUORVEL_FIELD(PSI1Q, "Stator flux (q- component) [Vs]", "Vs"),
    QUORVEL_FIELD(PSI1ZERO, "Stator flux (zero component) [Vs]", "Vs"),
    QUORVEL_FIELD(dPSI1D, "Stator flux (d- component) 1st derivat [V]", "V"),
    QUORVEL_FIELD(dPSI1Q, "Stator flux (q- component) 1st derivat [V]", "V"),
    QUORVEL_FIELD(dPSI1ZERO, "Stator flux (zero component) 1st derivat [V]", "V"),
    QUORVEL_FIELD(MI, "Intrinsic (magnetic) torque [Nm]", "Nm"),
    QUORVEL_FIELD(dALPHA, "Angular jerk [rad/s^3]", "rad/s^3"),
    QUORVEL_FIELD(ALPHA, "Angular acceleration [rad/s^2]", "rad/s^2"),
    QUORVEL_FIELD(OMEGA, "Angular velocity [rad/s]", "rad/s"),
    QUORVEL_FIELD(PHI, "Angular position [rad]", "rad"),
    QUORVEL_FIELD(M1, "Torque [Nm] supplied by predecessor", "Nm"),
    QUORVEL_FIELD(M2, "Torque [Nm] supplied to successor", "Nm"),
    QUORVEL_FIELD(MACX, "Accelerating external torques [Nm]", "Nm"),
    QUORVEL_FIELD(MACC, "Accelerating torque [Nm]", "Nm"),
    QUORVEL_FIELD(MFRC, "Resulting friction torque [Nm]", "Nm"),
    QUORVEL_FIELD(MVSC, "Viscous friction torque [Nm]", "Nm"),
    QUORVEL_FIELD(MFRCPOL, "Polynomial friction torque [Nm]", "Nm"),
    QUORVEL_FIELD(MFRCCLB, "Coulomb friction torque [Nm]", "Nm"),
    QUORVEL_FIELD(MFRCCH_VAL, "Characteristic friction torque [Nm]", "Nm"),
    QUORVEL_FIELD(MEXT_VAL, "External (arbitrary) torque [Nm]", "Nm"),
    QUORVEL_PARAMETER(R1), QUORVEL_PARAMETER(L1D), QUORVEL_PARAMETER(L1Q), QUORVEL_PARAMETER(L1ZERO),
    QUORVEL_PARAMETER(KE), QUORVEL_PARAMETER(P), QUORVEL_PARAMETER(I1A0), QUORVEL_PARAMETER(I1B0),
    QUORVEL_PARAMETER(I1C0), QUORVEL_PARAMETER(J), QUORVEL_PARAMETER(KVSC), QUORVEL_PARAMETER(KMUL),
    QUORVEL_PARAMETER(KEXP), QUORVEL_PARAMETER(MCLB), QUORVEL_PARAMETER(OMEGACLB),
    QUORVEL_PARAMETER(OMEGASTK), QUORVEL_PARAMETER(MSTK), QUORVEL_PARAMETER(KSTK),
    QUORVEL_PARAMETER(KFRCCH), QUORVEL_PARAMETER(KEXT), QUORVEL_PARAMETER(OMEGA0),
    QUORVEL_PARAMETER(PHI0), QUORVEL_PARAMETER(PHIU), QUORVEL_PARAMETER(PHIL),
}};

#undef QUORVEL_FIELD
#undef QUORVEL_PARAMETER

// Taken from the array size.
inline constexpr int kOutputCount = static_cast<int>(kOutputs.size());
// Entry numbers of ListNodeInfo2: pins, then parameters, then outputs.
inline constexpr int kFirstParameterEntry = kPinCount;
// With 9 pins and 26 parameters, parameter p is entry 9+p and output k (0-based) is entry 35+k, so
// V1A is entry 35 and the last of the 112 entries is 111.
inline constexpr int kFirstOutputEntry = kPinCount + kParameterCount;
inline constexpr int kEntryCount = kFirstOutputEntry + kOutputCount;

// These tie the totals together, so a changed count in InstanceBlock or in the tables breaks the
// build instead of shifting the entry numbers the host sees.
static_assert(kPins.size() == 9);
static_assert(kParameters.size() == 26);
static_assert(kOutputCount == 77);
static_assert(kEntryCount == 112);

// A field output returns its stringized member name, and a parameter output returns the
// parameter's name, so QUORVEL_PARAMETER(P) yields "P".
constexpr const char* outputName(const OutputEntry& entry) {
  return entry.parameter < 0 ? entry.name : kParameters[static_cast<std::size_t>(entry.parameter)].name;
}
// A parameter output shares the parameter's description, units in brackets included.
constexpr const char* outputDescription(const OutputEntry& entry) {
  return entry.parameter < 0 ? entry.description : kParameters[static_cast<std::size_t>(entry.parameter)].description;
}
// For a dimensionless parameter such as P this is "".
constexpr const char* outputUnit(const OutputEntry& entry) {
  return entry.parameter < 0 ? entry.unit : kParameters[static_cast<std::size_t>(entry.parameter)].unit;
}

// The parameter outputs cover every parameter except the two function-valued
// ones, which are delivered as MFRCCH_VAL and MEXT_VAL.
constexpr bool parameterOutputsComplete() {
  // Counts the parameter outputs and rejects any that point at MFRCCH or MEXT.
  int count = 0;
  for (const OutputEntry& entry : kOutputs) {
    if (entry.parameter < 0) continue;
    if (entry.parameter == static_cast<int>(Param::MFRCCH) || entry.parameter == static_cast<int>(Param::MEXT))
      return false;
    ++count;
  }
  // With 26 parameters this requires exactly 24 parameter outputs.
  return count == kParameterCount - 2;
}
static_assert(parameterOutputsComplete());

// Forces a parameter value into its bounds. NaN passes through unchanged.
constexpr double clampParameter(Param p, double v) {
  // Example: R1 = -3 becomes kTiny, P = 0.5 becomes 1.0, and anything above kHuge becomes kHuge.
  // NaN fails both comparisons and comes back unchanged.
  const double lower = kParameters[static_cast<std::size_t>(p)].lowerBound;
  if (v < lower) return lower;
  if (v > kHuge) return kHuge;
  return v;
}

}  // namespace quorvel
