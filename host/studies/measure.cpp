/*
 * Parses .meas tran lines into Measurement values and evaluates them on a Trace of accepted time
 * points. The parsing helpers share one token index that each advances past what it reads, and
 * parseMeasurementLine refuses any token left over. Evaluation goes in order: each result is
 * defined as a parameter in Expressions, NaN when it failed, so a later PARAM can use it, and a
 * PARAM that names a failed measurement fails too. Values between points, and the times of
 * crossings, come from linear interpolation.
 */
#include "studies/measure.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qsim {

// Needs a non-empty, ascending time axis; times outside it are clamped to the first or last value.
// upper_bound finds the first point after t, so t lies in [time[k-1], time[k]); e.g. time {0,1,2},
// values {0,10,30}, t=1.5 gives k=2 and 10+20*0.5=20.
double Trace::at(std::size_t signal, double t) const {
  const auto& v = values[signal];
  if (t <= time.front()) return v.front();
  if (t >= time.back()) return v.back();
  const std::size_t k = static_cast<std::size_t>(std::upper_bound(time.begin(), time.end(), t) - time.begin());
  const double t0 = time[k - 1], t1 = time[k];
  if (t1 == t0) return v[k];
  return v[k - 1] + (v[k] - v[k - 1]) * (t - t0) / (t1 - t0);
}

// A plain SPICE number is taken first; only then is the token evaluated as a braced expression or
// a bare .param name.
double studyNumber(const Token& token, Expressions& expressions) {
  if (auto number = parseSpiceNumber(token.text)) return *number;
  const bool braced = token.text.size() >= 2 && token.text.front() == '{';
  if (!braced && !Expressions::isValidName(token.text))
    throw NetlistError(token.where, "'" + token.text + "' is not a number");
  Expressions::Probe probe{};
  try {
    // For a bare name, any expression error is reported as "not a number", since the name was not
    // meant as an expression; a braced token gets the expression's own message.
    probe = expressions.probe(braced ? token.text.substr(1, token.text.size() - 2) : token.text);
  } catch (const ExpressionError& error) {
    if (!braced) throw NetlistError(token.where, "'" + token.text + "' is not a number");
    throw NetlistError(token.where, "in expression: " + std::string(error.what()));
  }
  // A value that depends on time has no single number to give here.
  if (probe.dynamic) throw NetlistError(token.where, "a constant is needed here, not a function of time");
  return probe.value;
}

Token readSignalName(const std::vector<Token>& tokens, std::size_t& i) {
  // Past the last token the error points just after it, at its column plus its length; this needs
  // at least one token on the line.
  if (i >= tokens.size()) {
    Location where = tokens.back().where;
    where.column += static_cast<int>(tokens.back().text.size());
    throw NetlistError(where, "missing signal: write V(node), I(source) or XNAME.OUTPUT");
  }
  const std::string& upper = tokens[i].name;
  // An expression in braces, read as a B source reads the circuit.
  if (upper.size() >= 2 && upper.front() == '{') return tokens[i++];
  if ((upper == "V" || upper == "I") && i + 3 < tokens.size() && tokens[i + 1].text == "(" &&
      tokens[i + 3].text == ")") {
    Token name{upper + "(" + tokens[i + 2].name + ")", tokens[i].where};
    i += 4;
    return name;
  }
  // A dotted token is taken whole as XNAME.OUTPUT.
  if (upper.find('.') != std::string::npos) return tokens[i++];
  throw NetlistError(tokens[i].where,
                     "'" + tokens[i].text + "' is not a signal: write V(node), I(source) or XNAME.OUTPUT");
}

namespace {

using Kind = Measurement::Kind;

// NAME=VALUE pairs after the signal: FROM TO AT TD VAL RISE FALL CROSS.
struct Qualifiers {
  std::optional<double> from, to, at, val, td;
  std::optional<Crossing::Direction> direction;
  // 1 is the first crossing; 0 stands for LAST, as in Crossing::count.
  int count = 1;
};

Qualifiers qualifiers(const std::vector<Token>& tokens, std::size_t& i, Expressions& expressions,
                      const std::vector<std::string>& allowed) {
  Qualifiers q;
  // A qualifier takes three tokens: key, "=", value. The loop stops at the first key not in
  // `allowed`, leaving i on it, so the caller reports it as unexpected. A repeated key overwrites
  // the earlier one, and the last of RISE, FALL and CROSS sets both direction and count.
  while (i + 2 < tokens.size()) {
    const std::string& key = tokens[i].name;
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end() || tokens[i + 1].text != "=") break;
    const Token& value = tokens[i + 2];
    if (key == "RISE" || key == "FALL" || key == "CROSS") {
      q.direction = key == "RISE" ? Crossing::Direction::Rise
                    : key == "FALL" ? Crossing::Direction::Fall
                                    : Crossing::Direction::Cross;
      if (value.name == "LAST") {
        q.count = 0;
      } else {
        const double n = studyNumber(value, expressions);
        // e.g. RISE=0 or RISE=2.5 is refused.
        if (n < 1 || n != std::floor(n)) throw NetlistError(value.where, toLower(key) + " counts from 1 (or is LAST)");
        q.count = static_cast<int>(n);
      }
    } else {
      const double number = studyNumber(value, expressions);
      if (key == "FROM") q.from = number;
      if (key == "TO") q.to = number;
      if (key == "AT") q.at = number;
      if (key == "VAL") q.val = number;
      if (key == "TD") q.td = number;
    }
    i += 3;
  }
  return q;
}

