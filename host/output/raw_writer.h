#pragma once
// ngspice's binary raw file: a text header (Title, Date, Plotname, Flags,
// No. Variables, No. Points, Variables), the line "Binary:", then every
// point as doubles in the machine's byte order, time first. A waveform
// viewer or ngspice's `load` reads it. One plot per run; a sweep's file is
// its runs' plots one after the other.
#include <cstdio>
#include <string>
#include <vector>

#include "circuit/circuit.h"
#include "output/results.h"

namespace qsim {

// The raw file's type of a signal of this unit: time, voltage, current,
// power; notype for the mechanical quantities (rad/s, rad, Nm, ...), which
// ngspice has no type for.
std::string rawType(const std::string& unit);

class RawWriter {
 public:
  // Creates the file (under a temporary name until finish()) and a scratch
  // file for the points: the header's point count is known only at the
  // end. Throws OutputError.
  RawWriter(const std::string& path, const std::string& title, const std::vector<Signal>& signals);
  // False once a write has failed; the run should stop then.
  bool point(double time, const std::vector<double>& values);
  long points() const { return points_; }
  bool failed() const { return errno_ != 0; }
  // Writes the header and the points into place. Throws OutputError.
  void finish();
  const std::string& path() const { return file_.path(); }

 private:
  OutputFile file_;
  OutputFile points_file_;
  std::string title_;
  std::vector<std::pair<std::string, std::string>> variables_;  // name, type
  std::vector<double> row_;
  long points_ = 0;
  int errno_ = 0;
};

// Writes the plots of complete raw files, in order, into one file; a part
// that does not exist (a run that failed before its output) is left out.
// Returns the number of plots. Throws OutputError.
std::size_t joinRawFiles(const std::vector<std::string>& parts, const std::string& path);

}  // namespace qsim
