#pragma once
// Lean output: the rows the CSV receives, chosen from the solver's accepted
// points without changing them. Either every N-th point, or values
// interpolated on a uniform grid of spacing `saveStep` from the first point
// on. The first and the last point are always written, unless a stop
// signal cut the grid short: the rows then end at the last one written.
#include <functional>
#include <vector>

namespace qsim {

class OutputThinning {
 public:
  using Sink = std::function<void(double time, const std::vector<double>& values)>;
  OutputThinning(Sink next, long every, double saveStep) : next_(std::move(next)), every_(every), step_(saveStep) {}

  void operator()(double time, const std::vector<double>& values);
  // Writes the last point if it was not written.
  void finish();

 private:
  Sink next_;
  long every_ = 1;
  double step_ = 0.0;
  long seen_ = 0;
  long nextGridIndex_ = 0;
  double gridStart_ = 0.0;
  bool lastWritten_ = false;
  bool stopped_ = false;
  double lastTime_ = 0.0;
  std::vector<double> last_, interpolated_;
};

}  // namespace qsim
