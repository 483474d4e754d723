#pragma once
// Records and function types shared with the host simulator. Every layout
// here is read and written by the host byte for byte; the static_asserts
// pin the offsets on every platform the library is built for.
#include <cstddef>
#include <cstdint>

#include "platform/global_memory.h"

#if defined(_WIN32)
#define QUORVEL_CALL __cdecl
#else
#define QUORVEL_CALL
#endif

namespace quorvel {

enum CallType : std::int32_t {
  CallSetup = 1,
  CallInitialize = 2,
  CallEvaluate = 3,
  CallAcceptStep = 4,
  CallFindOutput = 5,
  CallGetOutput = 6,
  CallRelease = 7,
};

enum Status : std::int32_t {
  StatusOk = 0,
  StatusNoHandle = 28195,
  StatusLockFailed = 28003,
  StatusBadOutputIndex = 28194,
};

enum Severity : std::int32_t {
  SeverityNotice = 1,   // during the run; quotes the simulation time
  SeverityWarning = 2,  // model definition; work goes on normally
  SeverityError = 3,
};

// Modes of the host service callback.
enum ServiceMode : std::int32_t {
  ServiceLookup = 0,          // text -> out[0], out[1]: two reference numbers
  ServiceValue = 1,           // in {ref1, ref2} -> out[0]: current value
  ServiceCharacteristic = 2,  // in {ref1, ref2, argument} -> out[0]
  ServiceInstanceInfo = 4,    // in InstanceInfoRequest, text: 260-byte buffer
};

inline constexpr double InstanceNameRequest = 4.0;
inline constexpr int kInstanceNameCapacity = 260;

// The input record of ServiceInstanceInfo, passed where the other modes pass
// their doubles.
struct InstanceInfoRequest {
  double subFunction;
  std::int32_t instanceHandle;
};

using ReportCallback = void(QUORVEL_CALL*)(std::int32_t level, const char* text);
using HostServiceCallback = std::int32_t(QUORVEL_CALL*)(std::int32_t mode, char* text, double* in,
                                                        std::intptr_t outOrCapacity);

struct InitInfo {
  std::uint16_t interfaceVersion;
  std::uint16_t instanceBlockSize;
  std::uint16_t initFlags;
};
static_assert(sizeof(InitInfo) == 6);
static_assert(offsetof(InitInfo, interfaceVersion) == 0);
static_assert(offsetof(InitInfo, instanceBlockSize) == 2);
static_assert(offsetof(InitInfo, initFlags) == 4);

inline constexpr std::uint16_t kInterfaceVersion = 2;
inline constexpr std::uint16_t kInstanceBlockSize = 1976;
inline constexpr std::int32_t kModelOptions = 9;

// Per-instance record owned by the host. Offsets are byte offsets into the
// data block (x, xdot, rhs: 33 doubles each) and the Jacobian block (four
// arrays of jacobianEntryCount elements).
struct HostInstanceRecord {
  std::uint16_t hostWord0;
  std::uint16_t internalVariableCount;
  std::uint16_t jacobianEntryCount;
  std::uint16_t reservedCount;
  GlobalHandle dataHandle;
  std::uint16_t hostWord12;
  std::uint16_t xOffset;
  std::uint16_t xdotOffset;
  std::uint8_t hostBytes18[8];
  std::uint16_t rhsOffset;
  GlobalHandle jacobianHandle;
  std::uint16_t columnOffset;
  std::uint16_t rowOffset;
  std::uint16_t valueOffset;
  std::uint16_t flagOffset;
};
static_assert(sizeof(HostInstanceRecord) == 40);
static_assert(offsetof(HostInstanceRecord, internalVariableCount) == 2);
static_assert(offsetof(HostInstanceRecord, jacobianEntryCount) == 4);
static_assert(offsetof(HostInstanceRecord, reservedCount) == 6);
static_assert(offsetof(HostInstanceRecord, dataHandle) == 8);
static_assert(offsetof(HostInstanceRecord, xOffset) == 14);
static_assert(offsetof(HostInstanceRecord, xdotOffset) == 16);
static_assert(offsetof(HostInstanceRecord, rhsOffset) == 26);
static_assert(offsetof(HostInstanceRecord, jacobianHandle) == 28);
static_assert(offsetof(HostInstanceRecord, columnOffset) == 32);
static_assert(offsetof(HostInstanceRecord, rowOffset) == 34);
static_assert(offsetof(HostInstanceRecord, valueOffset) == 36);
static_assert(offsetof(HostInstanceRecord, flagOffset) == 38);

// Flag bits of a Jacobian entry.
inline constexpr std::uint8_t EntryInRhs = 0x80;       // the term sits, negated, in rhs[row]
inline constexpr std::uint8_t EntryDerivative = 0x01;  // value = derivativeFactor * coefficient of xdot[column]

enum NodeKind : std::int32_t { NodePin = 1, NodeParameter = 2, NodeOutput = 3 };

// The record ListNodeInfo2 fills.
struct NodeInfo {
  char name[52];
  std::int32_t kind;
  char description[51];
  char defaultValue[257];
  char nature[52];
};
static_assert(sizeof(NodeInfo) == 416);
static_assert(offsetof(NodeInfo, name) == 0);
static_assert(offsetof(NodeInfo, kind) == 52);
static_assert(offsetof(NodeInfo, description) == 56);
static_assert(offsetof(NodeInfo, defaultValue) == 107);
static_assert(offsetof(NodeInfo, nature) == 364);

// Problem size the component announces in Setup.
inline constexpr int kPinCount = 9;
inline constexpr int kInternalVariableCount = 24;
inline constexpr int kVariableCount = kPinCount + kInternalVariableCount;
inline constexpr int kJacobianEntryCount = 149;

}  // namespace quorvel
