/*
 * Connects parameter slots given as text to the host's service callback and keeps their
 * host-evaluated values current. lookUpHostParameters sends each such text for lookup and stores
 * the two returned references. It evaluates each slot at once and records it in a bitmask, which
 * evaluateHostParameters later replays. MFRCCH is only looked up, and fetchCharacteristic queries
 * it with the rotor speed instead. Outputs are cleared before every host call, so a missing
 * callback yields zeros.
 */
#include <bit>
#include <cmath>
#include <cstring>

#include "component/description_table.h"
#include "component/parameters.h"
#include "abi/host_callbacks.h"

namespace quorvel {

bool truncateToInt32(double v, std::int32_t& result) {
  result = 0;
  // The open bounds lie one past each end, so any value whose truncation fits passes; e.g.
  // -2147483648.7 truncates to INT32_MIN.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return false;  // also false for NaN
  result = static_cast<std::int32_t>(v);
  return true;
}

namespace {

// Calls the host with out cleared first, so a host that writes nothing yields 0.
void callService(ServiceMode mode, char* text, double* in, double* out, int outCount) {
  for (int i = 0; i < outCount; ++i) out[i] = 0.0;
  HostServiceCallback service = hostService();
  if (service == nullptr) return;
  service(mode, text, in, reinterpret_cast<std::intptr_t>(out));
}

void evaluateSlot(InstanceBlock& block, Param p) {
  ParameterSlot& slot = block.slot(p);
  double in[2] = {static_cast<double>(slot.hostRef1), static_cast<double>(slot.hostRef2)};
  double out[1];
  callService(ServiceValue, nullptr, in, out, 1);
  // Host results are clamped into the parameter's bounds like parsed numbers.
  slot.value = clampParameter(p, out[0]);
}

// A slot is host-supplied only when parsing kept a text copy; a failed copy leaves the slot
// numeric.
bool hostSupplied(const ParameterSlot& slot) { return slot.isNumeric == 0 && slot.sourceText != nullptr; }

}  // namespace

std::int32_t FetchInstanceName(InstanceBlock& block, GlobalHandle instance) {
  block.instanceName[0] = '\0';
  std::int32_t result = -1;
  HostServiceCallback service = hostService();
  if (service != nullptr) {
    InstanceInfoRequest request{InstanceNameRequest, static_cast<std::int32_t>(instance)};
    // The request travels through the double pointer argument, and the buffer capacity travels as
    // the last argument.
    result = service(ServiceInstanceInfo, block.instanceName, reinterpret_cast<double*>(&request),
                     static_cast<std::intptr_t>(kInstanceNameCapacity));
  }
  // Terminates the name even if the host filled the whole buffer.
  block.instanceName[kInstanceNameCapacity - 1] = '\0';
  return result;
}

void lookUpHostParameters(InstanceBlock& block) {
  block.hostEvaluatedSlots = 0;
  for (int i = 0; i < kParameterCount; ++i) {
    ParameterSlot& slot = block.params[i];
    if (!hostSupplied(slot)) continue;
    double out[2];
    callService(ServiceLookup, slot.sourceText, nullptr, out, 2);
    // A reference that is NaN or out of range is stored as 0.
    truncateToInt32(out[0], slot.hostRef1);
    truncateToInt32(out[1], slot.hostRef2);
    const Param p = static_cast<Param>(i);
    if (p == Param::MFRCCH) continue;
    evaluateSlot(block, p);
    // One bit per slot index, so slot indices must stay below 32.
    block.hostEvaluatedSlots |= 1u << i;
  }
}

void evaluateHostParameters(InstanceBlock& block) {
  // Lowest set bit first: the slots in table order, as Initialize evaluated them.
  for (std::uint32_t pending = block.hostEvaluatedSlots; pending != 0; pending &= pending - 1)
    evaluateSlot(block, static_cast<Param>(std::countr_zero(pending)));
}

void fetchCharacteristic(InstanceBlock& block, double omega) {
  const ParameterSlot& slot = block.slot(Param::MFRCCH);
  if (!hostSupplied(slot)) {
    block.MFRCCH_VAL = slot.value;
    return;
  }
  double in[3] = {static_cast<double>(slot.hostRef1), static_cast<double>(slot.hostRef2), omega};
  double out[1];
  callService(ServiceCharacteristic, nullptr, in, out, 1);
  block.MFRCCH_VAL = out[0];
}

}  // namespace quorvel
