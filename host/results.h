#pragma once
// What a run leaves for the user: the CSV of the saved signals, a picture
// drawn by gnuplot, and the summary.
#include <cstdio>
#include <string>
#include <vector>

#include "circuit.h"
#include "transient.h"

namespace qsim {

class CsvWriter {
 public:
  CsvWriter(const std::string& path, const std::vector<Signal>& signals);
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;
  void row(double time, const std::vector<double>& values);
  long rows() const { return rows_; }
  void close();

 private:
  std::FILE* file_ = nullptr;
  long rows_ = 0;
};

// The header field of a signal: "name [unit]".
std::string columnTitle(const std::string& name, const std::string& unit);

// Draws the signals of a CSV written by CsvWriter into a PNG, one panel per
// unit. Runs gnuplot without a shell; throws std::runtime_error.
void plotCsv(const std::string& csvPath, const std::string& pngPath, const std::string& title,
             const std::vector<Signal>& signals);

// The start of a gnuplot script: a PNG of `panels` panels one above the
// other, CSV input.
std::string gnuplotPanels(const std::string& pngPath, std::size_t panels, const std::string& title);

// Runs gnuplot on a script that draws `pngPath`, without a shell; throws
// std::runtime_error.
void runGnuplot(const std::string& script, const std::string& pngPath);

// Text safe inside a single-quoted gnuplot string.
std::string gnuplotQuoted(const std::string& text);

std::string summaryText(const RunStatistics& stats, const Circuit& circuit);

}  // namespace qsim
