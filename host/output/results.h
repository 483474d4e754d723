#pragma once
// What a run leaves for the user: the CSV of the saved signals, a picture
// drawn by gnuplot, and the summary.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/circuit.h"
#include "solver/transient.h"

namespace qsim {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file written under a temporary name in its final folder and renamed
// into place by commit(), so that a run that breaks off never leaves a
// half-written file under the final name. A target that exists and is no
// regular file (a terminal, a pipe, /dev/null) is written directly. A
// scratch file lives in the temporary folder and is never committed.
// Dropping an uncommitted file removes it.
class OutputFile {
 public:
  enum class Kind { Final, Scratch };
  // Throws OutputError naming the file and the cause.
  OutputFile(const std::string& path, Kind kind);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  // Where the contents go until commit().
  const std::string& writtenPath() const { return written_; }
  std::FILE* stream() const { return file_; }
  // Flushes, syncs and closes, then renames into place. Throws OutputError.
  void commit();

 private:
  void fail(const std::string& what, int error);

  std::string path_;
  std::string written_;
  std::FILE* file_ = nullptr;
  bool scratch_ = false;
  bool committed_ = false;
};

class CsvWriter {
 public:
  CsvWriter(const std::string& path, const std::vector<Signal>& signals, OutputFile::Kind kind);
  // False once a write has failed; the run should stop then.
  bool row(double time, const std::vector<double>& values);
  long rows() const { return rows_; }
  bool failed() const { return errno_ != 0; }
  // Throws OutputError when a write failed or the file cannot be completed.
  void finish();
  const std::string& path() const { return file_.path(); }
  const std::string& writtenPath() const { return file_.writtenPath(); }

 private:
  // Room for one field and its separator: "-1.23456789012e-308," is 20.
  static constexpr std::size_t kFieldWidth = 24;
  OutputFile file_;
  std::string line_;
  long rows_ = 0;
  int errno_ = 0;
};

// True when the two names are one existing file.
bool sameFile(const std::string& a, const std::string& b);

// The header field of a signal: "name [unit]".
std::string columnTitle(const std::string& name, const std::string& unit);

// What the pictures show: a window of time, a choice of the saved signals,
// and the scale of the spectra.
struct PlotOptions {
  double from = -HUGE_VAL, to = HUGE_VAL;  // s
  std::vector<std::string> signals;        // as .save names them; empty: every saved signal
  bool linearSpectra = false;              // magnitudes in place of dB re the fundamental
};

// The positions in `names` (case ignored) of the signals the options choose,
// in the order chosen; every position when they choose none. Throws
// OutputError for a name that is not among them, with the close names.
std::vector<std::size_t> plottedSignals(const std::vector<std::string>& names, const PlotOptions& options);

// Draws the signals of a CSV written by CsvWriter into a PNG, one panel per
// unit, through a temporary file that is renamed into place once gnuplot
// has succeeded. Runs gnuplot without a shell; throws OutputError.
void plotCsv(const std::string& csvPath, const std::string& pngPath, const std::string& title,
             const std::vector<Signal>& signals, const PlotOptions& options);

// The gnuplot script plotCsv runs, without its output line.
std::string plotCsvScript(const std::string& csvPath, const std::string& title, const std::vector<Signal>& signals,
                          const PlotOptions& options);

// The start of a gnuplot script, its first line the terminal: a PNG of
// `panels` panels one above the other, CSV input.
std::string gnuplotPanels(std::size_t panels, const std::string& title);

// The axes of one panel (the unit's quantity on the y axis, the window of
// time, the time axis labelled on the last), the legend inside the panel
// above the curves with room for `keyEntries`, and the start of its plot
// command.
std::string gnuplotPanel(const std::string& unit, bool last, std::size_t keyEntries, const PlotOptions& options);

// Runs gnuplot, without a shell, on a script that begins with
// gnuplotPanels: the script is a scratch file, the picture is drawn under a
// temporary name and renamed to `pngPath` when gnuplot succeeds. Throws
// OutputError.
void runGnuplot(const std::string& script, const std::string& pngPath);

// Text safe inside a single-quoted gnuplot string.
std::string gnuplotQuoted(const std::string& text);

std::string summaryText(const RunStatistics& stats, const Circuit& circuit);

}  // namespace qsim
