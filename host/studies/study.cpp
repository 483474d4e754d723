/*
 * Binds a netlist's .meas, .four, .ic and savestep lines to a Circuit as a Study, then evaluates
 * the study and presents the results: text for the summary, a one-row measurements CSV and a
 * gnuplot bar chart of the spectra. Each signal named is first found in, or added to,
 * Circuit::signals, and then mapped to a slot in Study::traced; measurements and Fourier requests
 * store that slot. bindStudy collects the errors of all lines and throws them together.
 * evaluateStudy runs the measurements first, then each Fourier request, appending its spectra in
 * order.
 */
#include "studies/study.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "output/results.h"

namespace qsim {

namespace {

// .four's harmonics: the 200 points of the grid resolve no more than 100.
constexpr int kMaxHarmonics = kFourierGrid / 2;
// Rows of the CSV on a uniform grid (savestep, interp): about a gigabyte of
// text for a few signals.
constexpr double kMaxSavedSamples = 1e7;

// The index of a signal in Circuit::signals, appended when it is not saved.
int signalIndex(const Token& name, Circuit& circuit) {
  const std::string& upper = name.name;
  for (std::size_t s = 0; s < circuit.signals.size(); ++s)
    if (circuit.signals[s].key == upper) return static_cast<int>(s);
  // A braced expression becomes a new signal at the end. The error position is shifted by one for
  // the opening brace, so the column points into the expression.
  if (upper.front() == '{') {
    try {
      circuit.addExpressionSignal(name.text.substr(1, name.text.size() - 2));
    } catch (const ExpressionError& error) {
      Location where = name.where;
      if (error.position >= 0) where.column += 1 + error.position;
      throw NetlistError(where, "in the expression: " + std::string(error.what()));
    }
    return static_cast<int>(circuit.signals.size() - 1);
  }
  // Written as .save writes it: the output name keeps its case.
  const auto dot = name.text.rfind('.');
  // An output name is text with a dot and no parenthesis: the part before the last dot comes from
  // the .name spelling, the part after it from the text as written.
  const bool output = name.text.find('(') == std::string::npos && dot != std::string::npos;
  const Token save{output ? upper.substr(0, dot) + "." + name.text.substr(dot + 1) : upper, name.where};
  std::vector<NetlistError> errors;
  circuit.addSignal(save, errors);
  if (errors.empty()) return static_cast<int>(circuit.signals.size() - 1);
  // Only the first error is reported; the text after its ": error: " marker, which is 9 characters
  // long, is appended to the message.
  const std::string reason = errors.front().what();
  const auto marker = reason.find(": error: ");
  throw NetlistError(name.where, "unknown signal '" + upper + "'" +
                                     (marker == std::string::npos ? "" : ": " + reason.substr(marker + 9)));
}

// Index into Study::traced of a signal of the circuit.
int traceIndex(Study& study, int signal) {
  // A signal named by several measurements or requests shares a single slot.
  const auto found = std::find(study.traced.begin(), study.traced.end(), signal);
  if (found != study.traced.end()) return static_cast<int>(found - study.traced.begin());
  study.traced.push_back(signal);
  return static_cast<int>(study.traced.size() - 1);
}

FourierRequest fourierRequest(const Line& line, Circuit& circuit, Study& study, Expressions& expressions) {
  const auto& tokens = line.tokens;
  if (tokens.size() < 3) throw NetlistError(tokens[0].where, ".four needs FREQ [NHARM] and signals");
  FourierRequest request;
  request.where = tokens[0].where;
  request.frequency = studyNumber(tokens[1], expressions);
  if (!(request.frequency > 0.0)) throw NetlistError(tokens[1].where, "the fundamental frequency must be positive");
  std::size_t i = 2;
  // A number in third place is always read as NHARM, never as a signal.
  if (auto number = parseSpiceNumber(tokens[2].text)) {
    // NHARM counts DC too, so 2 is DC plus the fundamental; 100 is half the 200 grid points.
    if (!(*number >= 2 && *number <= kMaxHarmonics) || *number != std::floor(*number))
      throw NetlistError(tokens[2].where, "NHARM is a whole number from 2 (DC and the fundamental) to " +
                                              std::to_string(kMaxHarmonics) + " (half the " +
                                              std::to_string(kFourierGrid) + " points of a period)");
    request.harmonics = static_cast<int>(*number);
    ++i;
  }
  while (i < tokens.size()) {
    if (tokens[i].text == ",") {
      ++i;
      continue;
    }
    const Token name = readSignalName(tokens, i);
    const int signal = signalIndex(name, circuit);
    request.signals.push_back(traceIndex(study, signal));
    request.names.push_back(circuit.signals[static_cast<std::size_t>(signal)].name);
  }
  if (request.signals.empty()) throw NetlistError(tokens[0].where, ".four needs at least one signal");
  return request;
}

// .ic V(node)=value I(Lname)=value ...: the value of the unknown at time 0,
// from which the consistent start departs.
void initialConditions(const Line& line, Circuit& circuit, Expressions& expressions) {
  const auto& tokens = line.tokens;
  for (std::size_t i = 1; i < tokens.size();) {
    const Token name = readSignalName(tokens, i);
    // A bare output name has no parenthesis, and .ic cannot set it.
    if (name.text.find('(') == std::string::npos)
      throw NetlistError(name.where, ".ic sets V(node) or I(Lname), not an output");
    if (i + 1 >= tokens.size() || tokens[i].text != "=") throw NetlistError(name.where, ".ic needs V(node)=value");
    const double value = studyNumber(tokens[i + 1], expressions);
    i += 2;
    // Matched by exact text, e.g. "V(N1)" as readSignalName built it. Internal unknowns cannot be
    // set by the user.
    const auto found = std::find_if(circuit.unknowns.begin(), circuit.unknowns.end(),
                                    [&](const Unknown& unknown) { return unknown.name == name.text; });
    if (found == circuit.unknowns.end() || found->kind == Unknown::Kind::Internal)
      throw NetlistError(name.where, "no node or branch current '" + name.text + "' for .ic");
    circuit.structure.setInitial(static_cast<int>(found - circuit.unknowns.begin()), value);
  }
}

}  // namespace

Study bindStudy(const StudyLines& lines, Circuit& circuit, Expressions& expressions) {
  Study study;
  // The count before any signal the study adds, which separates the saved signals from those
  // appended here.
  study.savedSignals = circuit.signals.size();
  std::vector<NetlistError> errors;
  // Each line's NetlistError is caught so that one bad line does not hide the errors of the
  // others.
  auto collect = [&](auto&& action) {
    try {
      action();
    } catch (const NetlistError& error) {
      errors.push_back(error);
    }
  };
  std::vector<std::string> names;
  for (const auto& line : lines.measures)
    collect([&] {
      Measurement m = parseMeasurementLine(line, expressions, [&](const Token& name) {
        return traceIndex(study, signalIndex(name, circuit));
      });
      // Names are already lower case, so "A" and "a" count as the same measurement.
      if (std::find(names.begin(), names.end(), m.name) != names.end())
        throw NetlistError(line.tokens[2].where, "measurement '" + m.name + "' is defined twice");
      names.push_back(m.name);
      study.measurements.push_back(std::move(m));
    });
  for (const auto& line : lines.fouriers)
    collect([&] { study.fouriers.push_back(fourierRequest(line, circuit, study, expressions)); });
  for (const auto& line : lines.initialConditions) collect([&] { initialConditions(line, circuit, expressions); });
  // interp sets the grid to the transient step; an explicit savestep, read next, replaces it.
  if (lines.interpolate && circuit.netlist().transient) study.saveStep = circuit.netlist().transient->step;
  if (lines.saveStep)
    collect([&] {
      study.saveStep = studyNumber(*lines.saveStep, expressions);
      if (!(study.saveStep > 0.0)) throw NetlistError(lines.saveStep->where, "savestep must be positive");
    });
  if (study.saveStep > 0.0 && circuit.netlist().transient) {
    const Transient& tran = *circuit.netlist().transient;
    const double samples = (tran.stop - tran.start) / study.saveStep;
    // e.g. a run from 0 to 1 s with a savestep of 1e-8 gives 1e8 rows and is refused. The negation
    // also refuses NaN.
    if (!(samples <= kMaxSavedSamples)) {
      char text[200];
      std::snprintf(text, sizeof text, "the output grid of %.3g s gives %.3g rows up to TSTOP, more than %.0e",
                    study.saveStep, samples, kMaxSavedSamples);
      errors.emplace_back(lines.saveStep ? lines.saveStep->where : tran.where, text);
    }
  }
  if (!errors.empty()) throw NetlistErrors(std::move(errors));
  return study;
}

StudyResults evaluateStudy(const Study& study, const Trace& trace, Expressions& expressions) {
  StudyResults results;
  results.measurements = evaluateMeasurements(study.measurements, trace, expressions);
  for (const auto& request : study.fouriers) {
    auto spectra = evaluateFourier(request, trace);
    results.spectra.insert(results.spectra.end(), spectra.begin(), spectra.end());
  }
  return results;
}

std::string studyText(const StudyResults& results) {
  std::string text;
  if (!results.measurements.empty()) text += "  measurements\n";
  char line[300];
  for (const auto& m : results.measurements) {
    if (m.value)
      std::snprintf(line, sizeof line, "    %-21s %.9g\n", m.name.c_str(), *m.value);
    else
      std::snprintf(line, sizeof line, "    %-21s failed: %s\n", m.name.c_str(), m.failure.c_str());
    text += line;
  }
  if (!results.spectra.empty()) {
    text += '\n';
    text += fourierText(results.spectra);
  }
  return text;
}

void writeMeasurementsCsv(const std::string& path, const std::vector<MeasurementResult>& results) {
  OutputFile output(path, OutputFile::Kind::Final);
  std::FILE* file = output.stream();
  for (std::size_t k = 0; k < results.size(); ++k) std::fprintf(file, "%s%s", k ? "," : "", results[k].name.c_str());
  std::fputc('\n', file);
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (k) std::fputc(',', file);
    // A failed measurement leaves an empty field, so its column still lines up with its name.
    if (results[k].value) std::fprintf(file, "%.12g", *results[k].value);
  }
  std::fputc('\n', file);
  // The commit comes after the last row is written.
  output.commit();
}

