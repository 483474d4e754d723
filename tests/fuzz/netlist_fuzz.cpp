// Any bytes as a netlist file: the preprocessor (includes, libraries,
// subcircuits), the reader with .func, .param and .table, the step checks
// and the structural checks either list errors, each with a place and a
// bounded length, or give a netlist whose every waveform and every
// instance expression can be evaluated; its .step lines give at most
// kMaxValues finite values or an error, and its .meas lines are read or
// refused. The input may include lib.inc, a small library written next to
// it. No plug-in is loaded.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "expressions/circuit_expression.h"
#include "kinds/element_kind.h"
#include "reader/parser.h"
#include "studies/measure.h"
#include "studies/sweep.h"

namespace {

constexpr std::size_t kMaxValues = 100000;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

const char* const kLibrary =
    "library\n"
    ".subckt RC in out params: R=1k C=1u\nR1 in out {R}\nC1 out 0 {C}\n.ends\n"
    ".subckt TWO a b\nX1 a m RC\nX2 m b RC R=2k\n.ends\n"
    ".func lin(a, b) {a + b*time}\n"
    ".lib FAST\n.param RF=1\n.endl\n.lib SLOW\n.param RF=10\n.endl\n";

// A scratch folder of this process with lib.inc in it, removed at exit.
struct Folder {
  Folder() {
    std::string pattern = "/tmp/quorvel-fuzz-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr);
    path = pattern;
    std::ofstream(path + "/lib.inc") << kLibrary;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const std::string& folder() {
  static const Folder scratch;
  return scratch.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string path = folder() + "/fuzz.cir";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  qsim::Expressions expressions;
  qsim::StudyLines study;
  qsim::Netlist netlist;
  try {
    netlist = qsim::readStudyNetlist(path, expressions, study);
  } catch (const qsim::NetlistErrors& errors) {
    check(!errors.errors.empty());
    for (const auto& error : errors.errors) {
      const std::string message = error.what();
      check(message.find(": error: ") != std::string::npos);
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
  for (const auto& line : study.steps) {
    try {
      const qsim::StepAxis axis = qsim::parseStep(line, expressions);
      check(!axis.values.empty() && axis.values.size() <= kMaxValues);
      for (const double value : axis.values) check(std::isfinite(value));
    } catch (const qsim::NetlistError&) {
    }
  }
  for (const auto& line : study.measures) {
    try {
      qsim::parseMeasurementLine(line, expressions, [](const qsim::Token&) { return 0; });
    } catch (const qsim::NetlistError&) {
    }
  }
  return 0;
}
