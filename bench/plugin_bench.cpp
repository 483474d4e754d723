// Cost of the calls a host makes at every solver iteration: one Evaluate
// (through UDMMain, with its four locks, and the work alone on blocks already
// locked), with no element enabled and with every element enabled, and one
// Initialize.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/global_memory.h"
#include "plugin/dispatcher.h"
#include "plugin/abi/variable_layout.h"

extern "C" {
std::int32_t UDMInit(quorvel::ReportCallback, quorvel::HostServiceCallback, quorvel::InitInfo*);
std::int32_t UDMMain(std::int32_t, char*, double*, double*, quorvel::GlobalHandle, quorvel::GlobalHandle);
}

namespace {

using namespace quorvel;

// Every element enabled with values that keep it in its ordinary state: the
// rotor turns at 50 rad/s between wide limits.
const char* const kAllElements = "1,0.5,0.5,0.05,1,2,0,0,0,0.01,0.01,0.002,1.5,0.3,0.01,0.1,0.5,1e4,0.2,1,0.4,1,50,0,100,-100";

struct Instance {
  GlobalHandle block, record, data, jacobian;

  explicit Instance(const char* parameters) {
    InitInfo info{};
    UDMInit(nullptr, nullptr, &info);
    block = GlobalAlloc(kGmemMoveable | kGmemZeroInit, info.instanceBlockSize);
    record = GlobalAlloc(kGmemMoveable | kGmemZeroInit, sizeof(HostInstanceRecord));
    std::string text = parameters;
    UDMMain(CallSetup, text.data(), nullptr, nullptr, block, record);
    data = GlobalAlloc(kGmemMoveable | kGmemZeroInit, 3 * 8 * kVariableCount);
    jacobian = GlobalAlloc(kGmemMoveable | kGmemZeroInit, kJacobianEntryCount * 17);
    auto* r = static_cast<HostInstanceRecord*>(GlobalLock(record));
    r->dataHandle = data;
    r->xOffset = 0;
    r->xdotOffset = 8 * kVariableCount;
    r->rhsOffset = 16 * kVariableCount;
    r->jacobianHandle = jacobian;
    r->valueOffset = 0;
    r->rowOffset = 8 * kJacobianEntryCount;
    r->columnOffset = 12 * kJacobianEntryCount;
    r->flagOffset = 16 * kJacobianEntryCount;
    GlobalUnlock(record);
    UDMMain(CallInitialize, nullptr, nullptr, nullptr, block, record);
    auto* x = static_cast<double*>(GlobalLock(data));
    x[var::FrictionNode] = 50.0;
    x[var::AngleNode] = 0.3;
    x[var::I1Q] = 2.0;
    GlobalUnlock(data);
    // One accepted step, so that the elements judge the benchmark's
    // iterations against accepted values of the same operating point and no
    // event cuts an Evaluate short.
    double in[6] = {0.0, 0.01, 1e-4, 2e4, 0.0, 1e-12};
    double out[2] = {0.0, 0.0};
    UDMMain(CallEvaluate, nullptr, in, out, block, record);
    UDMMain(CallAcceptStep, nullptr, nullptr, nullptr, block, record);
  }
  ~Instance() {
    GlobalFree(jacobian);
    GlobalFree(data);
    GlobalFree(record);
    GlobalFree(block);
  }
};

void evaluateThroughUDMMain(benchmark::State& state, const char* parameters) {
  Instance instance(parameters);
  double in[6] = {0.0, 0.0101, 1e-4, 2e4, 1.0, 1e-12};
  double out[2] = {0.0, 0.0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(UDMMain(CallEvaluate, nullptr, in, out, instance.block, instance.record));
    benchmark::ClobberMemory();
  }
  if (out[0] != 0.0) state.SkipWithError("an element asked for a smaller step");
}

void evaluateWork(benchmark::State& state, const char* parameters) {
  Instance instance(parameters);
  double in[6] = {0.0, 0.0101, 1e-4, 2e4, 1.0, 1e-12};
  double out[2] = {0.0, 0.0};
  auto* block = static_cast<InstanceBlock*>(GlobalLock(instance.block));
  auto* record = static_cast<HostInstanceRecord*>(GlobalLock(instance.record));
  auto* data = static_cast<std::uint8_t*>(GlobalLock(instance.data));
  auto* jacobian = static_cast<std::uint8_t*>(GlobalLock(instance.jacobian));
  const CallFrame frame{*block, *record, instance.block};
  bool rejected = false;
  for (auto _ : state) {
    rejected |= runEvaluate(frame, data, jacobian, in, out);
    benchmark::ClobberMemory();
  }
  if (rejected) state.SkipWithError("an element asked for a smaller step");
  GlobalUnlock(instance.jacobian);
  GlobalUnlock(instance.data);
  GlobalUnlock(instance.record);
  GlobalUnlock(instance.block);
}

void BM_EvaluateNoElements(benchmark::State& state) { evaluateThroughUDMMain(state, ""); }
void BM_EvaluateAllElements(benchmark::State& state) { evaluateThroughUDMMain(state, kAllElements); }
void BM_EvaluateWorkNoElements(benchmark::State& state) { evaluateWork(state, ""); }
void BM_EvaluateWorkAllElements(benchmark::State& state) { evaluateWork(state, kAllElements); }

void BM_Initialize(benchmark::State& state) {
  Instance instance(kAllElements);
  for (auto _ : state) {
    benchmark::DoNotOptimize(UDMMain(CallInitialize, nullptr, nullptr, nullptr, instance.block, instance.record));
  }
}

BENCHMARK(BM_EvaluateNoElements);
BENCHMARK(BM_EvaluateAllElements);
BENCHMARK(BM_EvaluateWorkNoElements);
BENCHMARK(BM_EvaluateWorkAllElements);
BENCHMARK(BM_Initialize);

}  // namespace

BENCHMARK_MAIN();
