// Cost of the calls a host makes at every solver iteration: one Evaluate
// (through UDMMain, with its four locks, and the work alone on blocks already
// locked), with no element enabled and with every element enabled, and one
// Initialize. A floor kernel does the arithmetic of one Evaluate with every
// element and nothing else; the program ends with the ratios of Evaluate,
// through UDMMain and the work alone, to that floor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "platform/global_memory.h"
#include "plugin/dispatcher.h"
#include "abi/variable_layout.h"

extern "C" {
std::int32_t UDMInit(quorvel::ReportCallback, quorvel::HostServiceCallback, quorvel::InitInfo*);
std::int32_t UDMMain(std::int32_t, char*, double*, double*, quorvel::GlobalHandle, quorvel::GlobalHandle);
}

namespace {

using namespace quorvel;

// Every element enabled with values that keep it in its ordinary state: the
// rotor turns at 50 rad/s between wide limits, the polynomial friction is
// quadratic (KEXP = 2). The same with KEXP = 1.5 shows the price of pow.
const char* const kAllElements = "1,0.5,0.5,0.05,1,2,0,0,0,0.01,0.01,0.002,2,0.3,0.01,0.1,0.5,1e4,0.2,1,0.4,1,50,0,100,-100";
const char* const kAllElementsRealExponent =
    "1,0.5,0.5,0.05,1,2,0,0,0,0.01,0.01,0.002,1.5,0.3,0.01,0.1,0.5,1e4,0.2,1,0.4,1,50,0,100,-100";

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


// The floor: what one Evaluate with every element has to compute, for the
// operating point of kAllElements, written as one straight function. It reads
// x and xdot, forms one sine and cosine, the 77 outputs, the element torques
// and slopes, and stores all 149 Jacobian values and the 33 right-hand-side
// values; no locks, no dispatch, no tests of states or flags.
struct FloorInstance {
  double R1 = 1, L1D = 0.5, L1Q = 0.5, L1ZERO = 0.05, P = 2, KE = 1, J = 0.01;
  double KVSC = 0.01, KMUL = 0.002, KEXP = 2, MCLB = 0.3, KFRCCH = 1, MFRCCH = 0.2, KEXT = 1, MEXT = 0.4;
  double polAccepted = 5.0, polRateAccepted = 0.0, chAccepted = 0.2, chRateAccepted = 0.0, extAccepted = 0.4;
  double omegaAccepted = 49.9, stepSize = 1e-4;
  double outputs[64] = {};
  double x[33] = {}, xdot[33] = {}, rhs[33] = {}, values[149] = {};
};

__attribute__((noinline)) void floorEvaluate(FloorInstance& m, double D) {
  const double* x = m.x;
  const double* xdot = m.xdot;
  double* rhs = m.rhs;
  double* v = m.values;
  double* o = m.outputs;
  const double sqrt3 = std::numbers::sqrt3, a = sqrt3 / 2.0, third = 1.0 / 3.0, twoThirds = 2.0 / 3.0,
               thirdSqrt3 = sqrt3 / 3.0;
  const double omega = x[19] - x[8], phi = x[20] - x[8];
  o[0] = xdot[28] / m.J;
  o[1] = x[28] / m.J;
  o[2] = omega;
  o[3] = phi;
  const double theta = m.P * phi;
  const double s = std::sin(theta), c = std::cos(theta);
  for (int k = 0; k < 3; ++k) {
    o[4 + k] = x[k] - x[k + 3];
    o[7 + k] = xdot[k] - xdot[k + 3];
  }
  const double va = x[9], vb = x[10], dva = xdot[9], dvb = xdot[10];
  o[10] = c * va + s * vb;
  o[11] = c * vb - s * va;
  o[12] = c * dva + s * dvb;
  o[13] = c * dvb - s * dva;
  const double id = x[12], iq = x[13], iz = x[14];
  const double ia = c * id - s * iq, ib = s * id + c * iq;
  const double dia = c * xdot[12] - s * xdot[13], dib = s * xdot[12] + c * xdot[13];
  o[14] = ia;
  o[15] = ib;
  o[16] = dia;
  o[17] = dib;
  o[18] = ia + iz;
  o[19] = -0.5 * ia + a * ib + iz;
  o[20] = -0.5 * ia - a * ib + iz;
  o[21] = dia + xdot[14];
  o[22] = -0.5 * dia + a * dib + xdot[14];
  o[23] = -0.5 * dia - a * dib + xdot[14];
  for (int k = 9; k < 19; ++k) {
    o[15 + k] = x[k];
    o[34 + k] = xdot[k];
  }
  const double flux = m.KE / m.P;
  // Elements: viscous, polynomial (integer exponent), Coulomb outside its
  // range, characteristic and external torque, stick and limits free.
  const double mvsc = m.KVSC * omega;
  const double mpol = m.KMUL * (omega * std::fabs(omega));
  const double gpol = m.KMUL * m.KEXP * std::fabs(omega);
  const double polRate = (mpol - m.polAccepted) / m.stepSize;
  const double mclb = omega > 0.0 ? m.MCLB : -m.MCLB;
  const double mch = m.KFRCCH * m.MFRCCH;
  const double chRate = (mch - m.chAccepted) / m.stepSize;
  const double chSlope = (mch - m.chAccepted) / (omega - m.omegaAccepted);
  const double mext = m.KEXT * m.MEXT;
  const double extRate = (mext - m.extAccepted) / m.stepSize;
  o[53] = mvsc;
  o[54] = mpol;
  o[55] = mclb;
  o[56] = mch;
  o[57] = mext;
  o[58] = mvsc + mclb + mpol + mch + mext;
  o[59] = polRate + chRate + extRate;
  o[60] = flux;
  // Pin rows.
  const double cd[3] = {c, -0.5 * c + a * s, -0.5 * c - a * s};
  const double cq[3] = {-s, 0.5 * s + a * c, 0.5 * s - a * c};
  for (int k = 0; k < 3; ++k) {
    const double col20 = m.P * (id * cq[k] - iq * cd[k]);
    const double i = cd[k] * id + cq[k] * iq + iz;
    v[4 * k] = cd[k];
    v[4 * k + 1] = cq[k];
    v[4 * k + 2] = 1.0;
    v[4 * k + 3] = col20;
    v[12 + 4 * k] = -cd[k];
    v[12 + 4 * k + 1] = -cq[k];
    v[12 + 4 * k + 2] = -1.0;
    v[12 + 4 * k + 3] = -col20;
    rhs[k] = -i;
    rhs[k + 3] = i;
  }
  for (int k = 24; k < 36; ++k) v[k] = 0.0;
  const double alphaRow[7] = {-twoThirds, third, third, twoThirds, -third, -third, 1.0};
  const double betaRow[5] = {-thirdSqrt3, thirdSqrt3, thirdSqrt3, -thirdSqrt3, 1.0};
  const double zeroRow[7] = {-third, -third, -third, third, third, third, 1.0};
  std::memcpy(v + 36, alphaRow, sizeof alphaRow);
  std::memcpy(v + 43, betaRow, sizeof betaRow);
  std::memcpy(v + 48, zeroRow, sizeof zeroRow);
  const double w = m.P * omega;
  const double psid = x[15], psiq = x[16];
  const double axisD[7] = {-c, -s, m.R1, D, -w, -m.P * psiq, -m.P * o[11]};
  const double axisQ[7] = {s, -c, m.R1, w, D, m.P * psid, m.P * o[10]};
  std::memcpy(v + 55, axisD, sizeof axisD);
  std::memcpy(v + 62, axisQ, sizeof axisQ);
  const double k = 1.5 * m.P;
  const double rest[] = {-1.0, m.R1, D, -m.L1D, 1.0, -m.L1Q, 1.0, -m.L1ZERO, 1.0,
                         k * psiq, -k * psid, -k * iq, k * id, 1.0, -1.0, 1.0, 1.0, -1.0};
  std::memcpy(v + 69, rest, sizeof rest);
  const double rotor[] = {1, 1, -1, -1, -1, -1, 1, 1, 1, 1, -1, -1, 1, 1, -1, -1,
                          D, 1, -D, -1, -1.0 / m.J, D, 1, -D, -1, -1, -1, 1, 1, -1};
  std::memcpy(v + 87, rotor, sizeof rotor);
  const double elements[] = {m.KVSC, -m.KVSC, -m.KVSC, m.KVSC, gpol, -gpol, -gpol, gpol, 0, 0, 0, 0,
                             1, 1, -1, -1, 0, 0, 0, 0, chSlope, -chSlope, -chSlope, chSlope,
                             1, 1, -1, -1, 0, 0, 0, 0};
  std::memcpy(v + 117, elements, sizeof elements);
  rhs[9] = -(x[9] - twoThirds * o[4] + third * o[5] + third * o[6]);
  rhs[10] = -(x[10] - thirdSqrt3 * o[5] + thirdSqrt3 * o[6]);
  rhs[11] = -(x[11] - third * (o[4] + o[5] + o[6]));
  rhs[12] = -(m.R1 * id - o[10] + xdot[15] - w * psiq);
  rhs[13] = -(m.R1 * iq - o[11] + xdot[16] + w * psid);
  rhs[14] = -(m.R1 * iz - x[11] + xdot[17]);
  rhs[15] = flux - (psid - m.L1D * id);
  rhs[16] = -(psiq - m.L1Q * iq);
  rhs[17] = -(x[17] - m.L1ZERO * iz);
  rhs[18] = -(x[18] + k * (psiq * id - psid * iq));
  const double friction = mpol + mclb + mch + mext;
  rhs[6] = rhs[7] = 0.0;
  rhs[8] = -x[18] - omega + friction;
  rhs[19] = -friction;
  rhs[20] = omega;
  rhs[21] = x[18];
  for (int r = 22; r < 33; ++r) rhs[r] = 0.0;
}

void BM_EvaluateFloor(benchmark::State& state) {
  FloorInstance instance;
  instance.x[19] = 50.0;
  instance.x[20] = 0.3;
  instance.x[13] = 2.0;
  for (auto _ : state) {
    floorEvaluate(instance, 2e4);
    benchmark::ClobberMemory();
  }
}

void BM_EvaluateNoElements(benchmark::State& state) { evaluateThroughUDMMain(state, ""); }
void BM_EvaluateAllElements(benchmark::State& state) { evaluateThroughUDMMain(state, kAllElements); }
void BM_EvaluateAllElementsRealExponent(benchmark::State& state) {
  evaluateThroughUDMMain(state, kAllElementsRealExponent);
}
void BM_EvaluateWorkNoElements(benchmark::State& state) { evaluateWork(state, ""); }
void BM_EvaluateWorkAllElements(benchmark::State& state) { evaluateWork(state, kAllElements); }

void BM_Initialize(benchmark::State& state) {
  Instance instance(kAllElements);
  for (auto _ : state) {
    benchmark::DoNotOptimize(UDMMain(CallInitialize, nullptr, nullptr, nullptr, instance.block, instance.record));
  }
}

BENCHMARK(BM_EvaluateFloor);
BENCHMARK(BM_EvaluateNoElements);
BENCHMARK(BM_EvaluateAllElements);
BENCHMARK(BM_EvaluateAllElementsRealExponent);
BENCHMARK(BM_EvaluateWorkNoElements);
BENCHMARK(BM_EvaluateWorkAllElements);
BENCHMARK(BM_Initialize);

// Keeps the CPU time per iteration of every run, the fastest of its
// repetitions, for the ratios at the end. Other processes only ever make a
// repetition slower.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const auto [it, added] = cpuTime.try_emplace(run.run_name.function_name, run.GetAdjustedCPUTime());
      if (!added && run.GetAdjustedCPUTime() < it->second) it->second = run.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> cpuTime;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& t = reporter.cpuTime;
  const auto floor = t.find("BM_EvaluateFloor");
  if (floor == t.end() || floor->second <= 0.0) return 0;
  // CPU time rather than wall time: other processes on the machine stretch
  // the wall time of one run and not of another. On a busy machine run with
  // --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
  // Through UDMMain with its four locks as a host calls it, and the same
  // work on blocks already locked: the difference is the global memory's.
  for (const char* name : {"BM_EvaluateNoElements", "BM_EvaluateAllElements", "BM_EvaluateWorkNoElements",
                           "BM_EvaluateWorkAllElements"}) {
    const auto it = t.find(name);
    if (it != t.end()) std::printf("%s / floor: %.2f\n", name, it->second / floor->second);
  }
  return 0;
}
