/*
 * Reads a netlist with .param values pinned from outside it: each -p NAME=value is checked and
 * evaluated to a finite constant, then every swept value is pinned and also defined, then the
 * netlist is read through the preprocessor. Once reading is done, a -p name left among the unused
 * overrides fails the whole read, with close parameter names suggested.
 */
#include "reader/parameter_overrides.h"

#include <cctype>
#include <cmath>
#include <map>

#include "reader/parser.h"

namespace qsim {

Netlist readNetlistWithParameters(const std::string& path, const std::vector<std::string>& assignments,
                                  const ParameterOverrides& swept, Expressions& expressions, StudyLines& study) {
  // Keyed by the upper-case name so that, once the netlist is read, a -p found among the unused
  // overrides can be reported as the user wrote it.
  std::map<std::string, std::string> given;  // upper-case name -> assignment as written
  for (const auto& assignment : assignments) {
    const auto fail = [&](const std::string& reason) { throw OverrideError("-p " + assignment + ": " + reason); };
    const auto equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) fail("expected NAME=value");
    const std::string name = assignment.substr(0, equals);
    std::string text = assignment.substr(equals + 1);
    if (!Expressions::isValidName(name)) {
      std::string reason = "'";
      reason += shown(name);
      reason += "' is not a name: a name is letters, digits and '_', beginning with a letter or '_'";
      fail(reason);
    }
    const std::string upper = toUpper(name);
    if (Expressions::isReserved(name))
      fail("'" + upper + "' is reserved: time, x, pi and the functions of expressions are built in");
    // Braces are optional: "-p A={2*B}" probes "2*B". "A={}" becomes empty and fails on the next
    // line.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    if (text.empty()) fail("missing value after '='");
    double value;
    // A SPICE number such as 4.7k is taken directly; anything else is probed as an expression and
    // must not depend on time.
    if (auto number = parseSpiceNumber(text)) {
      value = *number;
    } else {
      Expressions::Probe probe{};
      try {
        probe = expressions.probe(text);
      } catch (const ExpressionError& error) {
        fail(std::string("in expression: ") + error.what());
      }
      if (probe.dynamic) fail("a constant is needed here, not a function of time");
      value = probe.value;
    }
    if (!std::isfinite(value)) fail("the value is not a finite number");
    expressions.overrideParameter(name, value);
    given[upper] = assignment;
  }

  // A swept name is also defined, so a netlist without that .param still has it. Erasing it from
  // `given` keeps it from being reported below as lacking a .param.
  for (const auto& [name, value] : swept) {
    expressions.overrideParameter(name, value);
    expressions.defineParameter(name, value);
    given.erase(name);
  }

  Netlist netlist = readStudyNetlist(path, expressions, study);

  // Only names from -p are reported; the first one found throws.
  for (const auto& name : expressions.unusedOverrides()) {
    if (given.count(name) == 0) continue;
    const std::string message = withCloseNames("-p " + given[name] + ": " + path + " has no .param " + name, name,
                                               expressions.parameterNames());
    throw OverrideError(message);
  }
  return netlist;
}

}  // namespace qsim
