// quorvel-sim: describe a plug-in, or run a netlist built around it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "circuit.h"
#include "describe.h"
#include "netlist.h"
#include "output_thinning.h"
#include "results.h"
#include "study.h"
#include "sweep.h"
#include "transient.h"

namespace {

// The process status: 1 for netlist errors or a CSV that cannot be opened, 2 for plug-in errors,
// and 3 for a run or an output that failed after the netlist was accepted.
enum ExitCode { ExitOk = 0, ExitInput = 1, ExitPlugin = 2, ExitRun = 3 };

int describeCommand(const std::string& path) {
  try {
    // An empty path means no PLUGIN argument was given, so the default library is loaded.
    qsim::PluginLibrary library(path.empty() ? qsim::defaultPluginPath() : path);
    std::fputs(qsim::describeText(library).c_str(), stdout);
    return ExitOk;
  } catch (const qsim::PluginError& error) {
    std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
    return ExitPlugin;
  }
}

struct RunArguments {
  std::string netlist;
  std::string csv;
  std::string plot;
  std::string plugin;
  std::string measurements;  // CSV of the .meas results
  bool quiet = false;
  bool noProgress = false;
  long every = 1;  // write every N-th accepted point
  int jobs = 0;    // parallel runs of a .step sweep; 0: one per core
  qsim::ParameterOverrides overrides;  // a run of a sweep
  bool sweepRun = false;
};

int runCommand(const RunArguments& args);

// A .step sweep: every run is this command in its own process.
int sweepCommand(const RunArguments& args, const std::vector<qsim::Line>& steps, qsim::Expressions& expressions,
                 const std::string& title) {
  // The progress bar needs stdout to be a terminal and neither --quiet nor --no-progress.
  qsim::SweepOptions options{args.netlist, args.csv, args.plot, args.measurements, args.jobs, args.quiet,
                             !args.quiet && !args.noProgress && isatty(STDOUT_FILENO), title};
  return qsim::runSweep(steps, expressions, options,
                        [&](const qsim::ParameterOverrides& values, const std::string& csv, const std::string& meas) {
                          // Each run copies this command's arguments but writes its own CSV and
                          // measurement files, draws no picture and prints nothing. sweepRun keeps
                          // it from starting another sweep when it reads the same .step lines.
                          RunArguments run = args;
                          run.csv = csv;
                          run.measurements = meas;
                          run.plot.clear();
                          run.overrides = values;
                          run.sweepRun = true;
                          run.quiet = true;
                          return runCommand(run);
                        });
}

int runCommand(const RunArguments& args) {
  qsim::Expressions expressions;
  std::optional<qsim::Netlist> netlist;
  std::unique_ptr<qsim::Circuit> circuit;
  qsim::StudyLines studyLines;
  qsim::Study study;
  try {
    netlist = qsim::readStudyNetlist(args.netlist, expressions, args.overrides, studyLines);
    // A sweep is dispatched before a circuit is built here, and the sweep's result is this
    // process's status.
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
  } catch (const qsim::PluginError& error) {
    std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
    return ExitPlugin;
  }

  // The picture is drawn from the CSV; without --csv it goes to a scratch file.
  std::string csvPath = args.csv;
  bool scratchCsv = false;
  if (csvPath.empty() && !args.plot.empty()) {
    // The process id keeps concurrent runs from sharing a scratch file, which is removed before
    // the normal return.
    csvPath = (std::filesystem::temp_directory_path() / ("quorvel-sim-" + std::to_string(getpid()) + ".csv")).string();
    scratchCsv = true;
  }
  std::unique_ptr<qsim::CsvWriter> csv;
  qsim::RunControl control;
  // The CSV gets the saved signals; signals only measured follow them.
  const std::vector<qsim::Signal> saved(circuit->signals.begin(),
                                        circuit->signals.begin() + static_cast<long>(study.savedSignals));
  try {
    if (!csvPath.empty()) csv = std::make_unique<qsim::CsvWriter>(csvPath, saved);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
    return ExitInput;
  }
  std::vector<double> savedValues;
  qsim::OutputThinning thinning(
      [&](double t, const std::vector<double>& values) {
        // Rows holding only saved signals go straight to the CSV. Longer rows are cut to the saved
        // prefix in a buffer reused from row to row.
        if (values.size() == saved.size()) return csv->row(t, values);
        savedValues.assign(values.begin(), values.begin() + static_cast<long>(saved.size()));
        csv->row(t, savedValues);
      },
      args.every, study.saveStep);
  qsim::Trace trace;
  // No sink is installed when neither the CSV nor the study needs the points.
  if (csv || study.needsTrace())
    control.sink = [&](double t, const std::vector<double>& values) {
      if (csv) thinning(t, values);
      if (study.needsTrace()) trace.append(t, values, study.traced);
    };
  control.progress = !args.quiet && !args.noProgress && isatty(STDOUT_FILENO);

  qsim::RunStatistics stats;
  try {
    // A thrown error becomes the failure text, so the rows already written, the summary and the
    // measurements are still produced.
    stats = qsim::runTransient(*circuit, control);
  } catch (const std::exception& error) {
    stats.failure = error.what();
  }
  // finish runs before close, so anything it writes reaches the file.
  if (csv) thinning.finish();
  if (csv) csv->close();
  const qsim::StudyResults results = qsim::evaluateStudy(study, trace, expressions);
  if (!args.quiet) {
    std::fputs(qsim::summaryText(stats, *circuit).c_str(), stdout);
    // Rows are reported only for a CSV the user named, not for the scratch file.
    if (!args.csv.empty()) std::printf("  CSV                     %s (%ld rows)\n", args.csv.c_str(), csv->rows());
    std::fputs(qsim::studyText(results).c_str(), stdout);
  }
  // The output failures below change the status to ExitRun only when the run itself succeeded.
  int code = stats.failure.empty() ? ExitOk : ExitRun;
  const std::string measurementsPath = qsim::measurementsPath(args.measurements, args.csv);
  if (!results.measurements.empty() && !measurementsPath.empty()) {
    try {
      qsim::writeMeasurementsCsv(measurementsPath, results.measurements);
      if (!args.quiet) std::printf("  measurements CSV        %s\n", measurementsPath.c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
      if (code == ExitOk) code = ExitRun;
    }
  }
  if (!stats.failure.empty()) std::fprintf(stderr, "quorvel-sim: the run failed %s\n", stats.failure.c_str());
  if (!args.plot.empty()) {
    try {
      std::string title = netlist->title.empty() ? args.netlist : netlist->title;
      qsim::plotCsv(csvPath, args.plot, title, saved);
      if (!args.quiet) std::printf("  picture                 %s\n", args.plot.c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
      if (code == ExitOk) code = ExitRun;
    }
  }
  if (!args.plot.empty() && !results.spectra.empty()) {
    // The spectra of .four go next to the picture: NAME.spectrum.png.
    std::string spectrumPath = args.plot;
    const auto dot = spectrumPath.rfind('.');
    // out.png becomes out.spectrum.png, and a name without a dot just gains the suffix.
    spectrumPath = (dot == std::string::npos ? spectrumPath : spectrumPath.substr(0, dot)) + ".spectrum.png";
    try {
      qsim::plotSpectra(results.spectra, spectrumPath, netlist->title.empty() ? args.netlist : netlist->title);
      if (!args.quiet) std::printf("  spectra                 %s\n", spectrumPath.c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
      if (code == ExitOk) code = ExitRun;
    }
  }
  // The scratch CSV is removed only after the picture has been drawn from it.
  if (scratchCsv) std::filesystem::remove(csvPath);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quorvel-sim: transient simulation of circuits and drive trains with plug-in machine models"};
  // Exactly one subcommand is required, so when describe was not parsed, run was.
  app.require_subcommand(1);

  std::string describePath;
  auto* describe = app.add_subcommand("describe", "list a plug-in's pins, parameters and outputs");
  describe->add_option("PLUGIN", describePath, "plug-in library (default: the built libquorvel.so)");

  RunArguments run;
  auto* runCommandOption = app.add_subcommand("run", "run the transient analysis of a netlist");
  runCommandOption->add_option("NETLIST", run.netlist, "netlist file")->required()->check(CLI::ExistingFile);
  runCommandOption->add_option("--csv", run.csv, "write the saved signals to this CSV file");
  runCommandOption->add_option("--plot", run.plot, "draw the saved signals into this PNG file (gnuplot)");
  runCommandOption->add_option("--plugin", run.plugin, "library for model QUORVEL (default: the built libquorvel.so)");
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
    // app.exit prints the help text or the parse error and returns the matching status.
    return app.exit(error);
  }
  if (describe->parsed()) return describeCommand(describePath);
  return runCommand(run);
}
