#pragma once
// A netlist read into its records and checked: the statements of its
// logical lines, then the step limits and the structure of its graph.
#include <string>
#include <vector>

#include "expressions/expressions.h"
#include "netlist/netlist.h"
#include "reader/lines.h"
#include "reader/preprocess.h"

namespace qsim {

// Reads the statements of logical lines into `netlist` (file and title set),
// after `errors` found earlier; throws all errors together.
Netlist parseLines(Netlist netlist, const std::vector<Line>& lines, Expressions& expressions,
                   std::vector<NetlistError> errors, int lastLine);

// Reads a netlist; all errors are collected and thrown together.
Netlist parseNetlist(const std::string& text, const std::string& file, Expressions& expressions);
Netlist readNetlist(const std::string& path, Expressions& expressions);

// Reads the netlist of `path` through the preprocessor and the statement
// reader; throws NetlistErrors with the errors of both. Values from outside
// the netlist are pinned in `expressions` beforehand (parameter_overrides.h).
Netlist readStudyNetlist(const std::string& path, Expressions& expressions, StudyLines& study);

}  // namespace qsim
