/*
 * Holds the fixed table of element kinds, one entry per leading letter, and looks kinds up by the
 * first character of a name. Entries use designated initializers, so an omitted field keeps its
 * ElementKind default, such as Role::Joins, no model type and a null current.
 */
#include "kinds/element_kind.h"

#include <cctype>

namespace qsim {

namespace {

using S = Syntax;

// Lookup returns the first entry with a matching letter, and elementLetters lists the letters in
// this order. Only R, F and G have a current, and X has neither make nor current.
constexpr ElementKind kKinds[] = {
    {.letter = 'R', .syntax = S::Value, .quantity = "resistance", .make = makeResistor, .current = resistorCurrent},
    {.letter = 'L', .syntax = S::Value, .quantity = "inductance", .initialCondition = true, .holdsCurrent = true,
     .make = makeInductor},
    {.letter = 'C', .syntax = S::Value, .quantity = "capacitance", .initialCondition = true, .make = makeCapacitor},
    {.letter = 'V', .syntax = S::Waveform, .quantity = "source value", .role = Role::SetsVoltage,
     .savedByDefault = true, .make = makeVoltageSource},
    {.letter = 'I', .syntax = S::Waveform, .quantity = "source value", .role = Role::SetsCurrent,
     .make = makeCurrentSource},
    {.letter = 'B', .syntax = S::Expression, .quantity = "expression", .role = Role::SetsVoltage,
     .make = makeBehavioralSource},
    {.letter = 'E', .syntax = S::Gain, .quantity = "gain", .controlNodes = 2, .role = Role::SetsVoltage,
     .make = makeVcvs},
    {.letter = 'F', .syntax = S::Gain, .quantity = "gain", .controlDevice = true, .role = Role::SetsCurrent,
     .make = makeCccs, .current = cccsCurrent},
    {.letter = 'G', .syntax = S::Gain, .quantity = "transconductance", .controlNodes = 2, .role = Role::SetsCurrent,
     .make = makeVccs, .current = vccsCurrent},
    {.letter = 'H', .syntax = S::Gain, .quantity = "transresistance", .controlDevice = true,
     .role = Role::SetsVoltage, .make = makeCcvs},
    {.letter = 'S', .syntax = S::Model, .quantity = "model name", .controlNodes = 2, .modelType = "SW",
     .initialState = true, .make = makeVoltageSwitch},
    {.letter = 'D', .syntax = S::Model, .quantity = "model name", .modelType = "D", .make = makeDiode},
    {.letter = 'A', .syntax = S::Clocked, .quantity = "model name", .modelType = "CLOCK or PWM",
     .role = Role::SetsVoltage, .make = makeClocked},
    {.letter = 'X', .syntax = S::Instance, .quantity = "model"},
};

}  // namespace

const ElementKind* elementKind(const std::string& name) {
  if (name.empty()) return nullptr;
  // Only the first character is compared, upper-cased, so r1 and R1 give the same kind; a letter
  // not in the table gives null.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name.front())));
  for (const auto& kind : kKinds)
    if (kind.letter == letter) return &kind;
  return nullptr;
}

bool namesInstance(const std::string& name) {
  const ElementKind* kind = elementKind(name);
  // Only the X entry has Syntax::Instance.
  return kind != nullptr && kind->syntax == Syntax::Instance;
}

std::string elementLetters() {
  std::vector<std::string> letters;
  // Each letter becomes a one-character string for alternatives, in table order.
  for (const auto& kind : kKinds) letters.emplace_back(1, kind.letter);
  return alternatives(letters);
}

}  // namespace qsim
