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
  // Written as .save writes it: the output name keeps its case.
  const auto dot = name.text.rfind('.');
  const bool output = name.text.find('(') == std::string::npos && dot != std::string::npos;
  const Token save{output ? upper.substr(0, dot) + "." + name.text.substr(dot + 1) : upper, name.where};
  std::vector<NetlistError> errors;
  circuit.addSignal(save, errors);
  if (errors.empty()) return static_cast<int>(circuit.signals.size() - 1);
  const std::string reason = errors.front().what();
  const auto marker = reason.find(": error: ");
  throw NetlistError(name.where, "unknown signal '" + upper + "'" +
                                     (marker == std::string::npos ? "" : ": " + reason.substr(marker + 9)));
}

// Index into Study::traced of a signal of the circuit.
int traceIndex(Study& study, int signal) {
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
  if (auto number = parseSpiceNumber(tokens[2].text)) {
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
    if (name.text.find('(') == std::string::npos)
      throw NetlistError(name.where, ".ic sets V(node) or I(Lname), not an output");
    if (i + 1 >= tokens.size() || tokens[i].text != "=") throw NetlistError(name.where, ".ic needs V(node)=value");
    const double value = studyNumber(tokens[i + 1], expressions);
    i += 2;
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
  study.savedSignals = circuit.signals.size();
  std::vector<NetlistError> errors;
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
      if (std::find(names.begin(), names.end(), m.name) != names.end())
        throw NetlistError(line.tokens[2].where, "measurement '" + m.name + "' is defined twice");
      names.push_back(m.name);
      study.measurements.push_back(std::move(m));
    });
  for (const auto& line : lines.fouriers)
    collect([&] { study.fouriers.push_back(fourierRequest(line, circuit, study, expressions)); });
  for (const auto& line : lines.initialConditions) collect([&] { initialConditions(line, circuit, expressions); });
  if (lines.interpolate && circuit.netlist().transient) study.saveStep = circuit.netlist().transient->step;
  if (lines.saveStep)
    collect([&] {
      study.saveStep = studyNumber(*lines.saveStep, expressions);
      if (!(study.saveStep > 0.0)) throw NetlistError(lines.saveStep->where, "savestep must be positive");
    });
  if (study.saveStep > 0.0 && circuit.netlist().transient) {
    const Transient& tran = *circuit.netlist().transient;
    const double samples = (tran.stop - tran.start) / study.saveStep;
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
    if (results[k].value) std::fprintf(file, "%.12g", *results[k].value);
  }
  std::fputc('\n', file);
  output.commit();
}

void plotSpectra(const std::vector<Spectrum>& spectra, const std::string& pngPath, const std::string& title) {
  std::vector<const Spectrum*> drawn;
  for (const auto& spectrum : spectra)
    if (spectrum.failure.empty()) drawn.push_back(&spectrum);
  if (drawn.empty()) throw std::runtime_error("no spectrum to draw");
  std::ostringstream script;
  script << gnuplotPanels(drawn.size(), title);
  script << "set style fill solid 0.6\nset boxwidth 0.6 relative\nset xlabel 'frequency [Hz]'\n";
  for (const Spectrum* spectrum : drawn) {
    // Inline data: frequency, magnitude; the DC value sits at 0 Hz.
    const double f1 = spectrum->harmonics.size() > 1 ? spectrum->harmonics[1].frequency : 1.0;
    char thd[64];
    std::snprintf(thd, sizeof thd, ", THD %.4g %%", spectrum->thdPercent);
    script << "set xrange [" << -0.5 * f1 << ":" << (static_cast<double>(spectrum->harmonics.size()) - 0.5) * f1
           << "]\nset ylabel 'magnitude'\nplot '-' using 1:2 with boxes title " << gnuplotQuoted(spectrum->signal + thd)
           << "\n";
    for (const auto& harmonic : spectrum->harmonics)
      script << harmonic.frequency << "," << std::abs(harmonic.magnitude) << "\n";
    script << "e\n";
  }
  script << "unset multiplot\n";
  runGnuplot(script.str(), pngPath);
}

std::string measurementsPath(const std::string& explicitPath, const std::string& csvPath) {
  if (!explicitPath.empty() || csvPath.empty()) return explicitPath;
  const bool dotCsv = csvPath.size() > 4 && toLower(csvPath.substr(csvPath.size() - 4)) == ".csv";
  return (dotCsv ? csvPath.substr(0, csvPath.size() - 4) : csvPath) + ".meas.csv";
}

}  // namespace qsim
