// quorvel-sim: describe a plug-in, or run a netlist built around it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>

#include "circuit/circuit.h"
#include "cli/describe.h"
#include "devices/devices.h"
#include "netlist/netlist.h"
#include "output/output_thinning.h"
#include "output/raw_writer.h"
#include "reader/parameter_overrides.h"
#include "output/results.h"
#include "process/stop_signal.h"
#include "studies/report.h"
#include "studies/study.h"
#include "studies/sweep.h"
#include "solver/transient.h"
#include "quorvel_version.h"

namespace {

using qsim::ExitInput;
using qsim::ExitOk;
using qsim::ExitOutput;
using qsim::ExitPlugin;
using qsim::ExitRun;
using qsim::ExitUsage;
using qsim::printError;

int describeCommand(const std::string& path) {
  try {
    qsim::PluginLibrary library(path.empty() ? qsim::defaultPluginPath() : path);
    std::fputs(qsim::describeText(library).c_str(), stdout);
    return ExitOk;
  } catch (const qsim::PluginError& error) {
    printError(error.what());
    return ExitPlugin;
  }
}

struct RunArguments {
  std::string netlist;
  std::string csv;
  std::string plot;
  std::string raw;  // ngspice's binary raw file
  std::string plugin;
  std::string measurements;             // CSV of the .meas results
  std::vector<std::string> parameters;  // NAME=value
  bool quiet = false;
  bool noProgress = false;
  long every = 1;  // write every N-th accepted point
  int jobs = 0;    // parallel runs of a .step sweep; 0: one per core
  qsim::ParameterOverrides swept;  // the values of one run of a sweep
  bool sweepRun = false;
  qsim::PlotOptions plotOptions;
  bool stopWithParent = false;  // SIGTERM when the starting process ends
};

// An output must not replace an input of the run, nor the other output.
std::string outputClash(const RunArguments& args, const qsim::Netlist& netlist) {
  std::vector<std::pair<std::string, std::string>> inputs{{args.netlist, "the netlist"}};
  inputs.emplace_back(args.plugin.empty() ? qsim::defaultPluginPath() : args.plugin, "the plug-in");
  const auto base = std::filesystem::path(args.netlist).parent_path();
  for (const auto& [model, path] : netlist.plugins)
    inputs.emplace_back((base / path.text).string(), "the plug-in of model " + model);
  for (const auto& element : netlist.elements)
    for (const auto& argument : element.arguments)
      if (argument.key.name == "LIBRARY")
        inputs.emplace_back(qsim::controllerLibraryPath(element, argument),
                            "the controller library of " + element.name);
  for (const auto* output : {&args.csv, &args.plot, &args.measurements, &args.raw}) {
    if (output->empty()) continue;
    for (const auto& [input, what] : inputs)
      if (qsim::sameFile(*output, input)) return "refusing to write " + *output + ": it is " + what + " of the run";
  }
  const std::pair<const char*, const std::string*> outputs[] = {{"--csv", &args.csv}, {"--plot", &args.plot},
                                                                  {"--raw", &args.raw}};
  for (std::size_t a = 0; a < std::size(outputs); ++a)
    for (std::size_t b = a + 1; b < std::size(outputs); ++b) {
      const std::string &first = *outputs[a].second, &second = *outputs[b].second;
      if (!first.empty() && !second.empty() && (first == second || qsim::sameFile(first, second)))
        return std::string(outputs[a].first) + " and " + outputs[b].first + " name the same file, " + first;
    }
  return "";
}

int runCommand(const RunArguments& args);

// A .step sweep: every run is this command in its own process, with the
// swept values pinned as -p pins its values.
int sweepCommand(const RunArguments& args, const std::vector<qsim::Line>& steps, qsim::Expressions& expressions,
                 const std::string& title) {
  qsim::SweepOptions options{args.netlist, args.csv, args.plot, args.measurements, args.jobs, args.quiet,
                             !args.quiet && !args.noProgress && isatty(STDOUT_FILENO), title, args.raw,
                             args.plotOptions, {}};
  for (const auto& assignment : args.parameters)
    options.pinned.push_back(qsim::toUpper(assignment.substr(0, assignment.find('='))));
  try {
    return qsim::runSweep(steps, expressions, options,
                          [&](const qsim::ParameterOverrides& values, const std::string& csv, const std::string& meas,
                              const std::string& raw) {
                            RunArguments run = args;
                            run.csv = csv;
                            run.measurements = meas;
                            run.raw = raw;
                            run.plot.clear();
                            run.swept = values;
                            run.sweepRun = true;
                            run.quiet = true;
                            return runCommand(run);
                          });
  } catch (const qsim::OutputError& error) {
    printError(error.what());
    return ExitOutput;
  }
}

// The message and exit code of a netlist, a -p value or a plug-in that ends
// the command before anything is simulated. Called in a catch block; any
// other exception goes on.
int notSimulated(const std::string& netlist) {
  try {
    throw;
  } catch (const qsim::NetlistErrors& errors) {
    std::fprintf(stderr, "%s\n", errors.what());
    std::fprintf(stderr, "quorvel-sim: %zu error%s in %s; nothing was simulated\n", errors.errors.size(),
                 errors.errors.size() == 1 ? "" : "s", netlist.c_str());
    return ExitInput;
  } catch (const qsim::OverrideError& error) {
    std::fprintf(stderr, "quorvel-sim: %s; nothing was simulated\n", error.what());
    return ExitInput;
  } catch (const qsim::PluginError& error) {
    printError(error.what());
    return ExitPlugin;
  }
}

// The netlist's title, else its path: the pictures' heading.
std::string titleOf(const RunArguments& args, const qsim::Netlist& netlist) {
  return netlist.title.empty() ? args.netlist : netlist.title;
}

// A raw file's plot title: a sweep's run adds its parameter values.
std::string plotTitle(const RunArguments& args, const qsim::Netlist& netlist) {
  std::string values;
  for (const auto& [name, value] : args.swept) {
    char text[40];
    std::snprintf(text, sizeof text, "=%.12g", value);
    values += (values.empty() ? "" : " ") + name + text;
  }
  return titleOf(args, netlist) + (values.empty() ? "" : " (" + values + ")");
}

// A single run's outputs while the solver runs, and what it leaves for the
// report.
struct SingleRun {
  std::vector<qsim::Signal> saved;       // the CSV's columns
  std::unique_ptr<qsim::CsvWriter> csv;  // none without --csv and --plot
  std::unique_ptr<qsim::RawWriter> raw;  // none without --raw
  qsim::RunStatistics stats;
  int code = ExitOk;
  std::string outputFailure;  // the CSV could not be completed
  qsim::StudyResults results;
};

// The CSV gets the saved signals; signals only measured follow them. The
// picture is drawn from the CSV; without --csv from a scratch file. False,
// with the message printed, when the CSV cannot be created.
bool openOutputs(const RunArguments& args, const qsim::Circuit& circuit, const qsim::Study& study,
                 const std::string& title, SingleRun& run) {
  run.saved.assign(circuit.signals.begin(), circuit.signals.begin() + static_cast<long>(study.savedSignals));
  try {
    if (!args.csv.empty()) {
      run.csv = std::make_unique<qsim::CsvWriter>(args.csv, run.saved, qsim::OutputFile::Kind::Final);
    } else if (!args.plot.empty()) {
      run.csv = std::make_unique<qsim::CsvWriter>("plot.csv", run.saved, qsim::OutputFile::Kind::Scratch);
    }
    if (!args.raw.empty()) run.raw = std::make_unique<qsim::RawWriter>(args.raw, title, run.saved);
  } catch (const qsim::OutputError& error) {
    printError(std::string(error.what()) + "; nothing was simulated");
    return false;
  }
  return true;
}

// The transient analysis into the CSV and the trace, until TSTOP, a failure,
// a stop signal or a CSV that cannot be written; then the CSV is completed
// and the study evaluated.
void simulate(const RunArguments& args, qsim::Circuit& circuit, const qsim::Study& study,
              qsim::Expressions& expressions, SingleRun& run) {
  qsim::CsvWriter* csv = run.csv.get();
  qsim::RawWriter* raw = run.raw.get();
  std::vector<double> savedValues;
  qsim::OutputThinning thinning(
      [&](double t, const std::vector<double>& values) {
        const std::vector<double>* saved = &values;
        if (values.size() != run.saved.size()) {
          savedValues.assign(values.begin(), values.begin() + static_cast<long>(run.saved.size()));
          saved = &savedValues;
        }
        if (csv) csv->row(t, *saved);
        if (raw) raw->point(t, *saved);
      },
      args.every, study.saveStep);
  qsim::Trace trace;
  qsim::RunControl control;
  if (csv || raw || study.needsTrace())
    control.sink = [&](double t, const std::vector<double>& values) {
      if (csv || raw) thinning(t, values);
      if (study.needsTrace()) trace.append(t, values, study.traced);
    };
  control.keepGoing = [&] { return !qsim::stopRequested() && !(csv && csv->failed()) && !(raw && raw->failed()); };
  control.progress = !args.quiet && !args.noProgress && isatty(STDOUT_FILENO);

  try {
    run.stats = qsim::runTransient(circuit, control);
  } catch (const std::bad_alloc&) {
    run.stats.failure = "out of memory";
  } catch (const std::exception& error) {
    run.stats.failure = error.what();
  }
  run.code = run.stats.failure.empty() ? ExitOk : ExitRun;
  if (run.stats.stopped && qsim::stopRequested()) run.code = 128 + qsim::stopSignal();

  // A stopped run of a sweep is discarded: its files are dropped, not synced.
  if ((csv || raw) && args.sweepRun && qsim::stopRequested()) return;
  if (csv || raw) {
    try {
      thinning.finish();
      if (csv) csv->finish();
      if (raw) raw->finish();
    } catch (const qsim::OutputError& error) {
      run.outputFailure = error.what();
    }
  }
  run.results = qsim::evaluateStudy(study, trace, expressions);
}

// The spectra of .four go next to the picture: NAME.spectrum.png.
std::string spectrumPath(const std::string& plot) {
  const auto dot = plot.rfind('.');
  return (dot == std::string::npos ? plot : plot.substr(0, dot)) + ".spectrum.png";
}

// The run's statistics, outputs, problems and pictures, reported as a
// sweep's are; returns the exit code.
int reportRun(const RunArguments& args, const std::string& title, const qsim::Circuit& circuit, const SingleRun& run) {
  qsim::Report report;
  report.quiet = args.quiet;
  report.summary = qsim::summaryText(run.stats, circuit);
  if (!args.csv.empty() && run.outputFailure.empty()) {
    report.csv = args.csv;
    report.csvRows = run.csv->rows();
  }
  if (run.raw && run.outputFailure.empty()) report.raw = {args.raw, std::to_string(run.raw->points()) + " points"};
  report.results = qsim::studyText(run.results);
  const std::string measurementsPath = qsim::measurementsPath(args.measurements, args.csv);
  if (!run.results.measurements.empty() && !measurementsPath.empty())
    report.measurements = qsim::ReportFile{"measurements CSV", measurementsPath, [&](const std::string& path) {
                                             qsim::writeMeasurementsCsv(path, run.results.measurements);
                                           }};
  if (!run.stats.failure.empty()) {
    // The value that was no number comes first: the solver's reason only
    // names the row where it surfaced.
    if (!circuit.nonFinite.first().empty())
      report.problems.push_back("not a finite number: " + circuit.nonFinite.first());
    report.problems.push_back("the run failed " + run.stats.failure);
  }
  if (run.stats.stopped && qsim::stopRequested()) {
    char text[160];
    std::snprintf(text, sizeof text, "stopped by signal %d at t = %.9g s; the output holds the run up to there",
                  qsim::stopSignal(), run.stats.finalTime);
    report.problems.emplace_back(text);
  }
  if (!run.stats.stopped && qsim::stopRequested()) {
    report.problems.push_back("stopped by signal " + std::to_string(qsim::stopSignal()) + " (" +
                              qsim::signalName(qsim::stopSignal()) +
                              ") after the run had ended; a spectrum not computed says so, and no picture is drawn");
    report.code = 128 + qsim::stopSignal();
  }
  if (!run.outputFailure.empty()) {
    // A CSV that could not be written stopped the run where it failed.
    char text[120];
    std::snprintf(text, sizeof text, "; the run stopped at t = %.9g s", run.stats.finalTime);
    report.outputFailure = run.outputFailure + (run.stats.stopped && !qsim::stopRequested() ? text : "");
  }
  if (report.code == ExitOk) report.code = run.code;
  if (!args.plot.empty()) {
    report.pictures.push_back({"picture", args.plot, [&](const std::string& path) {
                                 qsim::plotCsv(args.csv.empty() ? run.csv->writtenPath() : args.csv, path, title,
                                               run.saved, args.plotOptions);
                               }});
    if (!run.results.spectra.empty())
      report.pictures.push_back({"spectra", spectrumPath(args.plot), [&](const std::string& path) {
                                   qsim::plotSpectra(run.results.spectra, path, title,
                                                     args.plotOptions.linearSpectra);
                                 }});
  }
  return qsim::finishReport(report);
}

int runCommand(const RunArguments& args) {
  qsim::Expressions expressions;
  qsim::StudyLines studyLines;
  std::optional<qsim::Netlist> netlist;
  std::unique_ptr<qsim::Circuit> circuit;
  qsim::Study study;
  auto warn = [](const std::vector<std::string>& warnings) {
    for (const auto& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  };
  try {
    // -p values and a sweep's values are pinned before the netlist is read.
    netlist = qsim::readNetlistWithParameters(args.netlist, args.parameters, args.swept, expressions, studyLines);
    if (const std::string clash = outputClash(args, *netlist); !clash.empty()) {
      printError(clash);
      return ExitOutput;
    }
    // Warnings once the netlist holds no error; a sweep's runs leave the
    // netlist's to the sweep.
    if (!studyLines.steps.empty() && !args.sweepRun) {
      warn(netlist->warnings);
      return sweepCommand(args, studyLines.steps, expressions, titleOf(args, *netlist));
    }
    circuit = std::make_unique<qsim::Circuit>(*netlist, expressions,
                                              qsim::CircuitOptions{args.plugin, /*echoMessages=*/!args.quiet});
    study = qsim::bindStudy(studyLines, *circuit, expressions);
    if (!args.sweepRun) warn(netlist->warnings);
    warn(circuit->warnings);
  } catch (...) {
    return notSimulated(args.netlist);
  }
  SingleRun run;
  if (!openOutputs(args, *circuit, study, plotTitle(args, *netlist), run)) return ExitOutput;
  if (!args.plot.empty()) {
    // A signal the picture cannot show is a mistake of the command line,
    // found before the run rather than after it.
    std::vector<std::string> names;
    for (const auto& signal : run.saved) names.push_back(signal.name);
    try {
      qsim::plottedSignals(names, args.plotOptions);
    } catch (const qsim::OutputError& error) {
      printError(std::string(error.what()) + "; nothing was simulated");
      return ExitUsage;
    }
  }
  simulate(args, *circuit, study, expressions, run);
  return reportRun(args, titleOf(args, *netlist), *circuit, run);
}

// Out of memory anywhere is a message and an exit code, never an abort.
int guarded(int (*command)(const RunArguments&), const RunArguments& args) {
  try {
    return command(args);
  } catch (const std::bad_alloc&) {
    printError("out of memory");
    return ExitRun;
  }
}

}  // namespace

// The picture's options, as the command line gives them: times with SPICE
// scale factors (10m), signals separated by commas outside parentheses.
struct PlotArguments {
  std::string from, to, signals, spectrum = "db";

