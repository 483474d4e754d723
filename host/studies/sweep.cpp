#include "studies/sweep.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "output/raw_writer.h"
#include "output/results.h"
#include "process/child_processes.h"
#include "process/stop_signal.h"
#include "studies/measure.h"
#include "studies/report.h"
#include "studies/study.h"

namespace qsim {

namespace {

namespace fs = std::filesystem;

std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", value);
  return text;
}

std::string label(const std::vector<StepAxis>& axes, const ParameterOverrides& values) {
  std::string text;
  for (const auto& axis : axes) text += (text.empty() ? "" : " ") + axis.name + "=" + numberText(values.at(axis.name));
  return text;
}

std::string parameterFields(const std::vector<StepAxis>& axes, const ParameterOverrides& values) {
  std::string text;
  for (const auto& axis : axes) text += numberText(values.at(axis.name)) + ",";
  return text;
}

// The reason a run gave: its first netlist error, else its last line on
// stderr, else the signal that ended it.
std::string failureOf(const std::string& errors, int code, int signal) {
  std::istringstream lines(errors);
  std::string line, reason;
  while (std::getline(lines, line)) {
    if (line.find(": error: ") != std::string::npos) return line;
    if (!line.empty()) reason = line;
  }
  if (reason.rfind("quorvel-sim: ", 0) == 0) reason = reason.substr(13);
  if (!reason.empty()) return reason;
  if (signal != 0) return "ended by signal " + std::to_string(signal) + " (" + signalName(signal) + ")";
  return "exit code " + std::to_string(code);
}

struct Run {
  ParameterOverrides values;
  fs::path csv, measurements, raw;  // raw empty: the sweep writes no raw file
  ChildOutcome outcome;  // its exit code and standard error
};

// Thrown by the merge when a stop signal arrives: the sweep's files are
// then not written.
struct MergeStopped {};

// Up to this many runs, each run's curve has a colour of its own and a
// legend entry; beyond it the colours would repeat, so the curves are
// coloured by the swept value on a scale.
constexpr std::size_t kDistinctRuns = 8;

void plotSweep(const std::vector<Run>& runs, const std::vector<StepAxis>& axes, const std::string& title,
               const PlotOptions& options, const std::string& pngPath) {
  // Signals and units from the first run that wrote a CSV.
  std::vector<std::string> header;
  for (const auto& run : runs) {
    std::ifstream in(run.csv);
    std::string line, field;
    if (!std::getline(in, line)) continue;
    std::stringstream fields(line);
    while (std::getline(fields, field, ',')) header.push_back(field);
    break;
  }
  if (header.size() < 2) throw OutputError("nothing to plot: no run wrote signals");
  std::vector<std::string> names;
  for (std::size_t c = 1; c < header.size(); ++c) names.push_back(header[c].substr(0, header[c].rfind(" [")));
  std::vector<std::string> units;
  std::map<std::string, std::vector<std::size_t>> columns;
  for (const std::size_t s : plottedSignals(names, options)) {
    const std::string& field = header[s + 1];
    const auto open = field.rfind(" [");
    const std::string unit = open == std::string::npos ? "" : field.substr(open + 2, field.size() - open - 3);
    if (columns.count(unit) == 0) units.push_back(unit);
    columns[unit].push_back(s + 2);
  }
  std::vector<const Run*> drawn;
  for (const auto& run : runs)
    if (fs::exists(run.csv)) drawn.push_back(&run);
  const bool scale = drawn.size() > kDistinctRuns;
  // The colour of a run on the scale: its swept value, or with several
  // .step lines its number in the sweep (the first line varies fastest).
  auto colour = [&](const Run& run) {
    return axes.size() == 1 ? run.values.at(axes[0].name) : static_cast<double>(&run - runs.data() + 1);
  };
  std::ostringstream script;
  script << gnuplotPanels(units.size(), title);
  if (scale) {
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (const Run* run : drawn) {
      low = std::min(low, colour(*run));
      high = std::max(high, colour(*run));
    }
    if (!(high > low)) high = low + 1.0;
    // From dark blue through green to a yellow that still shows on white.
    script << "set palette defined (0 '#30123b', 0.25 '#4662d7', 0.5 '#1ae4b6', 0.75 '#a2fc3c', 1 '#e6b000')\n"
           << "set cbrange [" << numberText(low) << ":" << numberText(high) << "]\nset cblabel "
           << gnuplotQuoted(axes.size() == 1 ? axes[0].name : "run of the sweep") << "\nset rmargin 14\n";
  }
  for (std::size_t u = 0; u < units.size(); ++u) {
    const auto& list = columns[units[u]];
    // On the scale the signals of a panel differ by their dashes, each with
    // one legend entry; else every run of every signal has its entry.
    script << gnuplotPanel(units[u], u + 1 == units.size(), scale ? list.size() : list.size() * drawn.size(), options);
    bool first = true;
    for (std::size_t k = 0; k < list.size(); ++k) {
      const std::size_t column = list[k];
      const std::string& field = header[column - 1];
      const std::string name = field.substr(0, field.rfind(" ["));
      for (const Run* run : drawn) {
        if (!first) script << ", ";
        first = false;
        script << gnuplotQuoted(run->csv.string()) << " skip 1 using 1:" << column;
        if (scale)
          script << ":(" << numberText(colour(*run)) << ") with lines lw 1.2 dt " << k + 1
                 << " lc palette notitle";
        else
          script << " with lines lw 1.2 title " << gnuplotQuoted(field + " " + label(axes, run->values));
      }
      if (scale) script << ", NaN with lines lw 1.2 dt " << k + 1 << " lc 'black' title " << gnuplotQuoted(field);
    }
    script << "\n";
  }
  script << "unset multiplot\n";
  runGnuplot(script.str(), pngPath);
}

}  // namespace

