#pragma once
// What a single run and a sweep leave for the user once they have ended,
// reported the same way for both: the summary on standard output (unless
// quiet), the problems on standard error, the measurements CSV and the
// pictures, and the exit code.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qsim {

// The exit codes, as the README lists them. An interrupted run ends with
// 128 + the signal's number, as a shell reports a program the signal ended.
enum ExitCode {
  ExitOk = 0,
  ExitInput = 1,   // the netlist cannot be read or is malformed; nothing simulated
  ExitPlugin = 2,  // a plug-in or a controller library cannot be loaded
  ExitRun = 3,     // the run failed or ran out of memory; the CSV holds what was simulated
  ExitOutput = 4,  // an output cannot be written completely
  ExitUsage = 5,   // the command line is wrong
};

// A file the report names in the summary once it is written.
struct ReportFile {
  std::string label;  // "measurements CSV", "picture", ...
  std::string path;
  // Writes the file at `path`; throws std::exception. Empty for a file
  // written before the report.
  std::function<void(const std::string& path)> write;
};

struct ReportedRaw {
  std::string path;    // empty: none
  std::string amount;  // "N points", or a sweep's "N plots"
};

struct Report {
  bool quiet = false;
  std::string summary;  // the run's statistics, or the sweep's runs
  std::string csv;      // the CSV written completely; empty: none named
  long csvRows = 0;
  ReportedRaw raw;      // the raw file written completely
  std::string results;  // the measurements and the spectra
  // Written after the summary unless an output has failed already.
  std::optional<ReportFile> measurements;
  std::vector<std::string> problems;  // for standard error, in order
  std::string outputFailure;          // an output that was not completed
  int code = ExitOk;                  // of the run, or folded from the runs
  // Drawn in order once every other output is complete; the first that
  // fails ends the report.
  std::vector<ReportFile> pictures;
};

// Prints and writes the report; returns its exit code, ExitOutput when an
// output could not be completed (that wins over a failed or stopped run).
int finishReport(const Report& report);

// "quorvel-sim: TEXT" on standard error.
void printError(const std::string& text);

}  // namespace qsim
