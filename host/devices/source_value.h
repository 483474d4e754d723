#pragma once
// The value of an independent source's waveform, computed once per time
// point however many iterations ask for it.
#include <limits>

#include "expressions.h"
#include "netlist.h"

namespace qsim {

class SourceValue {
 public:
  SourceValue(const Waveform& waveform, Expressions& expressions) : waveform_(waveform), expressions_(expressions) {}

  double at(double time) {
    if (time != time_) {
      value_ = waveform_.at(time, expressions_);
      time_ = time;
    }
    return value_;
  }
  double nextBreakpoint(double after) const { return waveform_.nextBreakpoint(after); }

 private:
  const Waveform& waveform_;
  Expressions& expressions_;
  double time_ = std::numeric_limits<double>::quiet_NaN();
  double value_ = 0.0;
};

}  // namespace qsim