std::vector<ParameterOverrides> sweepPoints(const std::vector<StepAxis>& axes) {
  std::vector<ParameterOverrides> points(1);
  for (const auto& axis : axes) {
    std::vector<ParameterOverrides> next;
    // The earlier lines vary fastest: each value of this axis repeats all
    // combinations made so far.
    for (double value : axis.values)
      for (auto point : points) {
        point[axis.name] = value;
        next.push_back(std::move(point));
      }
    points = std::move(next);
  }
  return points;
}

namespace {

// The axes of the .step lines; throws NetlistErrors with every mistake of
// the lines, or with the run count when it exceeds kMaxSweepRuns.
std::vector<StepAxis> sweepAxes(const std::vector<Line>& steps, Expressions& expressions,
                                const std::vector<std::string>& pinned) {
  std::vector<StepAxis> axes;
  std::vector<NetlistError> errors;
  for (const auto& line : steps) {
    try {
      axes.push_back(parseStep(line, expressions));
      for (std::size_t a = 0; a + 1 < axes.size(); ++a)
        if (axes[a].name == axes.back().name)
          throw NetlistError(line.tokens[0].where, "parameter " + axes.back().name + " is stepped twice");
    } catch (const NetlistError& error) {
      errors.push_back(error);
    }
  }
  // The product in floating point: it cannot wrap, as a product of counts
  // of 2^16 values each would.
  double total = 1.0;
  for (const auto& axis : axes) total *= static_cast<double>(axis.values.size());
  if (errors.empty() && total > static_cast<double>(kMaxSweepRuns))
    errors.emplace_back(steps.front().tokens[0].where,
                        "the sweep has " + stepCountText(total) + " runs, more than " + std::to_string(kMaxSweepRuns));
  if (errors.empty())
    for (std::size_t k = 0; k < axes.size(); ++k)
      for (const auto& name : pinned)
        if (name == axes[k].name)
          errors.emplace_back(steps[k].tokens[0].where, "parameter " + name +
                                                            " is stepped here and given with -p: give it in one place");
  if (!errors.empty()) throw NetlistErrors(std::move(errors));
  return axes;
}

// The runs' files, in a folder of the temporary directory that goes with
// the sweep, whichever way it ends.
struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-sweep-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw OutputError(std::string("cannot create a scratch directory: ") + std::strerror(errno));
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  fs::path path;
};

// A run a point, its files named after its place in the scratch folder.
std::vector<Run> plannedRuns(const std::vector<StepAxis>& axes, const fs::path& scratch, bool raw) {
  std::vector<Run> runs;
  for (auto& values : sweepPoints(axes)) {
    const fs::path base = scratch / ("run" + std::to_string(runs.size()));
    runs.push_back({std::move(values), base.string() + ".csv", base.string() + ".meas.csv",
                    raw ? base.string() + ".raw" : "", {}});
  }
  return runs;
}

