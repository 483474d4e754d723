#pragma once
// .four as ngspice computes it: the last period of a signal, resampled on a
// uniform grid, and a plain DFT for the DC value and the first harmonics.
#include <string>
#include <vector>

#include "reader/lines.h"
#include "studies/trace.h"

namespace qsim {

struct FourierRequest {
  double frequency = 0.0;  // fundamental, Hz
  int harmonics = 10;      // rows of the table, DC included (ngspice's nfreqs)
  std::vector<int> signals;  // indices into the measured signals
  std::vector<std::string> names;
  Location where;
};

struct Harmonic {
  double frequency = 0.0;
  double magnitude = 0.0;
  double phaseDegrees = 0.0;
  double normalizedMagnitude = 0.0;  // relative to the fundamental
  double normalizedPhaseDegrees = 0.0;
};

struct Spectrum {
  std::string signal;
  std::vector<Harmonic> harmonics;  // [0] is the DC value
  double thdPercent = 0.0;          // harmonics 2 .. n-1 against the fundamental
  std::string failure;
};

constexpr int kFourierGrid = 200;  // points per period, ngspice's fourgridsize
// The failure of a spectrum that a stop signal cut short.
inline constexpr const char* kStoppedSpectrum = "not computed: the run was stopped by a signal";

// The spectrum of uniformly spaced samples of one period.
Spectrum spectrumOfPeriod(const std::vector<double>& samples, double frequency, int harmonics);

std::vector<Spectrum> evaluateFourier(const FourierRequest& request, const Trace& trace);

std::string fourierText(const std::vector<Spectrum>& spectra);

}  // namespace qsim
