#pragma once
// The value of an independent source's waveform, computed once per time
// point however many iterations ask for it.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

#include "expressions/expressions.h"
#include "netlist/netlist.h"

namespace qsim {

// The first source value or host-evaluated parameter that was not a
// finite number, with its time: the likely cause of a failed run.
class NonFiniteWatch {
 public:
  double operator()(double value, double time, const char* what, const std::string& name) {
    if (!std::isfinite(value) && first_.empty()) note(value, time, what + shown(name));
    return value;
  }
  // A name put together from parts (a block and its statement) is made only
  // for a value that is not finite: clocked devices ask at every tick.
  template <class MakeName>
    requires std::is_invocable_r_v<std::string, const MakeName&>
  double operator()(double value, double time, const char* what, const MakeName& name) {
    if (!std::isfinite(value) && first_.empty()) note(value, time, what + shown(name()));
    return value;
  }
  // `subject` as the message shows it, cut already where it quotes a text.
  void note(double value, double time, const std::string& subject) {
    if (!first_.empty()) return;
    char text[80];
    std::snprintf(text, sizeof text, " is %s at t = %.9g s", std::isnan(value) ? "NaN" : value > 0 ? "+inf" : "-inf",
                  time);
    first_ = subject + text;
  }
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

class SourceValue {
 public:
  SourceValue(const Element& source, Expressions& expressions, NonFiniteWatch* watch)
      : source_(source), expressions_(expressions), watch_(watch) {}

  double at(double time) {
    if (time != time_) {
      value_ = source_.waveform.at(time, expressions_);
      if (watch_ != nullptr) (*watch_)(value_, time, "the value of source ", source_.name);
      time_ = time;
    }
    return value_;
  }
  double nextBreakpoint(double after) const { return source_.waveform.nextBreakpoint(after); }

 private:
  const Element& source_;
  Expressions& expressions_;
  NonFiniteWatch* watch_;
  double time_ = std::numeric_limits<double>::quiet_NaN();
  double value_ = 0.0;
};

}  // namespace qsim
