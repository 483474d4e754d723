#pragma once
// The netlist before the statement reader sees it: .include and .lib files
// spliced in, subcircuit instances expanded into their elements with path
// names (X1.X2.R5), and the study directives (.meas, .four, .step, .ic,
// .options savestep=) set aside. .func lines go on to the statement reader.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reader/lines.h"

namespace qsim {

// The lines that the study, not the circuit, reads.
struct StudyLines {
  std::vector<Line> measures;           // .meas / .measure
  std::vector<Line> fouriers;           // .four
  std::vector<Line> steps;              // .step
  std::vector<Line> initialConditions;  // .ic
  std::optional<Token> saveStep;        // the value of .options savestep=
  bool interpolate = false;             // .options interp: output on the TSTEP grid
};

struct Source {
  std::string file;
  std::string title;
  std::vector<Line> lines;  // statements for parseLines
  StudyLines study;
  std::vector<NetlistError> errors;
  int lastLine = 0;  // of the top file, for errors about what is missing
};

// Parameter values from outside the netlist (-p, the runs of a .step
// sweep), by upper-case name; parameter_overrides.h pins them.
using ParameterOverrides = std::map<std::string, double>;

// Reads `path` with everything it includes; never throws for the netlist's
// own mistakes, which are collected in Source::errors.
Source preprocess(const std::string& path);

}  // namespace qsim
