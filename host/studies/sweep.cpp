#include "studies/sweep.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "output/results.h"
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

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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

// The reason a run gave: its first netlist error, else its last line on stderr.
std::string failureOf(const std::string& errors, int code) {
  std::istringstream lines(errors);
  std::string line, reason;
  while (std::getline(lines, line)) {
    if (line.find(": error: ") != std::string::npos) return line;
    if (!line.empty()) reason = line;
  }
  if (reason.rfind("quorvel-sim: ", 0) == 0) reason = reason.substr(13);
  return reason.empty() ? "exit code " + std::to_string(code) : reason;
}

struct Run {
  ParameterOverrides values;
  fs::path csv, measurements, out, err;
  int code = -1;
};

// The child's side of a run: output to files, then _exit without running
// the parent's destructors or flushing its buffers twice.
[[noreturn]] void child(const Run& run, const SweepRun& runOne) {
  const int out = ::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out >= 0) ::dup2(out, STDOUT_FILENO);
  if (err >= 0) ::dup2(err, STDERR_FILENO);
  int code = 3;
  try {
    code = runOne(run.values, run.csv.string(), run.measurements.string());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void plotSweep(const std::vector<Run>& runs, const std::vector<StepAxis>& axes, const std::string& title,
               const std::string& pngPath) {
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
  std::vector<std::string> units;
  std::map<std::string, std::vector<std::size_t>> columns;
  for (std::size_t c = 1; c < header.size(); ++c) {
    const auto open = header[c].rfind(" [");
    const std::string unit = open == std::string::npos ? "" : header[c].substr(open + 2, header[c].size() - open - 3);
    if (columns.count(unit) == 0) units.push_back(unit);
    columns[unit].push_back(c + 1);
  }
  std::ostringstream script;
  script << gnuplotPanels(units.size(), title);
  for (std::size_t u = 0; u < units.size(); ++u) {
    script << gnuplotPanel(units[u], u + 1 == units.size());
    bool first = true;
    for (const std::size_t column : columns[units[u]])
      for (const auto& run : runs) {
        if (!fs::exists(run.csv)) continue;
        if (!first) script << ", ";
        first = false;
        const std::string& title = header[column - 1];
        script << gnuplotQuoted(run.csv.string()) << " skip 1 using 1:" << column << " with lines lw 1.2 title "
               << gnuplotQuoted(title.substr(0, title.rfind(" [")) + " " + label(axes, run.values));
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
std::vector<Run> plannedRuns(const std::vector<StepAxis>& axes, const fs::path& scratch) {
  std::vector<Run> runs;
  for (auto& values : sweepPoints(axes)) {
    const fs::path base = scratch / ("run" + std::to_string(runs.size()));
    runs.push_back({std::move(values), base.string() + ".csv", base.string() + ".meas.csv", base.string() + ".out",
                    base.string() + ".err", -1});
  }
  return runs;
}

// Runs every run in a process of its own, `jobs` at a time, and keeps each
// one's exit code (128 + the signal for a run a signal ended).
void runAll(std::vector<Run>& runs, int jobs, bool progress, const SweepRun& runOne) {
  std::map<pid_t, std::size_t> running;
  std::size_t next = 0, done = 0, failed = 0;
  auto showProgress = [&] {
    if (!progress) return;
    std::printf("\rsweep: %zu of %zu runs done, %zu failed, %zu running   ", done, runs.size(), failed, running.size());
    std::fflush(stdout);
  };
  std::fflush(stdout);
  std::fflush(stderr);
  while (done < runs.size()) {
    while (next < runs.size() && running.size() < static_cast<std::size_t>(jobs)) {
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error(std::string("cannot start a run: ") + std::strerror(errno));
      if (pid == 0) child(runs[next], runOne);
      running[pid] = next++;
    }
    showProgress();
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("lost the sweep's runs: ") + std::strerror(errno));
    }
    const auto found = running.find(pid);
    if (found == running.end()) continue;
    Run& run = runs[found->second];
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    running.erase(found);
    ++done;
    if (run.code != 0) ++failed;
  }
  showProgress();
  if (progress) std::printf("\n");
}

// What the merge wrote and read: the long-format CSV's rows and the
// measurements, one row per run.
struct Merged {
  long rows = 0;
  std::string parameterHeader;    // the swept parameters' names, each with its comma
  std::string measurementHeader;  // the runs' own; empty: no run measured
  std::vector<std::string> measurementRows;
  std::string measurementsFile;   // written; empty: none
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

std::size_t failedRuns(const std::vector<Run>& runs) {
  std::size_t failed = 0;
  for (const auto& run : runs) failed += run.code != 0 ? 1 : 0;
  return failed;
}

// 0 when every run succeeded, ExitRun when some failed; when all failed,
// the code they share, else ExitRun.
int sweepExitCode(const std::vector<Run>& runs) {
  const std::size_t failed = failedRuns(runs);
  if (failed == 0) return ExitOk;
  int code = failed < runs.size() ? ExitRun : -1;
  for (const auto& run : runs)
    if (run.code != 0 && code != ExitRun) code = code < 0 || code == run.code ? run.code : ExitRun;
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
    if (run.code == 0) continue;
    const std::string name = label(axes, run.values), reason = failureOf(slurp(run.err), run.code);
    if (options.quiet)
      report.problems.push_back("run " + name + " failed: " + reason);
    else
      report.summary += "    FAILED  " + name + ": " + reason + "\n";
  }
  report.csv = options.csv;
  report.csvRows = merged.rows;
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
        {"picture", options.plot, [&](const std::string& path) { plotSweep(runs, axes, options.title, path); }});
  return report;
}

}  // namespace

int runSweep(const std::vector<Line>& steps, Expressions& expressions, const SweepOptions& options,
             const SweepRun& runOne) {
  const std::vector<StepAxis> axes = sweepAxes(steps, expressions, options.pinned);
  const ScratchFolder scratch;
  std::vector<Run> runs = plannedRuns(axes, scratch.path);
  const int jobs = options.jobs > 0 ? options.jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  runAll(runs, jobs, options.progress, runOne);
  const Merged merged = mergeRuns(runs, axes, options);
  return finishReport(sweepReport(runs, axes, merged, jobs, options));
}

}  // namespace qsim
