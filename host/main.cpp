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
#include "parameter_overrides.h"
#include "results.h"
#include "transient.h"

namespace {

enum ExitCode { ExitOk = 0, ExitInput = 1, ExitPlugin = 2, ExitRun = 3 };

int describeCommand(const std::string& path) {
  try {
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
  std::vector<std::string> parameters;  // NAME=value
  bool quiet = false;
  bool noProgress = false;
};

int runCommand(const RunArguments& args) {
  qsim::Expressions expressions;
  std::optional<qsim::Netlist> netlist;
  std::unique_ptr<qsim::Circuit> circuit;
  try {
    netlist = qsim::readNetlistWithParameters(args.netlist, args.parameters, expressions);
    circuit = std::make_unique<qsim::Circuit>(*netlist, expressions,
                                              qsim::CircuitOptions{args.plugin, /*echoMessages=*/!args.quiet});
  } catch (const qsim::NetlistErrors& errors) {
    std::fprintf(stderr, "%s\n", errors.what());
    std::fprintf(stderr, "quorvel-sim: %zu error%s in %s; nothing was simulated\n", errors.errors.size(),
                 errors.errors.size() == 1 ? "" : "s", args.netlist.c_str());
    return ExitInput;
  } catch (const qsim::OverrideError& error) {
    std::fprintf(stderr, "quorvel-sim: %s; nothing was simulated\n", error.what());
    return ExitInput;
  } catch (const qsim::PluginError& error) {
    std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
    return ExitPlugin;
  }

  // The picture is drawn from the CSV; without --csv it goes to a scratch file.
  std::string csvPath = args.csv;
  bool scratchCsv = false;
  if (csvPath.empty() && !args.plot.empty()) {
    csvPath = (std::filesystem::temp_directory_path() / ("quorvel-sim-" + std::to_string(getpid()) + ".csv")).string();
    scratchCsv = true;
  }
  std::unique_ptr<qsim::CsvWriter> csv;
  qsim::RunControl control;
  try {
    if (!csvPath.empty()) csv = std::make_unique<qsim::CsvWriter>(csvPath, circuit->signals);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
    return ExitInput;
  }
  if (csv) control.sink = [&](double t, const std::vector<double>& values) { csv->row(t, values); };
  control.progress = !args.quiet && !args.noProgress && isatty(STDOUT_FILENO);

  qsim::RunStatistics stats;
  try {
    stats = qsim::runTransient(*circuit, control);
  } catch (const std::exception& error) {
    stats.failure = error.what();
  }
  if (csv) csv->close();
  if (!args.quiet) {
    std::fputs(qsim::summaryText(stats, *circuit).c_str(), stdout);
    if (!args.csv.empty()) std::printf("  CSV                     %s (%ld rows)\n", args.csv.c_str(), csv->rows());
  }
  int code = stats.failure.empty() ? ExitOk : ExitRun;
  if (!stats.failure.empty()) std::fprintf(stderr, "quorvel-sim: the run failed %s\n", stats.failure.c_str());
  if (!args.plot.empty()) {
    try {
      std::string title = netlist->title.empty() ? args.netlist : netlist->title;
      qsim::plotCsv(csvPath, args.plot, title, circuit->signals);
      if (!args.quiet) std::printf("  picture                 %s\n", args.plot.c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
      if (code == ExitOk) code = ExitRun;
    }
  }
  if (scratchCsv) std::filesystem::remove(csvPath);
  return code;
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
  runCommandOption->add_option("NETLIST", run.netlist, "netlist file")->required()->check(CLI::ExistingFile);
  runCommandOption->add_option("--csv", run.csv, "write the saved signals to this CSV file");
  runCommandOption->add_option("--plot", run.plot, "draw the saved signals into this PNG file (gnuplot)");
  runCommandOption->add_option("--plugin", run.plugin, "library for model QUORVEL (default: the built libquorvel.so)");
  runCommandOption->add_option("-p,--param", run.parameters, "NAME=value in place of the netlist's .param NAME");
  runCommandOption->add_flag("--quiet,-q", run.quiet, "print neither summary nor plug-in messages");
  runCommandOption->add_flag("--no-progress", run.noProgress, "no progress bar even on a terminal");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  if (describe->parsed()) return describeCommand(describePath);
  return runCommand(run);
}