Crossing crossing(const Qualifiers& q) {
  // The signal stays -1 and the level 0 unless VAL= was given; callers set the signal themselves.
  Crossing c;
  c.at = q.at;
  if (q.val) c.level = *q.val;
  if (q.direction) c.direction = *q.direction;
  c.count = q.count;
  if (q.td) c.delay = *q.td;
  return c;
}

// signal=level (WHEN): reads the signal and the level.
Crossing condition(const std::vector<Token>& tokens, std::size_t& i, Expressions& expressions,
                   const std::function<int(const Token&)>& signalIndex) {
  Crossing c;
  c.signal = signalIndex(readSignalName(tokens, i));
  // Checking i+1 ensures the level token exists after the "=".
  if (i + 1 >= tokens.size() || tokens[i].text != "=")
    throw NetlistError(i < tokens.size() ? tokens[i].where : tokens.back().where, "WHEN needs signal=value");
  c.level = studyNumber(tokens[i + 1], expressions);
  i += 2;
  return c;
}

}  // namespace

Measurement parseMeasurementLine(const Line& line, Expressions& expressions,
                                 const std::function<int(const Token& name)>& signalIndex) {
  const auto& tokens = line.tokens;
  Measurement m;
  m.where = tokens[0].where;
  // tokens[0] is the .meas keyword; [1] TRAN, [2] the name, [3] the kind.
  if (tokens.size() < 4) throw NetlistError(tokens[0].where, ".meas needs tran NAME and what to measure");
  if (tokens[1].name != "TRAN")
    throw NetlistError(tokens[1].where, "only transient measurements exist here: .meas tran NAME ...");
  // Measurement names are shown in lower case, as ngspice shows them.
  m.name = toLower(tokens[2].text);
  const std::string& what = tokens[3].name;
  std::size_t i = 4;
  const std::vector<std::string> window = {"FROM", "TO"};
  const std::vector<std::string> crossingKeys = {"VAL", "TD", "RISE", "FALL", "CROSS", "AT"};
  // WHEN signal=level [TD= RISE=|FALL=|CROSS= FROM= TO=]
  auto when = [&] {
    // WHEN does not allow VAL=, so the qualifiers give only direction, count and delay; the signal
    // and level stay as condition() read them.
    m.when = condition(tokens, i, expressions, signalIndex);
    const Qualifiers q = qualifiers(tokens, i, expressions, {"TD", "RISE", "FALL", "CROSS", "FROM", "TO"});
    const Crossing c = crossing(q);
    m.when.direction = c.direction;
    m.when.count = c.count;
    m.when.delay = c.delay;
    m.from = q.from;
    m.to = q.to;
  };
  // INTEG and INTEGRAL both map to Kind::Integ.
  if (what == "AVG" || what == "RMS" || what == "MIN" || what == "MAX" || what == "PP" || what == "INTEG" ||
      what == "INTEGRAL") {
    m.kind = what == "AVG"   ? Kind::Avg
             : what == "RMS" ? Kind::Rms
             : what == "MIN" ? Kind::Min
             : what == "MAX" ? Kind::Max
             : what == "PP"  ? Kind::Pp
                             : Kind::Integ;
    m.signal = signalIndex(readSignalName(tokens, i));
    const Qualifiers q = qualifiers(tokens, i, expressions, window);
    m.from = q.from;
    m.to = q.to;
  } else if (what == "FIND") {
    m.signal = signalIndex(readSignalName(tokens, i));
    if (i + 2 < tokens.size() && tokens[i].name == "AT" && tokens[i + 1].text == "=") {
      m.kind = Kind::FindAt;
      m.at = studyNumber(tokens[i + 2], expressions);
      i += 3;
    } else if (i < tokens.size() && tokens[i].name == "WHEN") {
      m.kind = Kind::FindWhen;
      ++i;
      when();
    } else {
      throw NetlistError(i < tokens.size() ? tokens[i].where : tokens.back().where, "FIND needs AT=time or WHEN");
    }
  } else if (what == "WHEN") {
    m.kind = Kind::When;
    when();
  } else if (what == "TRIG") {
    m.kind = Kind::TrigTarg;
    auto end = [&](Crossing& c, const char* label) {
      // AT=time on its own sets only c.at, and crossingTime then returns it without reading a
      // signal.
      if (i + 2 < tokens.size() && tokens[i].name == "AT" && tokens[i + 1].text == "=") {
        c.at = studyNumber(tokens[i + 2], expressions);
        i += 3;
        return;
      }
      const int signal = signalIndex(readSignalName(tokens, i));
      const Qualifiers q = qualifiers(tokens, i, expressions, crossingKeys);
      // AT= among the qualifiers is also accepted in place of VAL=.
      if (!q.val && !q.at) throw NetlistError(tokens[0].where, std::string(label) + " needs VAL=level or AT=time");
      c = crossing(q);
      c.signal = signal;
    };
    end(m.trig, "TRIG");
    if (i >= tokens.size() || tokens[i].name != "TARG")
      throw NetlistError(i < tokens.size() ? tokens[i].where : tokens.back().where, "TRIG ... needs TARG ...");
    ++i;
    end(m.targ, "TARG");
  } else if (what == "PARAM") {
    // PARAM='expr', PARAM={expr} or PARAM="expr"; the tokens after '=' are
    // joined, so the quotes may hold separators.
    if (i >= tokens.size() || tokens[i].text != "=") throw NetlistError(tokens[3].where, "PARAM needs ='expression'");
    // Token texts are joined without separators.
    for (++i; i < tokens.size(); ++i) m.expression += tokens[i].text;
    // One pair of single quotes or braces around the whole expression is removed.
    if (m.expression.size() >= 2 && ((m.expression.front() == '\'' && m.expression.back() == '\'') ||
                                     (m.expression.front() == '{' && m.expression.back() == '}')))
      m.expression = m.expression.substr(1, m.expression.size() - 2);
    if (m.expression.empty()) throw NetlistError(tokens[3].where, "PARAM needs ='expression'");
    m.kind = Kind::Param;
  } else {
    throw NetlistError(tokens[3].where, "unknown measurement '" + tokens[3].text +
                                            "' (AVG RMS MIN MAX PP INTEG FIND WHEN TRIG PARAM)");
  }
  // Tokens left over, such as a qualifier the kind does not allow, are refused.
  if (i < tokens.size()) throw NetlistError(tokens[i].where, "unexpected '" + tokens[i].text + "'");
  return m;
}

