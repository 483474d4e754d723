#include "studies/report.h"

#include <cstdio>
#include <exception>

#include "process/stop_signal.h"

namespace qsim {

namespace {

// A line of the summary that names a file: the label in a column of 24.
void printFileLine(const std::string& label, const std::string& path) {
  std::printf("  %-24s%s\n", label.c_str(), path.c_str());
}

int stoppedBefore(const std::string& picture) {
  printError("stopped by signal " + std::to_string(stopSignal()) + " (" + signalName(stopSignal()) + "): " + picture +
             " not drawn");
  return 128 + stopSignal();
}

}  // namespace

void printError(const std::string& text) { std::fprintf(stderr, "quorvel-sim: %s\n", text.c_str()); }

int finishReport(const Report& report) {
  if (!report.quiet) {
    std::fputs(report.summary.c_str(), stdout);
    if (!report.csv.empty()) printFileLine("CSV", report.csv + " (" + std::to_string(report.csvRows) + " rows)");
    if (!report.raw.path.empty()) printFileLine("raw file", report.raw.path + " (" + report.raw.amount + ")");
    std::fputs(report.results.c_str(), stdout);
  }
  std::string outputFailure = report.outputFailure;
  if (report.measurements && outputFailure.empty()) {
    try {
      if (report.measurements->write) report.measurements->write(report.measurements->path);
      if (!report.quiet) printFileLine(report.measurements->label, report.measurements->path);
    } catch (const std::exception& error) {
      outputFailure = error.what();
    }
  }
  for (const auto& problem : report.problems) printError(problem);
  if (!outputFailure.empty()) {
    printError(outputFailure);
    return ExitOutput;
  }
  // A stop signal skips the pictures not yet drawn: gnuplot may take long
  // on a large CSV, and the run is to end promptly.
  for (const auto& picture : report.pictures) {
    if (stopRequested()) return stoppedBefore(picture.path);
    try {
      picture.write(picture.path);
      if (!report.quiet) printFileLine(picture.label, picture.path);
    } catch (const std::exception& error) {
      if (stopRequested()) return stoppedBefore(picture.path);
      printError(error.what());
      return ExitOutput;
    }
  }
  return report.code;
}

}  // namespace qsim
