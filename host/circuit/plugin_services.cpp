/*
 * Answers a plug-in's requests to the host. Quantities are registered under the text the plug-in
 * will look up, and lookup hands back a two-number reference: 1.0 and the quantity's index. value
 * and characteristic turn that reference back into the quantity and evaluate it at the solver's
 * current time and iterate. Reports are stored with their time and echoed to stderr, up to a
 * limit. Quiet serves throwaway instances from the same quantities without reporting, counting or
 * watching.
 */
#include "circuit/plugin_services.h"

#include <cstdio>

namespace qsim {

void PluginServices::addQuantity(const std::string& text, HostQuantity quantity) {
  quantities_.push_back(std::move(quantity));
  // The index is the quantity's position in quantities_. A repeated text overwrites the map entry,
  // so the earlier quantity stays stored but can no longer be looked up.
  quantityByText_[text] = static_cast<int>(quantities_.size() - 1);
}

void PluginServices::compileCircuitQuantities(CircuitResolver& resolver, std::vector<NetlistError>& errors) {
  for (auto& quantity : quantities_) {
    // Failures are collected rather than thrown, so every bad expression is reported in one pass;
    // a failed one keeps a null circuit, which answer turns into 0.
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
  // The count includes the message just stored: the 20th is echoed, the 21st prints the single
  // overflow note, and later ones are only stored.
  if (messages.size() <= kEchoLimit) {
    // Any level other than notice or warning is printed as "error".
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
  // A resolved name yields {1.0, index}; the third registered quantity gives {1.0, 2.0}. A failed
  // one yields {0, 0}, which quantity() rejects.
  refs[0] = 1.0;
  refs[1] = static_cast<double>(found->second);
  return true;
}

const HostQuantity* PluginServices::quantity(double ref1, double ref2) {
  const auto index = static_cast<std::size_t>(ref2);
  // Only references shaped like lookup's are accepted; a fractional ref2 truncates, so 2.7 selects
  // index 2.
  if (ref1 != 1.0 || ref2 < 0.0 || index >= quantities_.size()) return nullptr;
  return &quantities_[index];
}

double PluginServices::answer(const HostQuantity& q, bool characteristic, double argument) const {
  const double time = position_.time;
  // A circuit expression is compiled before any instance is initialised;
  // only a throwaway instance measured while one is compiled asks earlier.
  if (!q.circuitText.text.empty()) return q.circuit ? q.circuit->value(time, position_.iterate) : 0.0;
  // A table is read at the argument for a characteristic and at the current time otherwise; an
  // expression gets the argument, or 0, as its second input.
  if (q.table != nullptr) return q.table->at(characteristic ? argument : time);
  return expressions_.evaluate(q.expression, time, characteristic ? argument : 0.0);
}

double PluginServices::value(double ref1, double ref2) {
  const HostQuantity* q = quantity(ref1, ref2);
  // The result passes through nonFinite with the time and the quantity's label, so the first
  // non-finite answer is recorded.
  return q == nullptr ? 0.0 : nonFinite(answer(*q, false, 0.0), position_.time, "", q->label);
}

double PluginServices::characteristic(double ref1, double ref2, double argument) {
  const HostQuantity* q = quantity(ref1, ref2);
  return q == nullptr ? 0.0 : nonFinite(answer(*q, true, argument), position_.time, "", q->label);
}

// Shares the parent's quantities, expressions and solver position, so its answers match the real
// instance's, but it reports nothing, never raises unresolved_ and bypasses nonFinite.
class PluginServices::Quiet final : public HostServices {
 public:
  Quiet(PluginServices& services, std::string instance) : services_(services), instance_(std::move(instance)) {}
  void report(int, const char*) override {}
  bool lookup(const char* text, double refs[2]) override {
    const auto found = services_.quantityByText_.find(text);
    const bool known = found != services_.quantityByText_.end();
    refs[0] = known ? 1.0 : 0.0;
    refs[1] = known ? static_cast<double>(found->second) : 0.0;
    return known;
  }
  double value(double ref1, double ref2) override {
    const HostQuantity* q = services_.quantity(ref1, ref2);
    return q == nullptr ? 0.0 : services_.answer(*q, false, 0.0);
  }
  double characteristic(double ref1, double ref2, double argument) override {
    const HostQuantity* q = services_.quantity(ref1, ref2);
    return q == nullptr ? 0.0 : services_.answer(*q, true, argument);
  }
  const char* instanceName(quorvel::GlobalHandle) override { return instance_.c_str(); }

 private:
  PluginServices& services_;
  std::string instance_;
};

std::unique_ptr<HostServices> PluginServices::quiet(const std::string& instance) {
  return std::make_unique<Quiet>(*this, instance);
}

const char* PluginServices::instanceName(quorvel::GlobalHandle instance) {
  auto found = instanceNames_.find(instance);
  // A handle never named gets an empty string.
  return found != instanceNames_.end() ? found->second.c_str() : "";
}

}  // namespace qsim
