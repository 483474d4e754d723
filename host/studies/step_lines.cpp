// The values of a .step line, each checked before it is counted.
#include <cmath>
#include <cstdio>

#include "studies/measure.h"
#include "studies/sweep.h"

namespace qsim {

namespace {

// A value of a .step line; NaN and infinities are refused here, before
// they reach a count.
double finiteValue(const Token& token, const char* what, Expressions& expressions) {
  // Infinities or NaN produced by an expression are refused here, before they could reach a count
  // or a list.
  const double value = studyNumber(token, expressions);
  if (!std::isfinite(value)) throw NetlistError(token.where, std::string(what) + " of .step is not a finite number");
  return value;
}

NetlistError tooManyValues(const Token& token, double count) {
  return NetlistError(token.where, "the .step line gives " + stepCountText(count) + " values, more than " +
                                       std::to_string(kMaxSweepRuns));
}

}  // namespace

// Below 1e15 the count is printed as a whole number; above it, three significant digits, e.g. 2e20
// gives "2e+20".
std::string stepCountText(double count) {
  char text[40];
  std::snprintf(text, sizeof text, count < 1e15 ? "%.0f" : "%.3g", count);
  return text;
}

StepAxis parseStep(const Line& line, Expressions& expressions) {
  const auto& tokens = line.tokens;
  std::size_t i = 1;
  std::string scale;
  // DEC or OCT, then an optional PARAM keyword, may come before the name.
  if (i < tokens.size() && (tokens[i].name == "DEC" || tokens[i].name == "OCT")) scale = tokens[i++].name;
  if (i < tokens.size() && tokens[i].name == "PARAM") ++i;
  if (i >= tokens.size()) throw NetlistError(tokens[0].where, ".step needs param NAME and its values");
  StepAxis axis;
  axis.name = tokens[i].name;
  const Token& nameToken = tokens[i++];
  if (Expressions::isReserved(axis.name))
    throw NetlistError(nameToken.where, "'" + axis.name + "' is reserved and cannot be stepped");
  if (i < tokens.size() && tokens[i].name == "LIST") {
    if (!scale.empty()) throw NetlistError(tokens[i].where, "a list has no dec or oct");
    for (++i; i < tokens.size(); ++i) {
      if (tokens[i].text == ",") continue;
      // The limit is checked before each value is added, so the first value beyond kMaxSweepRuns
      // is the one reported.
      if (axis.values.size() == kMaxSweepRuns)
        throw NetlistError(tokens[i].where, "a .step list has at most " + std::to_string(kMaxSweepRuns) + " values");
      axis.values.push_back(finiteValue(tokens[i], "a value", expressions));
    }
    if (axis.values.empty()) throw NetlistError(tokens[0].where, ".step ... list needs values");
    return axis;
  }
  if (tokens.size() - i != 3)
    throw NetlistError(tokens[0].where, scale.empty() ? ".step param NAME START STOP STEP"
                                                      : ".step dec|oct param NAME START STOP POINTS");
  const double start = finiteValue(tokens[i], "START", expressions),
               stop = finiteValue(tokens[i + 1], "STOP", expressions),
               increment = finiteValue(tokens[i + 2], scale.empty() ? "STEP" : "POINTS", expressions);
  if (scale.empty()) {
    // A product below zero means the step leads away from STOP. START equal to STOP gives a single
    // value.
    if (increment == 0.0 || (stop - start) * increment < 0.0)
      throw NetlistError(tokens[i + 2].where, "STEP must be non-zero and lead from START to STOP");
    // The 1e-9 absorbs rounding: 0 to 0.3 in steps of 0.1 divides to 2.9999999999999996, which
    // becomes 3, giving four values.
    const double count = std::floor((stop - start) / increment + 1e-9);
    // Written as a negation so that a count that overflowed to infinity is refused too.
    if (!(count + 1 <= kMaxSweepRuns)) throw tooManyValues(tokens[i + 2], count + 1);
    for (long k = 0; k <= static_cast<long>(count); ++k) axis.values.push_back(start + static_cast<double>(k) * increment);
  } else {
    if (!(start > 0.0) || !(stop >= start)) throw NetlistError(tokens[i].where, "dec and oct need 0 < START <= STOP");
    if (!(increment >= 1.0)) throw NetlistError(tokens[i + 2].where, "POINTS per decade or octave is at least 1");
    const double base = scale == "DEC" ? 10.0 : 2.0;
    // e.g. dec from 1 to 1000 with 10 points: count = floor(10*3) = 30, giving 31 values 1,
    // 10^0.1, ..., 1000.
    const double count = std::floor(increment * std::log(stop / start) / std::log(base) + 1e-9);
    if (!(count + 1 <= kMaxSweepRuns)) throw tooManyValues(tokens[i + 2], count + 1);
    for (long k = 0; k <= static_cast<long>(count); ++k)
      axis.values.push_back(start * std::pow(base, static_cast<double>(k) / increment));
  }
  return axis;
}

}  // namespace qsim
