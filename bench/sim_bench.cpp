// quorvel-sim's cost per accepted step: machines running at synchronous
// speed on one three-phase supply, from one machine to a thousand. Each
// size is set against its floor, measured in the same run: the numeric
// refactorisations and solves of the sparse system and the Evaluate calls
// that the run made per step, each timed alone on the same matrix and
// instances.
// floor_ratio is the time per step over that floor. runExpressionSupply
// gives the supply as expressions of time instead of SIN sources.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "circuit/circuit.h"
#include "reader/parser.h"
#include "solver/transient.h"

namespace {

// The supply as SIN sources, or as the same sines written as expressions
// of a .param angle of time, which are evaluated at every step.
std::string supplyNetlist(int machines, double stop, bool expressionSources) {
  std::string text = "machines on a three-phase supply\n";
  if (expressionSources) {
    text +=
        ".param VM=30 TH={2*pi*38.197186342*time}\n"
        "VA A 0 {VM*sin(TH + 112.9*pi/180)}\n"
        "VB B 0 {VM*sin(TH - 7.1*pi/180)}\n"
        "VC C 0 {VM*sin(TH + 232.9*pi/180)}\n";
  } else {
    text +=
        "VA A 0 SIN(0 30 38.197186342 0 0 112.9)\n"
        "VB B 0 SIN(0 30 38.197186342 0 0 -7.1)\n"
        "VC C 0 SIN(0 30 38.197186342 0 0 232.9)\n";
  }
  for (int k = 0; k < machines; ++k) {
    const std::string n = std::to_string(k);
    text += "XM" + n + " A B C N" + n + " N" + n + " N" + n + " R" + n + " S" + n +
            " 0 QUORVEL R1=0.5 L1D=4m L1Q=6m KE=0.3 P=2 J=0.01 OMEGA0=120 KVSC=1m\n";
  }
  text += ".tran 20u " + std::to_string(stop) + "\n.save XM0.OMEGA\n";
  return text;
}

void measureSupply(benchmark::State& state, bool expressionSources) {
  const int machines = static_cast<int>(state.range(0));
  // About 2000 steps for one machine, fewer for many.
  const double stop = machines <= 10 ? 0.04 : machines <= 100 ? 0.01 : 0.002;
  qsim::RunStatistics last;
  qsim::StepFloor floor;
  double cpuSeconds = 0.0;
  for (auto _ : state) {
    qsim::Expressions expressions;
    qsim::Netlist netlist = qsim::parseNetlist(supplyNetlist(machines, stop, expressionSources), "bench.cir", expressions);
    qsim::Circuit circuit(netlist, expressions, qsim::CircuitOptions{"", false});
    const std::clock_t started = std::clock();
    last = qsim::runTransient(circuit, qsim::RunControl{});
    // Processor time, as the floor is measured: the machine may be shared.
    cpuSeconds = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    state.SetIterationTime(cpuSeconds);
  }
  {
    qsim::Expressions expressions;
    qsim::Netlist netlist = qsim::parseNetlist(supplyNetlist(machines, stop, expressionSources), "bench.cir", expressions);
    qsim::Circuit circuit(netlist, expressions, qsim::CircuitOptions{"", false});
    floor = qsim::measureStepFloor(circuit, machines <= 10 ? 2000 : machines <= 100 ? 200 : 20);
  }
  const double steps = static_cast<double>(last.accepted);
  state.counters["us_per_step"] = 1e6 * cpuSeconds / steps;
  state.counters["newton_per_step"] = static_cast<double>(last.newtonIterations) / steps;
  state.counters["evaluate_per_step"] = static_cast<double>(last.evaluateCalls) / steps;
  state.counters["us_per_step_per_machine"] = 1e6 * cpuSeconds / steps / machines;
  const double refactors = static_cast<double>(last.factorizations) / steps;
  const double solvesOnly = static_cast<double>(last.solves - last.factorizations) / steps;
  const double floorSeconds = refactors * floor.refactorAndSolve + solvesOnly * floor.solve +
                              static_cast<double>(last.evaluateCalls) / steps * floor.evaluate;
  state.counters["floor_us_per_step"] = 1e6 * floorSeconds;
  state.counters["refactor_us"] = 1e6 * floor.refactorAndSolve;
  state.counters["solve_us"] = 1e6 * floor.solve;
  state.counters["evaluate_us"] = 1e6 * floor.evaluate;
  state.counters["refactors_per_step"] = refactors;
  state.counters["floor_ratio"] = cpuSeconds / steps / floorSeconds;
  if (!last.failure.empty()) state.SkipWithError(last.failure.c_str());
}

void runSupply(benchmark::State& state) { measureSupply(state, false); }
void runExpressionSupply(benchmark::State& state) { measureSupply(state, true); }

BENCHMARK(runSupply)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(runExpressionSupply)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
