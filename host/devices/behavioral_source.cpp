// B (and a V or I whose expression reads the circuit): a source whose value
// is an expression of circuit quantities. V-type: branch equation
// x_a - x_b - f(x, t) = 0 with the current I(name) into n+ as for V;
// I-type: f(x, t) flows from n+ through the source to n-. The Jacobian
// entries are the exact derivatives of f with respect to every unknown it
// reads, declared once when the expression is compiled.
#include "expressions/circuit_expression.h"
#include "devices/devices.h"
#include "devices/source_value.h"

namespace qsim {

namespace {

class BehavioralSource final : public Device {
 public:
  BehavioralSource(const Element& element, bool givesCurrent, const Expressions& expressions, CircuitResolver& resolver,
                   NonFiniteWatch* watch)
      : Device(element.name),
        element_(element),
        givesCurrent_(givesCurrent),
        expressions_(expressions),
        resolver_(resolver),
        watch_(watch) {}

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
    if (watch_ != nullptr) watchValue(f, load.time);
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
  // A value that is no number makes the solver fail a row later; the note
  // names the expression, the element and its place. (A derivative that is
  // no number at some iterate, sqrt at 0, may leave the run unharmed.)
  void watchValue(double f, double time) {
    if (std::isfinite(f)) return;
    const Token& text = element_.waveform.circuitExpression;
    watch_->note(f, time,
                 "the expression {" + shown(text.text) + "} of " + element_.name + " (line " +
                     std::to_string(text.where.line) + " of " + text.where.file + ")");
  }

  const Element& element_;
  bool givesCurrent_;
  const Expressions& expressions_;
  CircuitResolver& resolver_;
  NonFiniteWatch* watch_;
  std::unique_ptr<CircuitExpression> expression_;
  int a_ = -1, b_ = -1, branch_ = -1;
  std::vector<int> entries_;
};

}  // namespace

std::unique_ptr<Device> makeBehavioralSource(const Element& element, const BuildContext& context) {
  return std::make_unique<BehavioralSource>(element, element.setsCurrent(), context.expressions, context.resolver,
                                            context.watch);
}

}  // namespace qsim
