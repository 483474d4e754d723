#pragma once
// .param values given on the command line (run -p NAME=value), so that a
// script varies a netlist without editing it.
#include <stdexcept>
#include <string>
#include <vector>

#include "netlist.h"

namespace qsim {

class OverrideError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the netlist with every NAME=value of `assignments` in place of the
// value the netlist gives `.param NAME`; parameters computed from it follow.
// A value is a number in SPICE notation or a constant expression. Throws
// OverrideError for an assignment that is malformed or names no .param, and
// NetlistErrors as readNetlist does.
Netlist readNetlistWithParameters(const std::string& path, const std::vector<std::string>& assignments,
                                  Expressions& expressions);

}  // namespace qsim