namespace {

// The time of the crossing `c` within [from, to], or a reason.
std::optional<double> crossingTime(const Crossing& c, const Trace& trace, double from, double to) {
  // A fixed time is returned as given, whether or not the trace reaches it.
  if (c.at) return *c.at;
  const auto& t = trace.time;
  const auto& v = trace.values[static_cast<std::size_t>(c.signal)];
  // TD= and FROM both move the start; the later of the two applies.
  const double start = std::max(from, c.delay);
  int seen = 0;
  std::optional<double> found;
  for (std::size_t k = 1; k < t.size(); ++k) {
    if (t[k] < start || t[k - 1] > to) continue;
    const double d0 = v[k - 1] - c.level, d1 = v[k] - c.level;
    // A rise goes from below the level to at or above it, so a point exactly on the level ends one
    // crossing and the next segment, starting on it, does not count it again.
    const bool rise = d0 < 0.0 && d1 >= 0.0;
    const bool fall = d0 > 0.0 && d1 <= 0.0;
    if (!(c.direction == Crossing::Direction::Rise   ? rise
          : c.direction == Crossing::Direction::Fall ? fall
                                                     : rise || fall))
      continue;
    // The zero of the linear interpolation; for level 0.5 with v going 0 to 1 over t 0 to 1,
    // d0=-0.5, d1=0.5 and time=0.5. Here d1-d0 is never zero, because d0 and d1 lie on opposite
    // sides of the level.
    const double time = t[k - 1] + (t[k] - t[k - 1]) * (-d0) / (d1 - d0);
    if (time < start || time > to) continue;
    ++seen;
    found = time;
    // Count n returns the n-th crossing at once; with count 0 (LAST) the loop keeps overwriting
    // `found` to the end.
    if (c.count > 0 && seen == c.count) return found;
  }
  if (c.count == 0) return found;
  return std::nullopt;
}

// AVG RMS MIN MAX PP INTEG over [from, to]: the trapezoidal rule over the
// points, with the values at the window's ends interpolated (as ngspice).
double windowed(Kind kind, const Trace& trace, std::size_t signal, double from, double to) {
  // The window's ends are interpolated, and only the points strictly inside are added between
  // them. With from == to the two ends coincide, the span is zero, and AVG and RMS fall back to
  // the single value.
  std::vector<std::pair<double, double>> points{{from, trace.at(signal, from)}};
  for (std::size_t k = 0; k < trace.time.size(); ++k)
    if (trace.time[k] > from && trace.time[k] < to) points.emplace_back(trace.time[k], trace.values[signal][k]);
  points.emplace_back(to, trace.at(signal, to));
  double low = std::numeric_limits<double>::infinity(), high = -low, integral = 0.0, squares = 0.0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    low = std::min(low, points[k].second);
    high = std::max(high, points[k].second);
    if (k == 0) continue;
    const double h = points[k].first - points[k - 1].first;
    integral += 0.5 * h * (points[k].second + points[k - 1].second);
    // The trapezoidal rule applied to v squared, so RMS is the square root of its mean over the
    // span.
    squares += 0.5 * h * (points[k].second * points[k].second + points[k - 1].second * points[k - 1].second);
  }
  const double span = to - from;
  switch (kind) {
    case Kind::Avg:
      return span > 0.0 ? integral / span : points.front().second;
    case Kind::Rms:
      return span > 0.0 ? std::sqrt(squares / span) : std::abs(points.front().second);
    case Kind::Min:
      return low;
    case Kind::Max:
      return high;
    case Kind::Pp:
      return high - low;
    default:
      return integral;
  }
}

}  // namespace

