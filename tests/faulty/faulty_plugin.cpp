// A plug-in for the tests of what quorvel-sim and quorvel-check make of a
// faulty one: it forwards the five exports to the real libquorvel and
// misbehaves as the environment variable QUORVEL_FAULT names. Built a
// second time without UDCmodelOpt (QUORVEL_FAULTY_WITHOUT_MODEL_OPT).
#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "abi/host_interface.h"

using namespace quorvel;

namespace {

using InitFunction = std::int32_t (*)(ReportCallback, HostServiceCallback, InitInfo*);
using IntFunction = std::int32_t (*)();
using ListFunction = NodeInfo* (*)(std::uint32_t);
using MainFunction = std::int32_t (*)(std::int32_t, char*, double*, double*, GlobalHandle, GlobalHandle);

// Entry points of the real library, looked up by export name.
struct Real {
  InitFunction init = nullptr;
  IntFunction version = nullptr;
  IntFunction modelOptions = nullptr;
  ListFunction list = nullptr;
  MainFunction main = nullptr;
};

// The library is loaded on the first forwarded call only; a function-local static is initialised
// once even with concurrent callers. The library stays open, and a load failure prints the
// loader's message and aborts.
const Real& real() {
  static const Real r = [] {
    void* library = dlopen(QUORVEL_REAL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "faulty plug-in: %s\n", dlerror());
      std::abort();
    }
    Real found;
    found.init = reinterpret_cast<InitFunction>(dlsym(library, "UDMInit"));
    found.version = reinterpret_cast<IntFunction>(dlsym(library, "GetVersionNumber"));
    found.modelOptions = reinterpret_cast<IntFunction>(dlsym(library, "UDCmodelOpt"));
    found.list = reinterpret_cast<ListFunction>(dlsym(library, "ListNodeInfo2"));
    found.main = reinterpret_cast<MainFunction>(dlsym(library, "UDMMain"));
    return found;
  }();
  return r;
}

// The variable is read afresh on every call, so a test can change the fault between runs. An unset
// variable selects no fault.
bool fault(const char* name) {
  const char* selected = std::getenv("QUORVEL_FAULT");
  return selected != nullptr && std::strcmp(selected, name) == 0;
}

// The instance's vectors and Jacobian arrays, locked while this lives.
class Blocks {
 public:
  // Locks the record first, then the data and Jacobian blocks it names. The destructor unlocks in
  // the reverse order, so the lock counts are as before once the object is gone.
  explicit Blocks(GlobalHandle hostRecord)
      : handle_(hostRecord), record_(static_cast<HostInstanceRecord*>(GlobalLock(hostRecord))) {
    data_ = static_cast<unsigned char*>(GlobalLock(record_->dataHandle));
    jacobian_ = static_cast<unsigned char*>(GlobalLock(record_->jacobianHandle));
  }
  ~Blocks() {
    GlobalUnlock(record_->jacobianHandle);
    GlobalUnlock(record_->dataHandle);
    GlobalUnlock(handle_);
  }
  // Number of unknowns, used here for the last rhs index.
  int unknowns() const { return kPinCount + record_->internalVariableCount; }
  int entries() const { return record_->jacobianEntryCount; }
  double* x() { return reinterpret_cast<double*>(data_ + record_->xOffset); }
  double* rhs() { return reinterpret_cast<double*>(data_ + record_->rhsOffset); }
  std::int32_t* rows() { return reinterpret_cast<std::int32_t*>(jacobian_ + record_->rowOffset); }
  std::int32_t* columns() { return reinterpret_cast<std::int32_t*>(jacobian_ + record_->columnOffset); }
  double* values() { return reinterpret_cast<double*>(jacobian_ + record_->valueOffset); }

 private:
  GlobalHandle handle_;
  HostInstanceRecord* record_;
  unsigned char* data_ = nullptr;
  unsigned char* jacobian_ = nullptr;
};

