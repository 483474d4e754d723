// quorvel-sim: describe a plug-in, or run a netlist built around it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>

#include "circuit/circuit.h"
#include "cli/describe.h"
#include "netlist/netlist.h"
#include "output/output_thinning.h"
#include "reader/parameter_overrides.h"
#include "output/results.h"
#include "studies/study.h"
#include "studies/sweep.h"
#include "solver/transient.h"

namespace {

// The exit codes, as the README lists them. An interrupted run ends with
// 128 + the signal's number, as a shell reports a program the signal ended.
enum ExitCode {
  ExitOk = 0,
  ExitInput = 1,   // the netlist cannot be read or is malformed; nothing simulated
  ExitPlugin = 2,  // a plug-in cannot be loaded
  ExitRun = 3,     // the run failed or ran out of memory; the CSV holds what was simulated
  ExitOutput = 4,  // an output cannot be written completely
  ExitUsage = 5,   // the command line is wrong
};

volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int signal) { stopSignal = signal; }

// SIGINT and SIGTERM stop the run at the next accepted step; a second one
// ends the program at once (the handler is reset by the first).
void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void printError(const std::string& text) { std::fprintf(stderr, "quorvel-sim: %s\n", text.c_str()); }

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
  std::string plugin;
  std::string measurements;             // CSV of the .meas results
  std::vector<std::string> parameters;  // NAME=value
  bool quiet = false;
  bool noProgress = false;
  long every = 1;  // write every N-th accepted point
  int jobs = 0;    // parallel runs of a .step sweep; 0: one per core
  qsim::ParameterOverrides swept;  // the values of one run of a sweep
  bool sweepRun = false;
};

// An output must not replace an input of the run, nor the other output.
std::string outputClash(const RunArguments& args, const qsim::Netlist& netlist) {
  std::vector<std::pair<std::string, std::string>> inputs{{args.netlist, "the netlist"}};
  inputs.emplace_back(args.plugin.empty() ? qsim::defaultPluginPath() : args.plugin, "the plug-in");
  const auto base = std::filesystem::path(args.netlist).parent_path();
  for (const auto& [model, path] : netlist.plugins)
    inputs.emplace_back((base / path.text).string(), "the plug-in of model " + model);
  for (const auto* output : {&args.csv, &args.plot, &args.measurements}) {
    if (output->empty()) continue;
    for (const auto& [input, what] : inputs)
      if (qsim::sameFile(*output, input)) return "refusing to write " + *output + ": it is " + what + " of the run";
  }
  if (!args.csv.empty() && !args.plot.empty() &&
      (args.csv == args.plot || qsim::sameFile(args.csv, args.plot)))
    return "--csv and --plot name the same file, " + args.csv;
  return "";
}

int runCommand(const RunArguments& args);

