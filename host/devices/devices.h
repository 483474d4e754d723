#pragma once
// The devices of the netlist's elements, made from their parsed lines.
// Each lives in its own source file.
#include <memory>

#include "expressions/circuit_expression.h"
#include "devices/device.h"
#include "expressions/expressions.h"
#include "netlist/netlist.h"

namespace qsim {

class NonFiniteWatch;

std::unique_ptr<Device> makeResistor(const Element& element);
std::unique_ptr<Device> makeCapacitor(const Element& element);
std::unique_ptr<Device> makeInductor(const Element& element);
// `watch` notes a value that is not a finite number; may be null.
std::unique_ptr<Device> makeVoltageSource(const Element& element, Expressions& expressions, NonFiniteWatch* watch);
std::unique_ptr<Device> makeCurrentSource(const Element& element, Expressions& expressions, NonFiniteWatch* watch);
std::unique_ptr<Device> makeVcvs(const Element& element);
std::unique_ptr<Device> makeVccs(const Element& element);
std::unique_ptr<Device> makeCccs(const Element& element);
std::unique_ptr<Device> makeCcvs(const Element& element);
std::unique_ptr<Device> makeVoltageSwitch(const Element& element, const Model& model);
std::unique_ptr<Device> makeIdealDiode(const Element& element, const Model& model);
std::unique_ptr<Device> makeJunctionDiode(const Element& element, const Model& model);
std::unique_ptr<Device> makeBehavioralSource(const Element& element, bool givesCurrent, const Expressions& expressions,
                                             CircuitResolver& resolver);

}  // namespace qsim