// Faults of an Evaluate that returned its answers.
void afterEvaluate(double* out, GlobalHandle hostRecord) {
  // Each step fault asks for a smaller step (out[0] = 1) with a step size that is not a valid one.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::pair<const char*, double> steps[] = {{"step-nan", kNaN}, {"step-zero", 0.0}, {"step-negative", -1e-6}};
  for (const auto& [name, step] : steps)
    if (fault(name)) {
      out[0] = 1.0;
      out[1] = step;
    }
  // When a step was asked for, whether by a step fault or by the real plug-in, the block faults
  // below are skipped.
  if (out[0] == 1.0) return;
  Blocks b(hostRecord);
  if (fault("rhs-nan")) b.rhs()[0] = kNaN;
  // The last unknown. With 33 unknowns this is rhs[32], the index the tests expect in the message.
  if (fault("rhs-inf")) b.rhs()[b.unknowns() - 1] = std::numeric_limits<double>::infinity();
  if (fault("jacobian-nan")) b.values()[0] = kNaN;
  if (fault("rhs-nudge")) b.rhs()[0] *= 1.0 + 1e-9;
  if (fault("slope-wrong")) {
    // rhs[row] gains x[column]^2 and the entry keeps its value: the cell's
    // slope is off by 2 x[column]. Column 8 (GND) is left alone, the
    // checker's accepted column.
    for (int k = 0; k < b.entries(); ++k)
      if (b.columns()[k] != 8) {
        const double x = b.x()[b.columns()[k]];
        b.rhs()[b.rows()[k]] += x * x;
        break;
      }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t UDMInit(ReportCallback report, HostServiceCallback service,
                                                            InitInfo* info) {
  const std::int32_t status = real().init(report, service, info);
  // The real status is kept. Only the announced size is spoiled.
  if (fault("init-size")) info->instanceBlockSize = 0;
  return status;
}

__attribute__((visibility("default"))) std::int32_t GetVersionNumber() { return real().version(); }

#if !defined(QUORVEL_FAULTY_WITHOUT_MODEL_OPT)
__attribute__((visibility("default"))) std::int32_t UDCmodelOpt() { return real().modelOptions(); }
#endif

__attribute__((visibility("default"))) NodeInfo* ListNodeInfo2(std::uint32_t index) {
  // Answering index 1 with entry 0 makes the walk meet the same name twice.
  if (fault("walk-repeat") && index == 1) return real().list(0);
  return real().list(index);
}

__attribute__((visibility("default"))) std::int32_t UDMMain(std::int32_t callType, char* text, double* in,
                                                            double* out, GlobalHandle instance,
                                                            GlobalHandle hostRecord) {
  // These faults strike before forwarding, so the real plug-in never runs for that call.
  if (callType == CallEvaluate && fault("segv")) std::raise(SIGSEGV);
  if (callType == CallEvaluate && fault("abort")) std::abort();
  // pause returns after each handled signal, and the loop waits again, so the call never returns.
  if (callType == CallAcceptStep && fault("hang"))
    for (;;) pause();
  // The extra lock is never released, so the instance block's count stays raised after the call.
  if (callType == 8 && fault("lock-leak")) GlobalLock(instance);  // an unknown call type keeps a lock
  if (callType == CallSetup && fault("leak")) {
    // 16 KiB kept per instance, touched so that it is resident.
    static std::vector<void*> kept;
    // The pointers stay in a static vector for the process's lifetime, and memset makes the pages
    // resident so the memory use can be measured.
    kept.push_back(std::malloc(16384));
    if (kept.back() != nullptr) std::memset(kept.back(), 1, 16384);
  }
  const std::int32_t status = real().main(callType, text, in, out, instance, hostRecord);
  // Errors from the real plug-in are passed on as they are. The faults below only spoil calls that
  // succeeded.
  if (status != StatusOk) return status;
  if (callType == CallEvaluate && out != nullptr) afterEvaluate(out, hostRecord);
  // The temporary locks, writes and unlocks within this one statement.
  if (callType == CallInitialize && fault("entry-outside")) Blocks(hostRecord).rows()[0] = 9999;
  // Only a positive index is replaced, so a name the real plug-in reported as not found stays
  // unchanged.
  if (callType == CallFindOutput && fault("find-output-range") && out[0] > 0.0) out[0] = 99.0;
  if (callType == CallGetOutput && fault("output-nan")) out[0] = std::numeric_limits<double>::quiet_NaN();
  return status;
}

}  // extern "C"