std::vector<MeasurementResult> evaluateMeasurements(const std::vector<Measurement>& measurements, const Trace& trace,
                                                    Expressions& expressions) {
  std::vector<MeasurementResult> results;
  std::vector<std::string> failed;  // lower case, as namesIn gives them
  const bool empty = trace.time.empty();
  for (const auto& m : measurements) {
    MeasurementResult r{m.name, std::nullopt, ""};
    // FROM and TO are clipped to the run; a FROM beyond the end or after TO leaves from > to,
    // which fails below.
    const double first = empty ? 0.0 : trace.time.front(), last = empty ? 0.0 : trace.time.back();
    const double from = std::max(first, m.from.value_or(first));
    const double to = std::min(last, m.to.value_or(last));
    // A PARAM is evaluated even when the trace has no points, because it only reads parameters.
    if (m.kind == Kind::Param) {
      // A PARAM of a failed measurement fails with it, not as a NaN.
      for (const auto& name : Expressions::namesIn(m.expression).variables)
        if (std::find(failed.begin(), failed.end(), name) != failed.end()) {
          r.failure = "it uses " + toUpper(name) + ", which failed";
          break;
        }
      try {
        if (r.failure.empty()) r.value = expressions.probe(m.expression).value;
      } catch (const std::exception& error) {
        r.failure = error.what();
      }
    } else if (empty) {
      r.failure = "no time points";
    } else if (from > to) {
      r.failure = "FROM lies after TO or outside the run";
    } else {
      switch (m.kind) {
        case Kind::FindAt:
          // FIND AT= must lie within the run, unlike a TRIG or TARG AT=, which is used as given.
          if (m.at < first || m.at > last)
            r.failure = "AT lies outside the run";
          else
            r.value = trace.at(static_cast<std::size_t>(m.signal), m.at);
          break;
        case Kind::FindWhen:
        case Kind::When: {
          const auto time = crossingTime(m.when, trace, from, to);
          if (!time)
            r.failure = "the condition is never met";
          else
            r.value = m.kind == Kind::When ? *time : trace.at(static_cast<std::size_t>(m.signal), *time);
          break;
        }
        case Kind::TrigTarg: {
          // TRIG and TARG search the whole run; FROM and TO are not read for them. The difference
          // may be negative when TARG comes first.
          const auto trig = crossingTime(m.trig, trace, first, last);
          const auto targ = crossingTime(m.targ, trace, first, last);
          if (!trig)
            r.failure = "the TRIG condition is never met";
          else if (!targ)
            r.failure = "the TARG condition is never met";
          else
            r.value = *targ - *trig;
          break;
        }
        default:
          r.value = windowed(m.kind, trace, static_cast<std::size_t>(m.signal), from, to);
      }
    }
    // Later PARAM expressions see this value by its name (NaN if failed).
    expressions.defineParameter(m.name, r.value.value_or(std::numeric_limits<double>::quiet_NaN()));
    // Kept in lower case so that the names namesIn returns can be found in the list.
    if (!r.value) failed.push_back(toLower(m.name));
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace qsim