// Runs every run in a process of its own, `jobs` at a time, and keeps each
// one's exit code (128 + the signal for a run a signal ended) and stderr.
ChildrenEnd runAll(std::vector<Run>& runs, int jobs, bool progress, const SweepRun& runOne) {
  std::size_t done = 0, failed = 0;
  const auto end = runChildren(
      runs.size(), jobs,
      [&](std::size_t k) {
        return runOne(runs[k].values, runs[k].csv.string(), runs[k].measurements.string(), runs[k].raw.string());
      },
      [&](std::size_t k, const ChildOutcome& outcome) {
        runs[k].outcome = outcome;
        ++done;
        if (outcome.code != 0) ++failed;
      },
      [&](std::size_t running) {
        if (!progress) return;
        std::printf("\rsweep: %zu of %zu runs done, %zu failed, %zu running   ", done, runs.size(), failed, running);
        std::fflush(stdout);
      });
  if (progress) {
    std::printf("\rsweep: %zu of %zu runs done, %zu failed   \n", done, runs.size(), failed);
    std::fflush(stdout);
  }
  return end;
}

// What the merge wrote and read: the long-format CSV's rows and the
// measurements, one row per run.
struct Merged {
  long rows = 0;
  std::string parameterHeader;    // the swept parameters' names, each with its comma
  std::string measurementHeader;  // the runs' own; empty: no run measured
  std::vector<std::string> measurementRows;
  std::string measurementsFile;   // written; empty: none
  std::size_t rawPlots = 0;
};

// The long-format CSV: the swept parameters, then the run's own columns.
long mergeCsvs(const std::vector<Run>& runs, const std::vector<StepAxis>& axes, const std::string& parameterHeader,
               const std::string& path) {
  OutputFile output(path, OutputFile::Kind::Final);
  std::FILE* out = output.stream();
  long rows = 0;
  bool header = false;
  for (const auto& run : runs) {
    std::ifstream in(run.csv);
    std::string line;
    if (!std::getline(in, line)) continue;
    if (!header) std::fprintf(out, "%s%s\n", parameterHeader.c_str(), line.c_str());
    header = true;
    if (stopRequested()) throw MergeStopped{};
    const std::string fields = parameterFields(axes, run.values);
    while (std::getline(in, line)) {
      std::fprintf(out, "%s%s\n", fields.c_str(), line.c_str());
      ++rows;
    }
  }
  output.commit();
  return rows;
}

// Joins the runs' CSVs and measurements into the sweep's files; throws
// OutputError.
Merged mergeRuns(const std::vector<Run>& runs, const std::vector<StepAxis>& axes, const SweepOptions& options) {
  Merged merged;
  for (const auto& axis : axes) merged.parameterHeader += axis.name + ",";
  if (!options.csv.empty()) merged.rows = mergeCsvs(runs, axes, merged.parameterHeader, options.csv);
  if (!options.raw.empty()) {
    std::vector<std::string> parts;
    for (const auto& run : runs) parts.push_back(run.raw.string());
    merged.rawPlots = joinRawFiles(parts, options.raw);
  }
  // Empty fields for a run without measurements.
  for (const auto& run : runs) {
    std::ifstream in(run.measurements);
    std::string header, values;
    if (std::getline(in, header) && std::getline(in, values)) {
      merged.measurementHeader = header;
      merged.measurementRows.push_back(parameterFields(axes, run.values) + values);
    } else {
      merged.measurementRows.push_back(parameterFields(axes, run.values));
    }
  }
  const std::string measurementsFile = measurementsPath(options.measurements, options.csv);
  if (!merged.measurementHeader.empty() && !measurementsFile.empty()) {
    OutputFile output(measurementsFile, OutputFile::Kind::Final);
    std::fprintf(output.stream(), "%s%s\n", merged.parameterHeader.c_str(), merged.measurementHeader.c_str());
    for (const auto& row : merged.measurementRows) std::fprintf(output.stream(), "%s\n", row.c_str());
    output.commit();
    merged.measurementsFile = measurementsFile;
  }
  return merged;
}

// Each distinct warning of the runs once, on standard error: the numbers an
// instance takes may depend on the swept values.
void printWarnings(const std::vector<Run>& runs) {
  std::vector<std::string> seen;
  for (const auto& run : runs) {
    std::istringstream lines(run.outcome.errors);
    for (std::string line; std::getline(lines, line);)
      if (line.find(": warning: ") != std::string::npos &&
          std::find(seen.begin(), seen.end(), line) == seen.end()) {
        seen.push_back(line);
        std::fprintf(stderr, "%s\n", line.c_str());
      }
  }
}

