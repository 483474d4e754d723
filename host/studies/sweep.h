#pragma once
// .step sweeps: the product of the .step lines' values, each point run as
// its own process (the plug-in's callbacks are process-wide, so two runs
// cannot share one), several at a time. The runs' CSVs are joined into one
// long-format CSV with a column per swept parameter.
#include <functional>
#include <string>
#include <vector>

#include "netlist/netlist.h"
#include "output/results.h"
#include "reader/preprocess.h"

namespace qsim {

struct StepAxis {
  std::string name;  // upper case
  std::vector<double> values;
};

// The runs of one sweep, and so the values of one .step line: each run is
// a process and a CSV, and the points are built before the first starts.
constexpr std::size_t kMaxSweepRuns = 100000;

// A count as people write it: whole below 10^15, else with an exponent.
std::string stepCountText(double count);

// .step [param] NAME list V1 V2 ... | .step [param] NAME START STOP STEP |
// .step dec|oct [param] NAME START STOP POINTS; every value finite, at
// most kMaxSweepRuns of them (step_lines.cpp). Throws NetlistError.
StepAxis parseStep(const Line& line, Expressions& expressions);

// Every combination; the first .step line varies fastest.
std::vector<ParameterOverrides> sweepPoints(const std::vector<StepAxis>& axes);

struct SweepOptions {
  std::string netlist;
  std::string csv;           // the long-format CSV; empty: none
  std::string plot;          // PNG with every run per panel; empty: none
  std::string measurements;  // CSV of the measurements, one row per run
  int jobs = 0;              // 0: one per core
  bool quiet = false;
  bool progress = false;  // one progress line on stdout
  std::string title;
  std::string raw;  // ngspice's raw file, a plot per run; empty: none
  PlotOptions plotOptions;
  std::vector<std::string> pinned;  // upper-case names given with -p, which no .step may sweep
};

// Runs one point with its CSV, measurement CSV and raw file paths (the raw
// one empty when the sweep writes none); returns the exit code.
using SweepRun = std::function<int(const ParameterOverrides& values, const std::string& csv,
                                   const std::string& measurements, const std::string& raw)>;

// Returns 0 when every run succeeded, 3 when some failed, and when all
// failed the code they share (else 3); 4 when the picture cannot be drawn.
// Throws NetlistErrors for bad .step lines and OutputError for a CSV that
// cannot be written.
int runSweep(const std::vector<Line>& steps, Expressions& expressions, const SweepOptions& options,
             const SweepRun& runOne);

}  // namespace qsim