std::string spectraScript(const std::vector<Spectrum>& spectra, const std::string& title, bool linear) {
  std::vector<const Spectrum*> drawn;
  for (const auto& spectrum : spectra)
    if (spectrum.failure.empty()) drawn.push_back(&spectrum);
  // Failed spectra are left out; with none left there is nothing to plot, and this throws.
  if (drawn.empty()) throw std::runtime_error("no spectrum to draw");
  std::ostringstream script;
  script << gnuplotPanels(drawn.size(), title);
  script << "set style fill solid 0.6\nset xlabel 'frequency [Hz]'\n";
  for (const Spectrum* spectrum : drawn) {
    const auto& harmonics = spectrum->harmonics;
    // Bars are spaced by the fundamental's frequency, falling back to 1 when there is no
    // fundamental.
    const double f1 = harmonics.size() > 1 ? harmonics[1].frequency : 1.0;
    char thd[64];
    std::snprintf(thd, sizeof thd, ", THD %.4g %%", spectrum->thdPercent);
    // In dB re the fundamental the harmonics of a few per mille stand out
    // (-50 dB) where on a linear scale they look like zero. The bars stand
    // on a floor 20 dB below the smallest, at most 160 dB down.
    const double reference = harmonics.size() > 1 && harmonics[1].magnitude != 0.0 ? std::abs(harmonics[1].magnitude) : 1.0;
    std::vector<double> heights;
    double floor = 0.0;
    for (const auto& harmonic : harmonics) {
      const double magnitude = std::abs(harmonic.magnitude);
      // The 1e-8 clamp keeps a zero magnitude from reaching log10; it gives -160 dB.
      heights.push_back(linear ? magnitude : 20.0 * std::log10(std::max(magnitude / reference, 1e-8)));
      floor = std::min(floor, heights.back());
    }
    // Because the minimum starts at 0, the floor is never above 0 dB. E.g. a smallest bar of -53
    // dB gives 20*floor(-2.65)-20 = -80.
    floor = linear ? 0.0 : std::max(-160.0, 20.0 * std::floor(floor / 20.0) - 20.0);
    // Half a spacing of margin is left beyond DC and beyond the last harmonic.
    script << "set xrange [" << -0.5 * f1 << ":" << (static_cast<double>(harmonics.size()) - 0.5) * f1 << "]\n";
    if (linear)
      script << "set yrange [0:*]\nset ylabel 'magnitude'\n";
    else
      script << "set yrange [" << floor << ":" << (reference == 1.0 ? "*" : "10") << "]\nset ylabel "
             << gnuplotQuoted(reference == 1.0 ? "magnitude [dB re 1]" : "magnitude [dB re fundamental]") << "\n";
    // Inline data: frequency, height; each bar from the floor up, the DC
    // value at 0 Hz.
    script << "plot '-' using 1:2:($1-" << 0.3 * f1 << "):($1+" << 0.3 * f1 << "):(" << floor
           << "):2 with boxxyerror title " << gnuplotQuoted(spectrum->signal + thd) << "\n";
    // boxxyerror draws each bar 0.6 spacings wide, from the floor up to its height.
    for (std::size_t k = 0; k < harmonics.size(); ++k) script << harmonics[k].frequency << "," << heights[k] << "\n";
    script << "e\n";
  }
  script << "unset multiplot\n";
  return script.str();
}

void plotSpectra(const std::vector<Spectrum>& spectra, const std::string& pngPath, const std::string& title,
                 bool linear) {
  runGnuplot(spectraScript(spectra, title, linear), pngPath);
}

std::string measurementsPath(const std::string& explicitPath, const std::string& csvPath) {
  // An explicit path wins; with no CSV and no explicit path the result is empty.
  if (!explicitPath.empty() || csvPath.empty()) return explicitPath;
  // The suffix is matched case-insensitively: "out.CSV" gives "out.meas.csv" and "out" gives
  // "out.meas.csv". A bare ".csv" is too short to strip.
  const bool dotCsv = csvPath.size() > 4 && toLower(csvPath.substr(csvPath.size() - 4)) == ".csv";
  return (dotCsv ? csvPath.substr(0, csvPath.size() - 4) : csvPath) + ".meas.csv";
}

}  // namespace qsim