// A .step sweep: every run is this command in its own process, with the
// swept values pinned as -p pins its values.
int sweepCommand(const RunArguments& args, const std::vector<qsim::Line>& steps, qsim::Expressions& expressions,
                 const std::string& title) {
  qsim::SweepOptions options{args.netlist, args.csv, args.plot, args.measurements, args.jobs, args.quiet,
                             !args.quiet && !args.noProgress && isatty(STDOUT_FILENO), title};
  try {
    return qsim::runSweep(steps, expressions, options,
                          [&](const qsim::ParameterOverrides& values, const std::string& csv, const std::string& meas) {
                            RunArguments run = args;
                            run.csv = csv;
                            run.measurements = meas;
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

int runCommand(const RunArguments& args) {
  qsim::Expressions expressions;
  std::optional<qsim::Netlist> netlist;
  std::unique_ptr<qsim::Circuit> circuit;
  qsim::StudyLines studyLines;
  qsim::Study study;
  try {
    netlist = qsim::readNetlistWithParameters(args.netlist, args.parameters, args.swept, expressions, studyLines);
    if (const std::string clash = outputClash(args, *netlist); !clash.empty()) {
      printError(clash);
      return ExitOutput;
    }
    if (!studyLines.steps.empty() && !args.sweepRun)
      return sweepCommand(args, studyLines.steps, expressions, netlist->title.empty() ? args.netlist : netlist->title);
    circuit = std::make_unique<qsim::Circuit>(*netlist, expressions,
                                              qsim::CircuitOptions{args.plugin, /*echoMessages=*/!args.quiet});
    study = qsim::bindStudy(studyLines, *circuit, expressions);
  } catch (const qsim::NetlistErrors& errors) {
    std::fprintf(stderr, "%s\n", errors.what());
    std::fprintf(stderr, "quorvel-sim: %zu error%s in %s; nothing was simulated\n", errors.errors.size(),
                 errors.errors.size() == 1 ? "" : "s", args.netlist.c_str());
    return ExitInput;
  } catch (const qsim::OverrideError& error) {
    std::fprintf(stderr, "quorvel-sim: %s; nothing was simulated\n", error.what());
    return ExitInput;
  } catch (const qsim::PluginError& error) {
    printError(error.what());
    return ExitPlugin;
  }

  // The CSV gets the saved signals; signals only measured follow them.
  const std::vector<qsim::Signal> saved(circuit->signals.begin(),
                                        circuit->signals.begin() + static_cast<long>(study.savedSignals));
  // The picture is drawn from the CSV; without --csv from a scratch file.
  std::unique_ptr<qsim::CsvWriter> csv;
  try {
    if (!args.csv.empty()) {
      csv = std::make_unique<qsim::CsvWriter>(args.csv, saved, qsim::OutputFile::Kind::Final);
    } else if (!args.plot.empty()) {
      csv = std::make_unique<qsim::CsvWriter>("plot.csv", saved, qsim::OutputFile::Kind::Scratch);
    }
  } catch (const qsim::OutputError& error) {
    printError(std::string(error.what()) + "; nothing was simulated");
    return ExitOutput;
  }
  qsim::RunControl control;
  std::vector<double> savedValues;
  qsim::OutputThinning thinning(
      [&](double t, const std::vector<double>& values) {
        if (values.size() == saved.size()) {
          csv->row(t, values);
          return;
        }
        savedValues.assign(values.begin(), values.begin() + static_cast<long>(saved.size()));
        csv->row(t, savedValues);
      },
      args.every, study.saveStep);
  qsim::Trace trace;
  if (csv || study.needsTrace())
    control.sink = [&](double t, const std::vector<double>& values) {
      if (csv) thinning(t, values);
      if (study.needsTrace()) trace.append(t, values, study.traced);
    };
  control.keepGoing = [&] { return stopSignal == 0 && !(csv && csv->failed()); };
  control.progress = !args.quiet && !args.noProgress && isatty(STDOUT_FILENO);

  qsim::RunStatistics stats;
  try {
    stats = qsim::runTransient(*circuit, control);
  } catch (const std::bad_alloc&) {
    stats.failure = "out of memory";
  } catch (const std::exception& error) {
    stats.failure = error.what();
  }
  int code = stats.failure.empty() ? ExitOk : ExitRun;
  if (stopSignal != 0) code = 128 + stopSignal;

  std::string outputFailure;
  if (csv) {
    try {
      thinning.finish();
      csv->finish();
    } catch (const qsim::OutputError& error) {
      outputFailure = error.what();
    }
  }
  const qsim::StudyResults results = qsim::evaluateStudy(study, trace, expressions);
  if (!args.quiet) {
    std::fputs(qsim::summaryText(stats, *circuit).c_str(), stdout);
    if (!args.csv.empty() && outputFailure.empty())
      std::printf("  CSV                     %s (%ld rows)\n", args.csv.c_str(), csv->rows());
    std::fputs(qsim::studyText(results).c_str(), stdout);
  }
  const std::string measurementsPath = qsim::measurementsPath(args.measurements, args.csv);
  if (outputFailure.empty() && !results.measurements.empty() && !measurementsPath.empty()) {
    try {
      qsim::writeMeasurementsCsv(measurementsPath, results.measurements);
      if (!args.quiet) std::printf("  measurements CSV        %s\n", measurementsPath.c_str());
    } catch (const std::exception& error) {
      outputFailure = error.what();
    }
  }
  if (!stats.failure.empty()) {
    printError("the run failed " + stats.failure);
    if (!circuit->nonFinite.first().empty()) printError("not a finite number: " + circuit->nonFinite.first());
  }
  if (stopSignal != 0) {
    char text[160];
    std::snprintf(text, sizeof text, "stopped by signal %d at t = %.9g s; the output holds the run up to there",
                  static_cast<int>(stopSignal), stats.finalTime);
    printError(text);
  }
  if (!outputFailure.empty()) {
    char text[120];
    std::snprintf(text, sizeof text, "; the run stopped at t = %.9g s", stats.finalTime);
    printError(outputFailure + (stats.stopped && stopSignal == 0 ? text : ""));
    return ExitOutput;
  }
  if (!args.plot.empty()) {
    try {
      const std::string title = netlist->title.empty() ? args.netlist : netlist->title;
      qsim::plotCsv(args.csv.empty() ? csv->writtenPath() : args.csv, args.plot, title, saved);
      if (!args.quiet) std::printf("  picture                 %s\n", args.plot.c_str());
    } catch (const std::exception& error) {
      printError(error.what());
      return ExitOutput;
    }
  }
  if (!args.plot.empty() && !results.spectra.empty()) {
    // The spectra of .four go next to the picture: NAME.spectrum.png.
    std::string spectrumPath = args.plot;
    const auto dot = spectrumPath.rfind('.');
    spectrumPath = (dot == std::string::npos ? spectrumPath : spectrumPath.substr(0, dot)) + ".spectrum.png";
    try {
      qsim::plotSpectra(results.spectra, spectrumPath, netlist->title.empty() ? args.netlist : netlist->title);
      if (!args.quiet) std::printf("  spectra                 %s\n", spectrumPath.c_str());
    } catch (const std::exception& error) {
      printError(error.what());
      return ExitOutput;
    }
  }
  return code;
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

int main(int argc, char** argv) {
  CLI::App app{"quorvel-sim: transient simulation of circuits and drive trains with plug-in machine models"};
  app.require_subcommand(1);

  std::string describePath;
  auto* describe = app.add_subcommand("describe", "list a plug-in's pins, parameters and outputs");
  describe->add_option("PLUGIN", describePath, "plug-in library (default: the built libquorvel.so)");

  RunArguments run;
  auto* runCommandOption = app.add_subcommand("run", "run the transient analysis of a netlist");
  runCommandOption->add_option("NETLIST", run.netlist, "netlist file")->required();
  runCommandOption->add_option("--csv", run.csv, "write the saved signals to this CSV file");
  runCommandOption->add_option("--plot", run.plot, "draw the saved signals into this PNG file (gnuplot)");
  runCommandOption->add_option("--plugin", run.plugin, "library for model QUORVEL (default: the built libquorvel.so)");
  runCommandOption->add_option("-p,--param", run.parameters, "NAME=value in place of the netlist's .param NAME");
  runCommandOption->add_flag("--quiet,-q", run.quiet, "print neither summary nor plug-in messages");
  runCommandOption->add_flag("--no-progress", run.noProgress, "no progress bar even on a terminal");
  runCommandOption->add_option("--meas", run.measurements,
                               "write the .meas results to this CSV (default: next to --csv, NAME.meas.csv)");
  runCommandOption->add_option("--every", run.every, "write every N-th accepted time point to the CSV")
      ->check(CLI::PositiveNumber);
  runCommandOption->add_option("-j,--jobs", run.jobs, "parallel runs of a .step sweep (default: one per core)")
      ->check(CLI::PositiveNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? ExitOk : ExitUsage;
  }
  int code;
  if (describe->parsed()) {
    code = describeCommand(describePath);
  } else {
    catchStopSignals();
    code = guarded(runCommand, run);
  }
  // The summary on a full disk or a closed pipe is output lost as well.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    printError(std::string("cannot write to standard output: ") + std::strerror(errno));
    if (code == ExitOk) code = ExitOutput;
  }
  return code;
}
