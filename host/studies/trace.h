#pragma once
// The accepted time points of a run for the signals that measurements and
// spectra read, kept in memory until the run ends.
#include <cstddef>
#include <vector>

namespace qsim {

struct Trace {
  std::vector<double> time;
  std::vector<std::vector<double>> values;  // [signal][point]

  void append(double t, const std::vector<double>& row, const std::vector<int>& columns) {
    if (values.size() != columns.size()) values.resize(columns.size());
    time.push_back(t);
    for (std::size_t s = 0; s < columns.size(); ++s) values[s].push_back(row[static_cast<std::size_t>(columns[s])]);
  }
  // Linear between the points, held at the ends.
  double at(std::size_t signal, double t) const;
};

}  // namespace qsim
