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

#include "studies/measure.h"
#include "output/results.h"
#include "studies/study.h"

namespace qsim {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRuns = 100000;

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

void plotSweep(const std::vector<Run>& runs, const std::vector<StepAxis>& axes, const SweepOptions& options) {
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
  script << gnuplotPanels(units.size(), options.title);
  for (std::size_t u = 0; u < units.size(); ++u) {
    script << "set ylabel " << gnuplotQuoted(units[u].empty() ? "value" : units[u]) << "\n";
    script << (u + 1 == units.size() ? "set xlabel 'time [s]'\n" : "unset xlabel\n");
    script << "plot ";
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
  runGnuplot(script.str(), options.plot);
}

}  // namespace

StepAxis parseStep(const Line& line, Expressions& expressions) {
  const auto& tokens = line.tokens;
  std::size_t i = 1;
  std::string scale;
  if (i < tokens.size() && (toLower(tokens[i].text) == "dec" || toLower(tokens[i].text) == "oct"))
    scale = toLower(tokens[i++].text);
  if (i < tokens.size() && toLower(tokens[i].text) == "param") ++i;
  if (i >= tokens.size()) throw NetlistError(tokens[0].where, ".step needs param NAME and its values");
  StepAxis axis;
  axis.name = toUpper(tokens[i].text);
  const Token& nameToken = tokens[i++];
  if (Expressions::isReserved(axis.name))
    throw NetlistError(nameToken.where, "'" + axis.name + "' is reserved and cannot be stepped");
  if (i < tokens.size() && toLower(tokens[i].text) == "list") {
    if (!scale.empty()) throw NetlistError(tokens[i].where, "a list has no dec or oct");
    for (++i; i < tokens.size(); ++i)
      if (tokens[i].text != ",") axis.values.push_back(studyNumber(tokens[i], expressions));
    if (axis.values.empty()) throw NetlistError(tokens[0].where, ".step ... list needs values");
    return axis;
  }
  if (tokens.size() - i != 3)
    throw NetlistError(tokens[0].where, scale.empty() ? ".step param NAME START STOP STEP"
                                                      : ".step dec|oct param NAME START STOP POINTS");
  const double start = studyNumber(tokens[i], expressions), stop = studyNumber(tokens[i + 1], expressions),
               increment = studyNumber(tokens[i + 2], expressions);
  if (scale.empty()) {
    if (increment == 0.0 || (stop - start) * increment < 0.0)
      throw NetlistError(tokens[i + 2].where, "STEP must be non-zero and lead from START to STOP");
    const double count = std::floor((stop - start) / increment + 1e-9);
    if (count + 1 > kMaxRuns) throw NetlistError(tokens[i + 2].where, "too many values");
    for (long k = 0; k <= static_cast<long>(count); ++k) axis.values.push_back(start + static_cast<double>(k) * increment);
  } else {
    if (!(start > 0.0) || !(stop >= start)) throw NetlistError(tokens[i].where, "dec and oct need 0 < START <= STOP");
    if (!(increment >= 1.0)) throw NetlistError(tokens[i + 2].where, "POINTS per decade or octave is at least 1");
    const double base = scale == "dec" ? 10.0 : 2.0;
    const double count = std::floor(increment * std::log(stop / start) / std::log(base) + 1e-9);
    if (count + 1 > kMaxRuns) throw NetlistError(tokens[i + 2].where, "too many values");
    for (long k = 0; k <= static_cast<long>(count); ++k)
      axis.values.push_back(start * std::pow(base, static_cast<double>(k) / increment));
  }
  return axis;
}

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

int runSweep(const std::vector<Line>& steps, Expressions& expressions, const SweepOptions& options,
             const SweepRun& runOne) {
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
  std::size_t total = 1;
  for (const auto& axis : axes) total *= axis.values.size();
  if (errors.empty() && total > kMaxRuns)
    errors.emplace_back(steps.front().tokens[0].where, "the sweep has " + std::to_string(total) + " runs, more than " +
                                                           std::to_string(kMaxRuns));
  if (!errors.empty()) throw NetlistErrors(std::move(errors));

  std::string pattern = (fs::temp_directory_path() / "quorvel-sweep-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw OutputError(std::string("cannot create a scratch directory: ") + std::strerror(errno));
  const fs::path scratch = pattern;
  // The runs' files go with the sweep, whichever way it ends.
  struct Scratch {
    fs::path path;
    ~Scratch() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{scratch};
  std::vector<Run> runs;
  for (auto& values : sweepPoints(axes)) {
    const fs::path base = scratch / ("run" + std::to_string(runs.size()));
    runs.push_back({std::move(values), base.string() + ".csv", base.string() + ".meas.csv", base.string() + ".out",
                    base.string() + ".err", -1});
  }

  const int jobs = options.jobs > 0 ? options.jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::map<pid_t, std::size_t> running;
  std::size_t next = 0, done = 0, failed = 0;
  auto progress = [&] {
    if (!options.progress) return;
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
    progress();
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
  progress();
  if (options.progress) std::printf("\n");

  // The long-format CSV: the swept parameters, then the run's own columns.
  std::string parameterHeader;
  for (const auto& axis : axes) parameterHeader += axis.name + ",";
  long rows = 0;
  if (!options.csv.empty()) {
    OutputFile output(options.csv, OutputFile::Kind::Final);
    std::FILE* out = output.stream();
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
  }
  // The measurements: one row per run, empty fields for a run without them.
  const std::string measurementsFile = measurementsPath(options.measurements, options.csv);
  std::string measurementHeader;
  std::vector<std::string> measurementRows;
  for (const auto& run : runs) {
    std::ifstream in(run.measurements);
    std::string header, values;
    if (std::getline(in, header) && std::getline(in, values)) {
      measurementHeader = header;
      measurementRows.push_back(parameterFields(axes, run.values) + values);
    } else {
      measurementRows.push_back(parameterFields(axes, run.values));
    }
  }
  if (!measurementHeader.empty() && !measurementsFile.empty()) {
    OutputFile output(measurementsFile, OutputFile::Kind::Final);
    std::fprintf(output.stream(), "%s%s\n", parameterHeader.c_str(), measurementHeader.c_str());
    for (const auto& row : measurementRows) std::fprintf(output.stream(), "%s\n", row.c_str());
    output.commit();
  }

  int code = 0;
  if (!options.quiet) {
    std::printf("sweep of %s\n", options.netlist.c_str());
    std::printf("  runs                    %zu (%zu failed; %d at a time)\n", runs.size(), failed, jobs);
    for (const auto& run : runs)
      if (run.code != 0)
        std::printf("    FAILED  %s: %s\n", label(axes, run.values).c_str(), failureOf(slurp(run.err), run.code).c_str());
    if (!options.csv.empty()) std::printf("  CSV                     %s (%ld rows)\n", options.csv.c_str(), rows);
    if (!measurementHeader.empty()) {
      std::printf("  measurements            %s%s\n", parameterHeader.c_str(), measurementHeader.c_str());
      for (const auto& row : measurementRows) std::printf("                          %s\n", row.c_str());
      if (!measurementsFile.empty()) std::printf("  measurements CSV        %s\n", measurementsFile.c_str());
    }
  } else {
    for (const auto& run : runs)
      if (run.code != 0)
        std::fprintf(stderr, "quorvel-sim: run %s failed: %s\n", label(axes, run.values).c_str(),
                     failureOf(slurp(run.err), run.code).c_str());
  }
  if (failed > 0) {
    // Some runs simulated: 3; none did: the code they share, if they share one.
    code = failed < runs.size() ? 3 : -1;
    for (const auto& run : runs)
      if (run.code != 0 && code != 3) code = code < 0 || code == run.code ? run.code : 3;
    std::fprintf(stderr, "quorvel-sim: %zu of %zu runs failed\n", failed, runs.size());
  }
  if (!options.plot.empty()) {
    try {
      plotSweep(runs, axes, options);
      if (!options.quiet) std::printf("  picture                 %s\n", options.plot.c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
      return 4;
    }
  }
  return code;
}

}  // namespace qsim
