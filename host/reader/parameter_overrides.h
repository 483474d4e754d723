#pragma once
// .param values given from outside the netlist, so that a script varies a
// netlist without editing it: on the command line (run -p NAME=value) and
// by a .step sweep for each of its runs. Both pin the value in the
// expressions before the netlist is read; the .param of that name takes it
// in place of its own, and the parameters computed from it follow.
#include <stdexcept>
#include <string>
#include <vector>

#include "netlist/netlist.h"
#include "reader/preprocess.h"

namespace qsim {

class OverrideError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the netlist of `path` through the preprocessor with every NAME=value
// of `assignments` and every value of `swept` pinned. A value of
// `assignments` is a number in SPICE notation or a constant expression, and
// must name a .param of the netlist; a swept name the netlist lacks is
// defined with its value, as .step defines the parameter it steps. (A
// sweep refuses a -p of a name it steps before any run starts.) Throws OverrideError for
// an assignment that is malformed or names no .param, and NetlistErrors as
// the netlist reader does.
Netlist readNetlistWithParameters(const std::string& path, const std::vector<std::string>& assignments,
                                  const ParameterOverrides& swept, Expressions& expressions, StudyLines& study);

}  // namespace qsim
