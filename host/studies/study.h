#pragma once
// What a run measures besides its CSV: measurements, spectra, initial
// conditions and the output grid, read from the lines the preprocessor set
// aside and bound to the circuit's signals.
#include <string>
#include <vector>

#include "circuit/circuit.h"
#include "studies/fourier.h"
#include "studies/measure.h"
#include "reader/preprocess.h"

namespace qsim {

struct Study {
  std::vector<Measurement> measurements;
  std::vector<FourierRequest> fouriers;
  double saveStep = 0.0;  // s; 0 writes every accepted point
  // Signals of the circuit that measurements and spectra read: indices into
  // Circuit::signals. Signals they need beyond the saved ones are appended
  // to Circuit::signals after the first `savedSignals`.
  std::vector<int> traced;
  std::size_t savedSignals = 0;

  bool needsTrace() const { return !traced.empty(); }
};

// Binds the study's lines to a built circuit: resolves signals, applies .ic.
// Throws NetlistErrors.
Study bindStudy(const StudyLines& lines, Circuit& circuit, Expressions& expressions);

struct StudyResults {
  std::vector<MeasurementResult> measurements;
  std::vector<Spectrum> spectra;
};

StudyResults evaluateStudy(const Study& study, const Trace& trace, Expressions& expressions);

// The summary's section of measurements and the spectra's tables.
std::string studyText(const StudyResults& results);

// The measurements as a CSV: a header of names and one row; a failed
// measurement is an empty field, written under a temporary name and renamed
// into place. Throws OutputError.
void writeMeasurementsCsv(const std::string& path, const std::vector<MeasurementResult>& results);

// Bar charts of the harmonic magnitudes, one panel per spectrum, in dB
// re the fundamental or linear, into the PNG `pngPath`. Throws
// std::runtime_error.
void plotSpectra(const std::vector<Spectrum>& spectra, const std::string& pngPath, const std::string& title,
                 bool linear);

// The gnuplot script plotSpectra runs, without its output line.
std::string spectraScript(const std::vector<Spectrum>& spectra, const std::string& title, bool linear);

// `explicitPath` if given, else the CSV's name with .meas.csv in place of
// .csv, else empty (no file).
std::string measurementsPath(const std::string& explicitPath, const std::string& csvPath);

}  // namespace qsim
