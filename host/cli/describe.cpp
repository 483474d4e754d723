/*
 * Renders a loaded plug-in's self-description as plain text: a header with its path, init info and
 * version number, then tables of its pins, parameters and outputs. Each table is built as rows of
 * strings whose first row is the heading, and table() lays them out. pinUnits adds the units
 * column for the natures it knows and leaves it blank otherwise.
 */
#include "cli/describe.h"

#include <algorithm>
#include <cstdio>

namespace qsim {

namespace {

// Left-aligned columns, each as wide as its widest cell.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  // Columns are counted over every row, so rows of unequal length still get widths for all their
  // cells.
  std::vector<std::size_t> widths;
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], row[c].size());
    }
  std::string text;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Every line and the rule start with one space and put one more before each cell, so the
    // dashes line up under the cells.
    std::string line(1, ' ');
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      line.append(1, ' ').append(rows[r][c]);
      // The last cell gets no padding, so lines carry no trailing blanks; a cell "ab" in a column
      // of width 3 gets 3 - 2 + 1 = 2 spaces.
      if (c + 1 < rows[r].size()) line.append(widths[c] - rows[r][c].size() + 1, ' ');
    }
    text.append(line).append(1, '\n');
    // Row 0 is taken as the heading; the rule spans all columns seen in any row.
    if (r == 0) {
      std::string rule(1, ' ');
      for (std::size_t c = 0; c < widths.size(); ++c) {
        rule.append(1, ' ').append(widths[c], '-');
        if (c + 1 < widths.size()) rule.append(1, ' ');
      }
      text.append(rule).append(1, '\n');
    }
  }
  return text;
}

// A pin's node value and flow in the units quorvel-sim gives them.
std::string pinUnits(const std::string& nature) {
  if (nature == "ELECTRICAL") return "V, A";
  if (nature == "ROTATIONAL_V") return "rad/s, Nm";
  return "";
}

}  // namespace

std::string describeText(const PluginLibrary& library) {
  const auto& d = library.description();
  const auto& info = library.initInfo();
  char head[600];
  // snprintf cuts a header longer than the 600-byte buffer short rather than overrunning it.
  std::snprintf(head, sizeof head,
                "plug-in %s\n  interface version %u, instance block %u bytes, flags %u, version number %d\n\n",
                library.path().c_str(), info.interfaceVersion, info.instanceBlockSize, info.initFlags,
                library.versionNumber());
  std::string text = head;

  std::vector<std::vector<std::string>> pins{{"#", "pin", "nature", "value, flow", "description"}};
  // Rows are numbered from 1, matching the pins' order on the instance line.
  for (std::size_t k = 0; k < d.pins().size(); ++k)
    pins.push_back({std::to_string(k + 1), d.pins()[k].name, d.pins()[k].nature, pinUnits(d.pins()[k].nature),
                    d.pins()[k].description});
  text += "Pins (" + std::to_string(d.pins().size()) + ", in the order of the instance line's nodes)\n" + table(pins) + "\n";

  std::vector<std::vector<std::string>> parameters{{"#", "parameter", "default", "unit", "description"}};
  for (std::size_t k = 0; k < d.parameters().size(); ++k)
    parameters.push_back({std::to_string(k + 1), d.parameters()[k].name, d.parameters()[k].defaultText,
                          d.parameters()[k].unit(), d.parameters()[k].description});
  text += "Parameters (" + std::to_string(d.parameters().size()) + ", NAME=value on the instance line)\n" +
          table(parameters) + "\n";

  std::vector<std::vector<std::string>> outputs{{"#", "output", "unit", "description"}};
  for (std::size_t k = 0; k < d.outputs().size(); ++k)
    outputs.push_back({std::to_string(k + 1), d.outputs()[k].name, d.outputs()[k].unit(), d.outputs()[k].description});
  text += "Outputs (" + std::to_string(d.outputs().size()) + ", saved as .save XNAME.OUTPUT)\n" + table(outputs);
  return text;
}

}  // namespace qsim
