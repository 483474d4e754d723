#include "circuit/plugin_services.h"

#include <cstdio>

namespace qsim {

void PluginServices::addQuantity(const std::string& text, HostQuantity quantity) {
  quantities_.push_back(std::move(quantity));
  quantityByText_[text] = static_cast<int>(quantities_.size() - 1);
}

void PluginServices::compileCircuitQuantities(CircuitResolver& resolver, std::vector<NetlistError>& errors) {
  for (auto& quantity : quantities_) {
    if (quantity.circuitText.text.empty()) continue;
    try {
      quantity.circuit = std::make_shared<CircuitExpression>(quantity.circuitText.text, expressions_, resolver);
    } catch (const ExpressionError& error) {
      errors.emplace_back(quantity.circuitText.where, std::string("in the expression: ") + error.what());
    }
  }
}

void PluginServices::report(int level, const char* text) {
  messages.push_back({level, text, position_.time});
  if (!echoMessages_) return;
  static constexpr std::size_t kEchoLimit = 20;
  if (messages.size() <= kEchoLimit) {
    const char* severity = level == quorvel::SeverityNotice    ? "notice"
                           : level == quorvel::SeverityWarning ? "warning"
                                                               : "error";
    std::fprintf(stderr, "%s: %s\n", severity, text);
  } else if (messages.size() == kEchoLimit + 1) {
    std::fprintf(stderr, "(further plug-in messages are counted in the summary)\n");
  }
}

bool PluginServices::lookup(const char* text, double refs[2]) {
  auto found = quantityByText_.find(text);
  if (found == quantityByText_.end()) {
    ++unresolved_;
    report(quorvel::SeverityError, (std::string("host: cannot resolve '") + text + "'").c_str());
    refs[0] = refs[1] = 0.0;
    return false;
  }
  refs[0] = 1.0;
  refs[1] = static_cast<double>(found->second);
  return true;
}

const HostQuantity* PluginServices::quantity(double ref1, double ref2) {
  const auto index = static_cast<std::size_t>(ref2);
  if (ref1 != 1.0 || ref2 < 0.0 || index >= quantities_.size()) return nullptr;
  return &quantities_[index];
}

double PluginServices::value(double ref1, double ref2) {
  const HostQuantity* q = quantity(ref1, ref2);
  if (q == nullptr) return 0.0;
  const double time = position_.time;
  if (q->circuit) return nonFinite(q->circuit->value(time, position_.iterate), time, "", q->label);
  return nonFinite(q->table != nullptr ? q->table->at(time) : expressions_.evaluate(q->expression, time), time, "",
                   q->label);
}

double PluginServices::characteristic(double ref1, double ref2, double argument) {
  const HostQuantity* q = quantity(ref1, ref2);
  if (q == nullptr) return 0.0;
  const double time = position_.time;
  if (q->circuit) return nonFinite(q->circuit->value(time, position_.iterate), time, "", q->label);
  return nonFinite(
      q->table != nullptr ? q->table->at(argument) : expressions_.evaluate(q->expression, time, argument), time, "",
      q->label);
}

const char* PluginServices::instanceName(quorvel::GlobalHandle instance) {
  auto found = instanceNames_.find(instance);
  return found != instanceNames_.end() ? found->second.c_str() : "";
}

}  // namespace qsim