  // False with the message printed when one is malformed.
  bool apply(qsim::PlotOptions& options) const {
    auto time = [](const std::string& text, const char* option, double& value) {
      if (text.empty()) return true;
      const auto number = qsim::parseSpiceNumber(text);
      if (!number || !std::isfinite(*number)) {
        printError(std::string(option) + ": '" + text + "' is not a time");
        return false;
      }
      value = *number;
      return true;
    };
    if (!time(from, "--plot-from", options.from) || !time(to, "--plot-to", options.to)) return false;
    if (!(options.from < options.to)) {
      printError("--plot-from must lie before --plot-to");
      return false;
    }
    std::string name;
    int depth = 0;
    for (const char c : signals + ",") {
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      if (c == ',' && depth == 0) {
        if (!name.empty()) options.signals.push_back(name);
        name.clear();
      } else if (c != ' ') {
        name += c;
      }
    }
    options.linearSpectra = spectrum == "linear";
    return true;
  }
};

// A count given on the command line. CLI11's own range check names its
// bounds as numbers of 309 digits; this one says what the option needs.
CLI::Validator atLeastOne(const std::string& option) {
  return CLI::Validator(
      [option](std::string& text) -> std::string {
        long value = 0;
        if (!CLI::detail::lexical_cast(text, value)) return option + " needs a whole number, not '" + text + "'";
        if (value < 1) return option + " must be at least 1";
        return "";
      },
      "N >= 1");
}

int main(int argc, char** argv) {
  CLI::App app{"quorvel-sim: transient simulation of circuits and drive trains with plug-in machine models"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "quorvel-sim " QUORVEL_VERSION_STRING);

  std::string describePath;
  auto* describe = app.add_subcommand("describe", "list a plug-in's pins, parameters and outputs");
  describe->add_option("PLUGIN", describePath, "plug-in library (default: the built libquorvel.so)");

  RunArguments run;
  auto* runCommandOption = app.add_subcommand("run", "run the transient analysis of a netlist");
  runCommandOption->add_option("NETLIST", run.netlist, "netlist file")->required();
  runCommandOption->add_option("--csv", run.csv, "write the saved signals to this CSV file");
  runCommandOption->add_option("--plot", run.plot, "draw the saved signals into this PNG file (gnuplot)");
  runCommandOption->add_option("--raw", run.raw, "write the saved signals to this ngspice binary raw file");
  runCommandOption->add_option("--plugin", run.plugin, "library for model QUORVEL (default: the built libquorvel.so)");
  runCommandOption->add_option("-p,--param", run.parameters, "NAME=value in place of the netlist's .param NAME");
  runCommandOption->add_flag("--quiet,-q", run.quiet, "print neither summary nor plug-in messages");
  runCommandOption->add_flag("--no-progress", run.noProgress, "no progress bar even on a terminal");
  runCommandOption->add_option("--meas", run.measurements,
                               "write the .meas results to this CSV (default: next to --csv, NAME.meas.csv)");
  runCommandOption->add_option("--every", run.every, "write every N-th accepted time point to the CSV")
      ->check(atLeastOne("--every"));
  runCommandOption->add_flag("--stop-with-parent", run.stopWithParent,
                             "stop as on SIGTERM when the process that started quorvel-sim ends (Linux)");
  runCommandOption->add_option("-j,--jobs", run.jobs, "parallel runs of a .step sweep (default: one per core)")
      ->check(atLeastOne("-j"));
  PlotArguments plot;
  runCommandOption->add_option("--plot-from", plot.from, "the picture's time axis starts here (s, 10m)");
  runCommandOption->add_option("--plot-to", plot.to, "the picture's time axis ends here (s)");
  runCommandOption->add_option("--plot-signals", plot.signals,
                               "the saved signals the picture shows, comma-separated: \"V(A),XM.MI\"");
  runCommandOption->add_option("--spectrum-scale", plot.spectrum, "the .four spectra's magnitudes: db (default) or linear")
      ->check(CLI::IsMember({"db", "linear"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? ExitOk : ExitUsage;
  }
  if (!plot.apply(run.plotOptions)) return ExitUsage;
  int code;
  if (describe->parsed()) {
    code = describeCommand(describePath);
  } else {
    qsim::catchStopSignals();
    if (run.stopWithParent) qsim::stopWithParent();
    code = guarded(runCommand, run);
  }
  // The summary on a full disk or a closed pipe is output lost as well.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    printError(std::string("cannot write to standard output: ") + std::strerror(errno));
    if (code == ExitOk) code = ExitOutput;
  }
  return code;
}
