/*
 * Produces Fourier analysis of transient results. evaluateFourier resamples the last period of
 * each requested signal onto a uniform grid, spectrumOfPeriod turns those samples into
 * per-harmonic magnitudes, phases and THD by a direct DFT, and fourierText formats the spectra as
 * a report. Both computing functions poll stopRequested and record kStoppedSpectrum as the failure
 * instead of finishing. A spectrum with a failure string prints that string in place of its table.
 */
#include "studies/fourier.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "process/stop_signal.h"

namespace qsim {

// Index 0 of the result is the mean and index j is j times frequency; harmonics[0] is read
// unconditionally, so harmonics must be at least 1.
Spectrum spectrumOfPeriod(const std::vector<double>& samples, double frequency, int harmonics) {
  Spectrum spectrum;
  const std::size_t n = samples.size();
  const double twoPi = 2.0 * std::numbers::pi;
  // A DFT of a few harmonics; an FFT of all n would compute what nobody reads.
  std::vector<double> sines(static_cast<std::size_t>(harmonics), 0.0), cosines(sines);
  for (std::size_t i = 0; i < n; ++i) {
    // Many harmonics make this the longest loop of a run's end.
    if (stopRequested()) {
      spectrum.failure = kStoppedSpectrum;
      return spectrum;
    }
    for (int j = 0; j < harmonics; ++j) {
      const double angle = twoPi * j * static_cast<double>(i) / static_cast<double>(n);
      sines[static_cast<std::size_t>(j)] += samples[i] * std::sin(angle);
      cosines[static_cast<std::size_t>(j)] += samples[i] * std::cos(angle);
    }
  }
  spectrum.harmonics.resize(static_cast<std::size_t>(harmonics));
  // With j = 0 every angle is zero, so cosines[0] is the plain sum and this gives the mean; its
  // frequency and phase are not set here.
  spectrum.harmonics[0].magnitude = cosines[0] / static_cast<double>(n);
  double thd = 0.0;
  for (std::size_t j = 1; j < spectrum.harmonics.size(); ++j) {
    Harmonic& h = spectrum.harmonics[j];
    // The 2/n scaling turns sums into amplitudes: samples of sin(wt) over n points give sines[1] =
    // n/2, so a = 1.
    const double a = 2.0 * sines[j] / static_cast<double>(n), b = 2.0 * cosines[j] / static_cast<double>(n);
    h.frequency = static_cast<double>(j) * frequency;
    h.magnitude = std::hypot(a, b);
    // Degrees, of the sine series as ngspice reports it: sin(wt) has phase 0.
    h.phaseDegrees = std::atan2(b, a) * 180.0 / std::numbers::pi;
  }
  // With a single harmonic there is no fundamental, so the mean stands in and the loop below does
  // nothing.
  const Harmonic& fundamental = spectrum.harmonics.size() > 1 ? spectrum.harmonics[1] : spectrum.harmonics[0];
  for (std::size_t j = 1; j < spectrum.harmonics.size(); ++j) {
    Harmonic& h = spectrum.harmonics[j];
    // A zero fundamental leaves every normalized magnitude at 0, so THD reads 0.
    h.normalizedMagnitude = fundamental.magnitude > 0.0 ? h.magnitude / fundamental.magnitude : 0.0;
    h.normalizedPhaseDegrees = h.phaseDegrees - fundamental.phaseDegrees;
    // THD is the root-sum-square of normalized harmonics 2 and up; a third harmonic at 0.1 alone
    // gives 10%.
    if (j > 1) thd += h.normalizedMagnitude * h.normalizedMagnitude;
  }
  spectrum.thdPercent = 100.0 * std::sqrt(thd);
  return spectrum;
}

std::vector<Spectrum> evaluateFourier(const FourierRequest& request, const Trace& trace) {
  std::vector<Spectrum> spectra;
  const double period = 1.0 / request.frequency;
  for (std::size_t k = 0; k < request.signals.size(); ++k) {
    Spectrum spectrum;
    if (stopRequested()) {
      spectrum.failure = kStoppedSpectrum;
    } else if (trace.time.empty() || trace.time.back() - trace.time.front() < period * (1.0 - 1e-9)) {
      spectrum.failure = "the run is shorter than one period of the fundamental";
    } else {
      // The last period, on a uniform grid of kFourierGrid points.
      const double start = trace.time.back() - period;
      std::vector<double> samples(kFourierGrid);
      // The points run from start to one step before trace.time.back(), so the period's shared end
      // point is sampled only once.
      for (int i = 0; i < kFourierGrid; ++i)
        samples[static_cast<std::size_t>(i)] =
            trace.at(static_cast<std::size_t>(request.signals[k]), start + period * i / kFourierGrid);
      spectrum = spectrumOfPeriod(samples, request.frequency, request.harmonics);
    }
    // The name is set on failures too, so every report section is labelled.
    spectrum.signal = request.names[k];
    spectra.push_back(std::move(spectrum));
  }
  return spectra;
}

std::string fourierText(const std::vector<Spectrum>& spectra) {
  std::string text;
  char line[256];
  for (const auto& s : spectra) {
    std::snprintf(line, sizeof line, "Fourier analysis for %s:\n", s.signal.c_str());
    text += line;
    if (!s.failure.empty()) {
      text += "  " + s.failure + "\n\n";
      continue;
    }
    std::snprintf(line, sizeof line, "  No. Harmonics: %zu, THD: %.6g %%, Gridsize: %d, Interpolation Degree: 1\n\n",
                  s.harmonics.size(), s.thdPercent, kFourierGrid);
    text += line;
    text += "Harmonic Frequency   Magnitude   Phase       Norm. Mag   Norm. Phase\n";
    text += "-------- ---------   ---------   -----       ---------   -----------\n";
    for (std::size_t j = 0; j < s.harmonics.size(); ++j) {
      const Harmonic& h = s.harmonics[j];
      std::snprintf(line, sizeof line, " %-7zu %-11.5g %-11.5g %-11.5g %-11.5g %-11.5g\n", j, h.frequency, h.magnitude,
                    h.phaseDegrees, h.normalizedMagnitude, h.normalizedPhaseDegrees);
      text += line;
    }
    text += "\n";
  }
  return text;
}

}  // namespace qsim
