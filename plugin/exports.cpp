// The five functions the host calls. They only translate the host's
// arguments, lock and unlock the instance's two handles and dispatch.
#include <cstdint>

#include "component/outputs.h"
#include "plugin/dispatcher.h"
#include "abi/host_callbacks.h"
#include "abi/host_interface.h"

#if defined(_WIN32)
#define QUORVEL_EXPORT __declspec(dllexport)
#else
#define QUORVEL_EXPORT __attribute__((visibility("default")))
#endif

using namespace quorvel;

extern "C" {

// Stores the host's two callbacks for later reports and service calls, then answers the interface
// version and the instance block size the host must allocate. No init flags are set, and the call
// always succeeds.
QUORVEL_EXPORT std::int32_t QUORVEL_CALL UDMInit(ReportCallback report, HostServiceCallback service, InitInfo* info) {
  registerCallbacks(report, service);
  info->interfaceVersion = kInterfaceVersion;
  info->instanceBlockSize = kInstanceBlockSize;
  info->initFlags = 0;
  return 0;
}

QUORVEL_EXPORT std::int32_t QUORVEL_CALL GetVersionNumber() { return kInterfaceVersion; }

QUORVEL_EXPORT std::int32_t QUORVEL_CALL UDCmodelOpt() { return kModelOptions; }

QUORVEL_EXPORT NodeInfo* QUORVEL_CALL ListNodeInfo2(std::uint32_t index) { return describeEntry(index); }

QUORVEL_EXPORT std::int32_t QUORVEL_CALL UDMMain(std::int32_t callType, char* text, double* in, double* out,
                                                 GlobalHandle instance, GlobalHandle hostRecord) {
  // A zero handle is refused before anything is locked, so there is nothing to undo on this path.
  if (instance == 0 || hostRecord == 0) return StatusNoHandle;
  auto* block = static_cast<InstanceBlock*>(platform::lockHandle(instance));
  if (block == nullptr) return StatusLockFailed;
  auto* record = static_cast<HostInstanceRecord*>(platform::lockHandle(hostRecord));
  // The instance handle is already locked here, so it is unlocked before returning, and the host
  // sees its lock count unchanged.
  if (record == nullptr) {
    platform::unlockHandle(instance);
    return StatusLockFailed;
  }
  const std::int32_t status = dispatchCall(callType, CallFrame{*block, *record, instance}, text, in, out);
  // Unlocks in the reverse order of locking, whatever status dispatch returned. This leaves both
  // lock counts as the host had them on every call type.
  platform::unlockHandle(hostRecord);
  platform::unlockHandle(instance);
  return status;
}

}  // extern "C"
