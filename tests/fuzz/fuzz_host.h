#pragma once
// A bare host for the fuzz targets: one instance with its four blocks, a
// report callback that reads every message, and a service callback that
// reads every text it is handed and answers with plain numbers. Any fault
// it notices traps, so libFuzzer records the input.
#include <cstdint>
#include <cstring>

#include "abi/host_interface.h"

extern "C" {
std::int32_t QUORVEL_CALL UDMInit(quorvel::ReportCallback, quorvel::HostServiceCallback, quorvel::InitInfo*);
std::int32_t QUORVEL_CALL UDMMain(std::int32_t, char*, double*, double*, quorvel::GlobalHandle, quorvel::GlobalHandle);
}

namespace quorvel::fuzzing {

inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

inline void QUORVEL_CALL onReport(std::int32_t level, const char* text) {
  check(level >= SeverityNotice && level <= SeverityError);
  check(std::strlen(text) < 260);
}

inline std::int32_t QUORVEL_CALL onService(std::int32_t mode, char* text, double* in, std::intptr_t fourth) {
  auto* out = reinterpret_cast<double*>(fourth);
  switch (mode) {
    case ServiceLookup:
      check(text != nullptr);
      out[0] = 1.0;
      out[1] = static_cast<double>(std::strlen(text));  // reads the whole kept text
      return 0;
    case ServiceValue:
      out[0] = in[1] - 3.0;
      return 0;
    case ServiceCharacteristic:
      out[0] = in[2];
      return 0;
    case ServiceInstanceInfo:
      check(fourth == kInstanceNameCapacity);
      std::memcpy(text, "XF1", 4);
      return 0;
    default:
      return 1;
  }
}

class Instance {
 public:
  Instance() {
    InitInfo info{};
    UDMInit(onReport, onService, &info);
    instance = GlobalAlloc(kGmemMoveable | kGmemZeroInit, info.instanceBlockSize);
    record = GlobalAlloc(kGmemMoveable | kGmemZeroInit, sizeof(HostInstanceRecord));
    data = GlobalAlloc(kGmemMoveable | kGmemZeroInit, 3 * kVariableCount * 8);
    jacobian = GlobalAlloc(kGmemMoveable | kGmemZeroInit, kJacobianEntryCount * 17);
    auto* r = static_cast<HostInstanceRecord*>(GlobalLock(record));
    r->dataHandle = data;
    r->xOffset = 0;
    r->xdotOffset = kVariableCount * 8;
    r->rhsOffset = 2 * kVariableCount * 8;
    r->jacobianHandle = jacobian;
    r->valueOffset = 0;
    r->rowOffset = kJacobianEntryCount * 8;
    r->columnOffset = kJacobianEntryCount * 12;
    r->flagOffset = kJacobianEntryCount * 16;
    GlobalUnlock(record);
  }
  ~Instance() {
    for (GlobalHandle h : {jacobian, data, record, instance}) GlobalFree(h);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::int32_t call(std::int32_t callType, char* text, double* in, double* out) {
    const std::int32_t status = UDMMain(callType, text, in, out, instance, record);
    for (GlobalHandle h : {instance, record, data, jacobian}) check((GlobalFlags(h) & kGmemLockCount) == 0);
    return status;
  }

  GlobalHandle instance, record, data, jacobian;
};

}  // namespace quorvel::fuzzing