std::size_t failedRuns(const std::vector<Run>& runs) {
  std::size_t failed = 0;
  for (const auto& run : runs) failed += run.outcome.code != 0 ? 1 : 0;
  return failed;
}

// 0 when every run succeeded, ExitRun when some failed; when all failed,
// the code they share, else ExitRun.
int sweepExitCode(const std::vector<Run>& runs) {
  const std::size_t failed = failedRuns(runs);
  if (failed == 0) return ExitOk;
  int code = failed < runs.size() ? ExitRun : -1;
  for (const auto& run : runs)
    if (run.outcome.code != 0 && code != ExitRun) code = code < 0 || code == run.outcome.code ? run.outcome.code : ExitRun;
  return code;
}

Report sweepReport(const std::vector<Run>& runs, const std::vector<StepAxis>& axes, const Merged& merged, int jobs,
                   const SweepOptions& options) {
  const std::size_t failed = failedRuns(runs);
  Report report;
  report.quiet = options.quiet;
  report.summary = "sweep of " + options.netlist + "\n  runs                    " + std::to_string(runs.size()) + " (" +
                   std::to_string(failed) + " failed; " + std::to_string(jobs) + " at a time)\n";
  for (const auto& run : runs) {
    if (run.outcome.code == 0) continue;
    const std::string name = label(axes, run.values), reason = failureOf(run.outcome.errors, run.outcome.code, run.outcome.signal);
    if (options.quiet)
      report.problems.push_back("run " + name + " failed: " + reason);
    else
      report.summary += "    FAILED  " + name + ": " + reason + "\n";
  }
  report.csv = options.csv;
  report.csvRows = merged.rows;
  if (!options.raw.empty()) report.raw = {options.raw, std::to_string(merged.rawPlots) + " plots"};
  if (!merged.measurementHeader.empty()) {
    report.results = "  measurements            " + merged.parameterHeader + merged.measurementHeader + "\n";
    for (const auto& row : merged.measurementRows) report.results += "                          " + row + "\n";
    if (!merged.measurementsFile.empty())
      report.measurements = ReportFile{"measurements CSV", merged.measurementsFile, {}};
  }
  if (failed > 0)
    report.problems.push_back(std::to_string(failed) + " of " + std::to_string(runs.size()) + " runs failed");
  report.code = sweepExitCode(runs);
  if (!options.plot.empty())
    report.pictures.push_back(
        {"picture", options.plot,
         [&](const std::string& path) { plotSweep(runs, axes, options.title, options.plotOptions, path); }});
  return report;
}

// A sweep that a stop signal or a refused resource ended: one line saying
// what happened, no output, and 128 + the signal or ExitRun.
int unfinished(const ChildrenEnd& end, std::size_t runs) {
  const std::size_t stopped = end.started - end.finished;
  const std::string counts = std::to_string(end.finished) + " of " + std::to_string(runs) + " runs had finished, " +
                             std::to_string(stopped) + (stopped == 1 ? " was" : " were") +
                             " stopped; no output was written";
  if (end.stopSignal != 0) {
    printError("sweep stopped by signal " + std::to_string(end.stopSignal) + " (" + signalName(end.stopSignal) +
               "): " + counts);
    return 128 + end.stopSignal;
  }
  printError(end.failure + "; " + counts);
  return ExitRun;
}

}  // namespace

int runSweep(const std::vector<Line>& steps, Expressions& expressions, const SweepOptions& options,
             const SweepRun& runOne) {
  const std::vector<StepAxis> axes = sweepAxes(steps, expressions, options.pinned);
  const ScratchFolder scratch;
  std::vector<Run> runs = plannedRuns(axes, scratch.path, !options.raw.empty());
  const int jobs = options.jobs > 0 ? options.jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const ChildrenEnd end = runAll(runs, jobs, options.progress, runOne);
  if (!end.complete()) return unfinished(end, runs.size());
  printWarnings(runs);
  try {
    const Merged merged = mergeRuns(runs, axes, options);
    return finishReport(sweepReport(runs, axes, merged, jobs, options));
  } catch (const MergeStopped&) {
    return unfinished(ChildrenEnd{stopSignal(), "", end.started, end.finished}, runs.size());
  }
}

}  // namespace qsim
