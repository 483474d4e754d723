// B (and a V or I whose expression reads the circuit): a source whose value
// is an expression of circuit quantities. V-type: branch equation
// x_a - x_b - f(x, t) = 0 with the current I(name) into n+ as for V;
// I-type: f(x, t) flows from n+ through the source to n-. The Jacobian
// entries are the exact derivatives of f with respect to every unknown it
// reads, declared once when the expression is compiled.
#include "expressions/circuit_expression.h"
#include "devices/devices.h"

namespace qsim {

namespace {

class BehavioralSource final : public Device {
 public:
  BehavioralSource(const Element& element, bool givesCurrent, const Expressions& expressions, CircuitResolver& resolver)
      : Device(element.name), element_(element), givesCurrent_(givesCurrent), expressions_(expressions), resolver_(resolver) {}

  void declare(Structure& s) override {
    a_ = s.node(element_.node1);
    b_ = s.node(element_.node2);
    if (givesCurrent_) return;
    branch_ = s.addBranch(element_.name, s.branchNature(a_, b_));
    s.incidence(a_, b_, branch_);
  }
  // Compiled once every unknown it may read exists; throws NetlistError.
  void initialize(Structure& s) override {
    const Token& text = element_.waveform.circuitExpression;
    try {
      expression_ = std::make_unique<CircuitExpression>(text.text, expressions_, resolver_);
    } catch (const ExpressionError& error) {
      Location where = text.where;
      if (error.position >= 0) where.column += error.position;
      throw NetlistError(where, "in the expression of " + element_.name + ": " + error.what());
    }
    for (int unknown : expression_->unknowns()) {
      if (givesCurrent_) {
        entries_.push_back(s.entry(a_, unknown));
        entries_.push_back(s.entry(b_, unknown));
      } else {
        entries_.push_back(s.entry(branch_, unknown));
      }
    }
  }
  void load(Load& load) override {
    const double f = expression_->differentiate(load.time, load.x);
    const auto& derivatives = expression_->derivatives();
    if (givesCurrent_) {
      load.add(a_, f);
      load.add(b_, -f);
      for (std::size_t k = 0; k < derivatives.size(); ++k) {
        load.jacobian(entries_[2 * k], derivatives[k]);
        load.jacobian(entries_[2 * k + 1], -derivatives[k]);
      }
    } else {
      load.add(branch_, -f);
      for (std::size_t k = 0; k < derivatives.size(); ++k) load.jacobian(entries_[k], -derivatives[k]);
    }
  }

 private:
  const Element& element_;
  bool givesCurrent_;
  const Expressions& expressions_;
  CircuitResolver& resolver_;
  std::unique_ptr<CircuitExpression> expression_;
  int a_ = -1, b_ = -1, branch_ = -1;
  std::vector<int> entries_;
};

}  // namespace

std::unique_ptr<Device> makeBehavioralSource(const Element& element, const BuildContext& context) {
  return std::make_unique<BehavioralSource>(element, element.setsCurrent(), context.expressions, context.resolver);
}

}  // namespace qsim
