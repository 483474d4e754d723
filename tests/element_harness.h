#pragma once
// An instance whose blocks live in plain memory, for calling the element
// handlers directly: the block, the host's record and the data and Jacobian
// blocks it points into, laid out as the test host lays them out.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "mechanics/element_protocol.h"
#include "abi/host_blocks.h"
#include "abi/instance_block.h"
#include "abi/variable_layout.h"
#include "test_host.h"
#include "transient.h"

namespace quorvel::testing {

struct LocalInstance {
  InstanceBlock block{};
  HostInstanceRecord record{};
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(3 * 8 * kVariableCount);
  std::vector<std::uint8_t> jacobianBytes = std::vector<std::uint8_t>(17 * kJacobianEntryCount);

  LocalInstance() {
    record.xOffset = 0;
    record.xdotOffset = 8 * kVariableCount;
    record.rhsOffset = 16 * kVariableCount;
    record.valueOffset = 0;
    record.rowOffset = 8 * kJacobianEntryCount;
    record.columnOffset = 12 * kJacobianEntryCount;
    record.flagOffset = 16 * kJacobianEntryCount;
    // Element blocks where Initialize places them.
    for (int e = 0; e < kPatternElementCount; ++e) block.elements[e].elementStart = initializedLayout().elements[e].elementStart;
    for (ParameterSlot& slot : block.params) slot.isNumeric = 1;
    block.stepSize = 1e-3;
  }
  LocalInstance(const LocalInstance&) = delete;
  LocalInstance& operator=(const LocalInstance&) = delete;

  bool call(ElementHandler handler, unsigned operation) {
    return handler(&block, &record, data.data(), jacobianBytes.data(), operation);
  }
  HostVectors vectors() { return bindVectors(data.data(), record); }
  JacobianArrays jacobian() { return JacobianArrays(jacobianBytes.data(), record); }
  double& value(Param p) { return block.value(p); }
  // Index of entry k of an element's block.
  int entry(PatternElement e, int k = 0) const { return block.elements[e].elementStart + k; }

 private:
  // The entry-list bookkeeping of an instance after Initialize.
  static const InstanceBlock& initializedLayout() {
    static const InstanceBlock layout = [] {
      TestHost host;
      host.setup(nullptr);
      host.initialize();
      return host.block();
    }();
    return layout;
  }
};

// Byte image of an object, for "nothing changed" checks.
template <typename T>
std::vector<std::uint8_t> bytesOf(const T& object) {
  std::vector<std::uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &object, sizeof(T));
  return bytes;
}

// A parameter text with the given items in their slots and every other
// slot empty (its default).
inline std::string parameterText(std::initializer_list<std::pair<Param, const char*>> items) {
  std::string slots[kParameterCount];
  for (const auto& [p, text] : items) slots[static_cast<int>(p)] = text;
  std::string result = slots[0];
  for (int i = 1; i < kParameterCount; ++i) result += "," + slots[i];
  return result;
}

// The drive train alone: windings open at A11..C11 (their secondary pins and
// GND held at 0), so MI = 0 and only the rotor and its elements move.
inline void holdMechanicalReference(TransientRig& rig) {
  for (int pin : {var::A12, var::B12, var::C12, var::GND}) rig.holdNode(pin, 0.0);
}

}  // namespace quorvel::testing
