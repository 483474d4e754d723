#pragma once
// The devices of the netlist's elements, made from their parsed lines.
// Each lives in its own source file; all are made the same way.
#include <memory>
#include <optional>

#include "devices/device.h"
#include "expressions/circuit_expression.h"
#include "expressions/expressions.h"
#include "netlist/netlist.h"

namespace qsim {

class NonFiniteWatch;

// What a device may need beyond its line when it is made.
struct BuildContext {
  const Model* model;  // the .model the line names; null for kinds that name none
  Expressions& expressions;
  CircuitResolver& resolver;
  NonFiniteWatch* watch;  // notes a value that is not a finite number; may be null
};

std::unique_ptr<Device> makeResistor(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeCapacitor(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeInductor(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeVoltageSource(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeCurrentSource(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeVcvs(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeVccs(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeCccs(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeCcvs(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeVoltageSwitch(const Element& element, const BuildContext& context);
// The piecewise-linear diode when its model gives RON, ROFF or VFWD, else
// the junction diode.
std::unique_ptr<Device> makeDiode(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeIdealDiode(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeJunctionDiode(const Element& element, const BuildContext& context);
// A voltage or current given by an expression that reads the circuit: a B
// line, or a V or I line whose value reads the circuit.
std::unique_ptr<Device> makeBehavioralSource(const Element& element, const BuildContext& context);

// An A line: a clocked block or a controller library with a CLOCK model,
// a modulator with a PWM model.
std::unique_ptr<Device> makeClocked(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeClockedBlock(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeController(const Element& element, const BuildContext& context);
std::unique_ptr<Device> makeModulator(const Element& element, const BuildContext& context);
// The expression of an A line's argument NAME={expr}, compiled against the
// circuit; throws argumentError's NetlistError if it does not compile.
std::unique_ptr<CircuitExpression> compileArgument(const Element& element, const Argument& argument,
                                                   const Expressions& expressions, CircuitResolver& resolver);
// An error met in the argument's expression, at its place in the line.
NetlistError argumentError(const Element& element, const Argument& argument, const ExpressionError& error);
// The file a controller's LIBRARY= names: a relative path is taken from the
// folder of the file the line stands in.
std::string controllerLibraryPath(const Element& element, const Argument& library);

// Currents from n+ through the element to n- in terms of the unknowns, for
// elements without a branch unknown; empty where there is none.
std::optional<CircuitInput> resistorCurrent(const Element& element, Structure& structure);
std::optional<CircuitInput> vccsCurrent(const Element& element, Structure& structure);
std::optional<CircuitInput> cccsCurrent(const Element& element, Structure& structure);

}  // namespace qsim
