#include "plugin/dispatcher.h"

#include <cstring>

#include "component/outputs.h"
#include "component/parameters.h"
#include "electrical/stator.h"
#include "mechanics/element_protocol.h"
#include "mechanics/position_limits.h"
#include "mechanics/rotor.h"
#include "mechanics/step_acceptance.h"
#include "abi/entry_list.h"
#include "abi/host_blocks.h"
#include "abi/host_callbacks.h"

namespace quorvel {
namespace {

// One element operation under a condition; handlers are only ever called
// with the blocks of the current call.
struct ElementCall {
  InstanceBlock* block;
  const HostInstanceRecord* record;
  std::uint8_t* data;
  std::uint8_t* jacobian;

  void operator()(ElementHandler handler, unsigned operation, bool enabled = true) const {
    if (enabled) handler(block, record, data, jacobian, operation);
  }
};

// Quantities of groups 2 to 13 of the block after Setup: all zero but the
// cosine of the electrical angle and the step size.
void clearComputedQuantities(InstanceBlock& block) {
  auto* first = reinterpret_cast<unsigned char*>(&block.electricalAngle);
  auto* last = reinterpret_cast<unsigned char*>(&block.enableFlags);
  std::memset(first, 0, static_cast<std::size_t>(last - first));
  block.cosElectricalAngle = 1.0;
  block.stepSize = kTiny;
  block.sameTime = 0;
  block.hostEvaluatedSlots = 0;
}

// Locks the data and Jacobian blocks the record names, runs `work` and
// unlocks both on every path. Returns the status of the locking.
template <typename Work>
std::int32_t withHostBlocks(const HostInstanceRecord& record, Work&& work) {
  const GlobalHandle dataHandle = record.dataHandle;
  const GlobalHandle jacobianHandle = record.jacobianHandle;
  if (dataHandle == 0 || jacobianHandle == 0) return StatusNoHandle;
  auto* data = static_cast<std::uint8_t*>(platform::lockHandle(dataHandle));
  auto* jacobian = static_cast<std::uint8_t*>(platform::lockHandle(jacobianHandle));
  if (data == nullptr || jacobian == nullptr) {
    if (data != nullptr) platform::unlockHandle(dataHandle);
    if (jacobian != nullptr) platform::unlockHandle(jacobianHandle);
    return StatusLockFailed;
  }
  work(data, jacobian);
  platform::unlockHandle(jacobianHandle);
  platform::unlockHandle(dataHandle);
  return StatusOk;
}

std::int32_t runGetOutput(const CallFrame& frame, const double* in, double* out) {
  const GlobalHandle dataHandle = frame.record.dataHandle;
  if (dataHandle == 0) return StatusNoHandle;
  // The data block is not read; the lock only proves the host's data usable.
  if (platform::lockHandle(dataHandle) == nullptr) return StatusLockFailed;
  platform::unlockHandle(dataHandle);
  const int index = outputIndexFromHost(in[0]);
  double value;
  const bool found = outputValue(frame.block, index, value);
  out[0] = value;
  return found ? StatusOk : StatusBadOutputIndex;
}

}  // namespace

void runSetup(InstanceBlock& block, HostInstanceRecord& record, char* text) {
  for (Param p : {Param::R1, Param::L1D, Param::L1Q, Param::L1ZERO, Param::KE, Param::P, Param::I1A0, Param::I1B0,
                  Param::I1C0, Param::J})
    resetParameter(block, p);
  const ElementCall call{&block, &record, nullptr, nullptr};
  call(ViscousFrictionElement, OpReset);
  call(PolynomialFrictionElement, OpReset);
  call(CoulombFrictionElement, OpReset);
  call(StickFrictionElement, OpReset);
  call(CharacteristicFrictionElement, OpReset);
  call(ExternalTorqueElement, OpReset);
  resetParameter(block, Param::OMEGA0);
  resetParameter(block, Param::PHI0);
  call(PositionLimitElement, OpReset);
  call(LockElement, OpReset);
  clearComputedQuantities(block);
  parseParameterText(block, text);

  record.internalVariableCount = kInternalVariableCount;
  record.jacobianEntryCount = kJacobianEntryCount;
  record.reservedCount = 0;
}

void runInitialize(const CallFrame& frame, std::uint8_t* dataBlock, std::uint8_t* jacobianBlock) {
  InstanceBlock& block = frame.block;
  const EnableFlags& on = block.enableFlags;
  const ElementCall call{&block, &frame.record, dataBlock, jacobianBlock};

  if (FetchInstanceName(block, frame.instance) != 0)
    reportInstance(block, SeverityWarning, kMessageCapacity, "Error retrieving model instance name !");
  lookUpHostParameters(block);

  call(ViscousFrictionElement, OpCheckEnabled);
  call(PolynomialFrictionElement, OpCheckEnabled);
  call(CoulombFrictionElement, OpCheckEnabled);
  call(StickFrictionElement, OpCheckEnabled);
  call(CharacteristicFrictionElement, OpCheckEnabled);
  call(ExternalTorqueElement, OpCheckEnabled);
  call(PositionLimitElement, OpCheckEnabled);

  call(CoulombFrictionElement, OpInitState, on.coulombEnabled);
  call(StickFrictionElement, OpInitState, on.stickEnabled);
  call(PositionLimitElement, OpInitState, on.limitsEnabled);

  initElectricalState(block);

  call(CoulombFrictionElement, OpInitCoefficients, on.coulombEnabled);
  call(LockElement, OpInitCoefficients, lockActive(block));

  const JacobianArrays jacobian(jacobianBlock, frame.record);
  beginPattern(block);
  declareElectricalPattern(block, jacobian);
  declareRotorPattern(block, jacobian);
  const ElementHandler patternOwners[kPatternElementCount] = {
      ViscousFrictionElement,        PolynomialFrictionElement, CoulombFrictionElement, StickFrictionElement,
      CharacteristicFrictionElement, PositionLimitElement,
  };
  for (int e = 0; e < kPatternElementCount; ++e) {
    block.elements[e].elementStart = advancePattern(block);
    call(patternOwners[e], OpDeclarePattern);
  }
  call(LockElement, OpDeclarePattern, lockActive(block));

  block.entryTotal = block.nextEntry + block.blockCount;
  if (block.entryTotal != frame.record.jacobianEntryCount)
    reportInstance(block, SeverityError, kMessageCapacity,
                   "Jacobi matrix index error: \nEnsure that #entries = highest row/column index ! \n"
                   "Total index count = %d, #entries = %d !",
                   block.entryTotal, static_cast<int>(frame.record.jacobianEntryCount));

  const HostVectors vectors = bindVectors(dataBlock, frame.record);
  writeElectricalInitialValues(block, vectors);
  writeRotorInitialValues(block, vectors);
  call(LockElement, OpInitRhs, lockActive(block));
}

namespace {

// True when any drive-train element is enabled: Evaluate skips the element
// steps together when none is.
bool anyElementEnabled(const EnableFlags& on) {
  return (on.viscousEnabled | on.polynomialEnabled | on.coulombEnabled | on.stickEnabled | on.characteristicEnabled |
          on.externalEnabled | on.limitsEnabled) != 0;
}

// The Coulomb and stick states are decided afresh from the accepted ones at
// every iteration of a time point. A reached limit is kept until the next
// time point instead: the rigid coupling holds PHI a rounding error short of
// the limit, so an iteration that re-decided the hit from the held iterate
// would let the rotor go again and Newton would alternate between the two
// states without converging.
void restoreElementStates(const ElementCall& call, const InstanceBlock& block, bool firstIteration) {
  const EnableFlags& on = block.enableFlags;
  call(CoulombFrictionElement, OpRestoreState, on.coulombEnabled);
  call(StickFrictionElement, OpRestoreState, on.stickEnabled);
  call(PositionLimitElement, OpRestoreState, on.limitsEnabled && firstIteration);
  call(LockElement, OpRestoreState, lockActive(block));
}

// Torques, transitions and events of the elements at this iterate.
void updateElements(const ElementCall& call, InstanceBlock& block) {
  const EnableFlags& on = block.enableFlags;
  call(ViscousFrictionElement, OpUpdate, on.viscousEnabled);
  call(PolynomialFrictionElement, OpUpdate, on.polynomialEnabled);
  call(CoulombFrictionElement, OpUpdate, on.coulombEnabled);
  if (on.characteristicEnabled) {
    fetchCharacteristic(block, block.OMEGA);
    call(CharacteristicFrictionElement, OpUpdate);
  }
  call(ExternalTorqueElement, OpUpdate, on.externalEnabled);
  if (block.time > 0.0 && on.limitsEnabled) {
    checkLimitValidity(block);
    call(PositionLimitElement, OpUpdate);
  }
  call(StickFrictionElement, OpUpdate, block.time > 0.0 && on.stickEnabled);
}

void updateElementCoefficients(const ElementCall& call, const InstanceBlock& block) {
  const EnableFlags& on = block.enableFlags;
  call(CoulombFrictionElement, OpUpdateCoefficients, on.coulombEnabled);
  call(CharacteristicFrictionElement, OpUpdateCoefficients, on.characteristicEnabled);
  call(LockElement, OpUpdateCoefficients, lockActive(block));
}

void stampElementJacobians(const ElementCall& call, const InstanceBlock& block) {
  const EnableFlags& on = block.enableFlags;
  call(ViscousFrictionElement, OpStampJacobian, on.viscousEnabled);
  call(PolynomialFrictionElement, OpStampJacobian, on.polynomialEnabled);
  call(CoulombFrictionElement, OpStampJacobian, on.coulombEnabled);
  call(CharacteristicFrictionElement, OpStampJacobian, on.characteristicEnabled);
  call(LockElement, OpStampJacobian, lockActive(block));
}

void stampElementRhs(const ElementCall& call, const InstanceBlock& block) {
  const EnableFlags& on = block.enableFlags;
  call(PolynomialFrictionElement, OpStampRhs, on.polynomialEnabled);
  call(CoulombFrictionElement, OpStampRhs, on.coulombEnabled);
  call(CharacteristicFrictionElement, OpStampRhs, on.characteristicEnabled);
  call(ExternalTorqueElement, OpStampRhs, on.externalEnabled);
  call(LockElement, OpStampRhs, lockActive(block));
}

// Everything Evaluate calls is inlined into it (flatten). The instance
// pointer is restrict-qualified: the host's data and Jacobian blocks, written
// byte-wise, never overlap the InstanceBlock, and without saying so every
// store into rhs or a Jacobian value would make the compiler load the
// block's fields again. The host record is read once into a local copy for
// the same reason: its offsets then stay in registers or the stack frame.
// Read through the host's pointer, even restrict-qualified, they were loaded
// again by the inlined element handlers after such stores, and each load
// waited for the stores before it (0.1 of the floor with every element).
__attribute__((flatten)) bool evaluate(InstanceBlock* __restrict instance, const HostInstanceRecord& hostRecord,
                                       std::uint8_t* dataBlock, std::uint8_t* jacobianBlock, const double* in,
                                       double* out) {
  InstanceBlock& block = *instance;
  const HostInstanceRecord localRecord = hostRecord;
  const HostInstanceRecord* const record = &localRecord;
  const ElementCall call{instance, record, dataBlock, jacobianBlock};
  const HostVectors vectors = bindVectors(dataBlock, *record);
  const bool elements = anyElementEnabled(block.enableFlags);

  evaluateHostParameters(block);

  block.sameTime = in[1] == block.time ? 1 : 0;
  block.time = in[1];
  block.stepSize = in[2];
  const double derivativeFactor = in[3];
  const double minStepSize = in[5];
  const bool firstIteration = in[4] == 0.0;
  if (elements && (firstIteration || block.sameTime)) restoreElementStates(call, block, firstIteration);

  readRotorQuantities(block, vectors);

  // No element reads the electrical quantities, so they are computed after
  // the elements, next to the rows that use them: computed before, they
  // would be kept in spilled registers across all of the element code. An
  // Evaluate cut short by an event computes them too, so the outputs always
  // hold this iterate.
  if (elements) {
    updateElements(call, block);
    if (clearEvents(block) && minStepSize < block.stepSize) [[unlikely]] {
      computeElectricalQuantities(block, vectors);
      clearRangeMissed(block);
      out[0] = 1.0;
      out[1] = 0.5 * block.stepSize;
      return true;
    }
    updateElementCoefficients(call, block);
  }
  computeElectricalQuantities(block, vectors);

  sumFrictionTorque(block);
  const JacobianArrays jacobian(jacobianBlock, *record);
  // The electrical rows' right-hand side goes with their Jacobian values,
  // from the same coefficients; no element stamp reads or adds to them.
  writeElectricalRows(block, jacobian, vectors, derivativeFactor);
  writeRotorJacobian(block, jacobian, derivativeFactor);
  if (elements) stampElementJacobians(call, block);

  writeRotorRhs(block, vectors);
  if (elements) stampElementRhs(call, block);
  return false;
}

}  // namespace

bool runEvaluate(const CallFrame& frame, std::uint8_t* dataBlock, std::uint8_t* jacobianBlock, const double* in,
                 double* out) {
  return evaluate(&frame.block, frame.record, dataBlock, jacobianBlock, in, out);
}

void runAcceptStep(const CallFrame& frame, std::uint8_t* dataBlock, std::uint8_t* jacobianBlock) {
  InstanceBlock& block = frame.block;
  const EnableFlags& on = block.enableFlags;
  const ElementCall call{&block, &frame.record, dataBlock, jacobianBlock};

  block.omegaAccepted = block.OMEGA;
  call(PolynomialFrictionElement, OpCommit, on.polynomialEnabled);
  call(CoulombFrictionElement, OpCommit, on.coulombEnabled);
  call(StickFrictionElement, OpCommit, on.stickEnabled);
  call(PositionLimitElement, OpCommit, on.limitsEnabled);
  call(LockElement, OpCommit, lockActive(block));
  call(CharacteristicFrictionElement, OpCommit, on.characteristicEnabled);
  call(ExternalTorqueElement, OpCommit, on.externalEnabled);
  reportRangeWarnings(block);
}

std::int32_t dispatchCall(std::int32_t callType, const CallFrame& frame, char* text, const double* in, double* out) {
  // Evaluate comes for every instance in every Newton iteration: tested first.
  if (callType == CallEvaluate) [[likely]]
    return withHostBlocks(frame.record, [&](std::uint8_t* data, std::uint8_t* jacobian) {
      runEvaluate(frame, data, jacobian, in, out);
    });
  switch (callType) {
    case CallSetup:
      runSetup(frame.block, frame.record, text);
      return StatusOk;
    case CallInitialize:
      return withHostBlocks(frame.record, [&](std::uint8_t* data, std::uint8_t* jacobian) {
        runInitialize(frame, data, jacobian);
      });
    case CallAcceptStep:
      return withHostBlocks(frame.record, [&](std::uint8_t* data, std::uint8_t* jacobian) {
        runAcceptStep(frame, data, jacobian);
      });
    case CallFindOutput:
      out[0] = static_cast<double>(findOutput(text));
      return StatusOk;
    case CallGetOutput:
      return runGetOutput(frame, in, out);
    case CallRelease:
      releaseParameterTexts(frame.block);
      return StatusOk;
    default:
      return StatusOk;
  }
}

}  // namespace quorvel
