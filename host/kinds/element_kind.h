#pragma once
// The kinds of netlist elements, told apart by the first letter of their
// local name. A kind is one entry of the table in element_kinds.cpp and one
// device file: the entry says how the element's line reads, which nodes it
// has, what it does to the circuit's graph, how it becomes a device and
// what its current is in terms of the unknowns. The reader, the checks, the
// builder and I(name) ask the kind; no other file knows the letters.
#include <memory>
#include <optional>
#include <string>

#include "devices/devices.h"
#include "netlist/netlist.h"

namespace qsim {

// What stands on the element's line after its two nodes.
enum class Syntax {
  Value,       // a positive number, [IC=value] where the kind takes one
  Waveform,    // DC value, SIN, PULSE, PWL or an expression
  Expression,  // V={expression} or I={expression}
  Gain,        // the controls, then a number
  Model,       // the controls, then a .model name and, for a switch, ON or OFF
  Instance,    // nodes, then a plug-in model or a subcircuit, then parameters
  Clocked,     // output nodes, then a CLOCK or PWM model, then NAME=value in order
};

struct ElementKind {
  char letter = 0;
  Syntax syntax = Syntax::Value;
  const char* quantity = "";       // the number after the controls, as a message names it
  int controlNodes = 0;            // nodes after the two terminals that the element reads (E, G, S: 2)
  bool controlDevice = false;      // the element reads the current of a device it names (F, H)
  bool initialCondition = false;   // takes IC=
  const char* modelType = nullptr; // the .model type it names; null: none
  bool initialState = false;       // takes ON or OFF after its model
  Role role = Role::Joins;         // B decides by its V= or I=
  bool holdsCurrent = false;       // its current is a state, IC= at time 0 (an inductor, a spring)
  bool savedByDefault = false;     // its branch current is saved when the netlist has no .save
  std::unique_ptr<Device> (*make)(const Element&, const BuildContext&) = nullptr;
  // Its current from n+ through it to n- as a combination of unknowns, for
  // a kind without a branch unknown; null: it has no such current.
  std::optional<CircuitInput> (*current)(const Element&, Structure&) = nullptr;
};

// The kind whose letter begins `name` (either case); null: none.
const ElementKind* elementKind(const std::string& name);
// True for a name that begins like an instance of a plug-in model or of a
// subcircuit.
bool namesInstance(const std::string& name);
// The letters of all kinds for a message: "R, L, ... or X".
std::string elementLetters();

}  // namespace qsim
