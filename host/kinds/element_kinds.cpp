#include "kinds/element_kind.h"

#include <cctype>

namespace qsim {

namespace {

using S = Syntax;

// letter, syntax, quantity, control nodes, control device, IC=, model type,
// ON/OFF, role, holds current, saved by default, make, current
constexpr ElementKind kKinds[] = {
    {'R', S::Value, "resistance", 0, false, false, nullptr, false, Role::Joins, false, false, makeResistor,
     resistorCurrent},
    {'L', S::Value, "inductance", 0, false, true, nullptr, false, Role::Joins, true, false, makeInductor, nullptr},
    {'C', S::Value, "capacitance", 0, false, true, nullptr, false, Role::Joins, false, false, makeCapacitor, nullptr},
    {'V', S::Waveform, "source value", 0, false, false, nullptr, false, Role::SetsVoltage, false, true,
     makeVoltageSource, nullptr},
    {'I', S::Waveform, "source value", 0, false, false, nullptr, false, Role::SetsCurrent, false, false,
     makeCurrentSource, nullptr},
    {'B', S::Expression, "expression", 0, false, false, nullptr, false, Role::SetsVoltage, false, false,
     makeBehavioralSource, nullptr},
    {'E', S::Gain, "gain", 2, false, false, nullptr, false, Role::SetsVoltage, false, false, makeVcvs, nullptr},
    {'F', S::Gain, "gain", 0, true, false, nullptr, false, Role::SetsCurrent, false, false, makeCccs, cccsCurrent},
    {'G', S::Gain, "transconductance", 2, false, false, nullptr, false, Role::SetsCurrent, false, false, makeVccs,
     vccsCurrent},
    {'H', S::Gain, "transresistance", 0, true, false, nullptr, false, Role::SetsVoltage, false, false, makeCcvs,
     nullptr},
    {'S', S::Model, "model name", 2, false, false, "SW", true, Role::Joins, false, false, makeVoltageSwitch, nullptr},
    {'D', S::Model, "model name", 0, false, false, "D", false, Role::Joins, false, false, makeDiode, nullptr},
    {'X', S::Instance, "model", 0, false, false, nullptr, false, Role::Joins, false, false, nullptr, nullptr},
};

}  // namespace

const ElementKind* elementKind(const std::string& name) {
  if (name.empty()) return nullptr;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name.front())));
  for (const auto& kind : kKinds)
    if (kind.letter == letter) return &kind;
  return nullptr;
}

bool namesInstance(const std::string& name) {
  const ElementKind* kind = elementKind(name);
  return kind != nullptr && kind->syntax == Syntax::Instance;
}

std::string elementLetters() {
  std::string text;
  const std::size_t count = std::size(kKinds);
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) text += k + 1 == count ? " or " : ", ";
    text += kKinds[k].letter;
  }
  return text;
}

}  // namespace qsim
