// Any bytes as a netlist: the reader, the step checks and the structural
// checks either list errors, each with the file's name, a place and a
// bounded length, or give a netlist whose every waveform and every
// instance expression can be evaluated. No plug-in is loaded.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "expressions/circuit_expression.h"
#include "kinds/element_kind.h"
#include "reader/parser.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  qsim::Expressions expressions;
  qsim::Netlist netlist;
  try {
    netlist = qsim::parseNetlist(text, "fuzz.cir", expressions);
  } catch (const qsim::NetlistErrors& errors) {
    check(!errors.errors.empty());
    for (const auto& error : errors.errors) {
      const std::string message = error.what();
      check(message.rfind("fuzz.cir:", 0) == 0);
      check(message.size() < 1000);
    }
    return 0;
  }
  check(netlist.transient.has_value());
  const qsim::Transient& tran = *netlist.transient;
  const qsim::StepLimits limits = qsim::stepLimits(tran, netlist.options);
  check(limits.hmin > 0.0 && limits.hmin <= limits.maxStep && std::isfinite(limits.maxStep));
  for (const auto& element : netlist.elements) {
    // An expression that reads the circuit is compiled with the circuit.
    if (element.kind->syntax == qsim::Syntax::Waveform && element.waveform.circuitExpression.text.empty()) {
      check(std::isfinite(element.waveform.at(0.0, expressions)));
      element.waveform.at(tran.stop, expressions);
      double time = 0.0;
      for (int k = 0; k < 1000 && time < tran.stop; ++k) {
        const double next = element.waveform.nextBreakpoint(time);
        check(next > time);
        time = next;
      }
    } else if (element.kind->syntax == qsim::Syntax::Value) {
      check(element.value > 0.0 && std::isfinite(element.value));
    }
  }
  for (const auto& instance : netlist.instances)
    for (const auto& parameter : instance.parameters) {
      if (parameter.isNumber) {
        check(std::isfinite(parameter.number));
      } else if (expressions.findTable(parameter.value.text) == nullptr &&
                 !qsim::readsCircuit(parameter.value.text, expressions)) {
        const int id = expressions.compile(parameter.value.text);
        check(std::isfinite(expressions.evaluate(id, 0.0)));
        expressions.evaluate(id, tran.stop, 1.0);
      }
    }
  return 0;
}
