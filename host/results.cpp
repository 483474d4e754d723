/*
 * Writes what a run leaves behind: a CSV of time and the saved signals, a PNG drawn by gnuplot
 * from that CSV, and a text summary. CsvWriter writes the header on construction and one row per
 * call. plotCsv relies on the same column layout, in which signal s sits in column s + 2 after
 * time in column 1. Its script is gnuplotPanels plus one plot command per unit, and runGnuplot
 * writes it to a temporary file and runs gnuplot as a child process without a shell. summaryText
 * formats RunStatistics and the circuit's plug-in messages into aligned lines.
 */
#include "results.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qsim {

// Name "V(out)" with unit "V" gives "V(out) [V]"; an empty unit leaves the name alone.
std::string columnTitle(const std::string& name, const std::string& unit) {
  return unit.empty() ? name : name + " [" + unit + "]";
}

namespace {

std::string csvField(const std::string& text) {
  // Only fields holding a comma, quote or newline are quoted, with inner quotes doubled: a"b
  // becomes "a""b".
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

CsvWriter::CsvWriter(const std::string& path, const std::vector<Signal>& signals) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::fputs("time [s]", file_);
  for (const auto& signal : signals) std::fprintf(file_, ",%s", csvField(columnTitle(signal.name, signal.unit)).c_str());
  std::fputc('\n', file_);
}

// close resets file_, so closing early and then destroying the writer closes the file only once.
CsvWriter::~CsvWriter() { close(); }

void CsvWriter::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void CsvWriter::row(double time, const std::vector<double>& values) {
  // Twelve significant digits per value, in the same column order as the header.
  std::fprintf(file_, "%.12g", time);
  for (double value : values) std::fprintf(file_, ",%.12g", value);
  std::fputc('\n', file_);
  ++rows_;
}

std::string gnuplotQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "''";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      quoted += ' ';
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

void plotCsv(const std::string& csvPath, const std::string& pngPath, const std::string& title,
             const std::vector<Signal>& signals) {
  // One panel per unit, in the order the units first appear.
  std::vector<std::string> units;
  // The map keys units in sorted order, which is why units separately keeps the order of first
  // appearance.
  std::map<std::string, std::vector<std::size_t>> columns;
  for (std::size_t s = 0; s < signals.size(); ++s) {
    if (columns.count(signals[s].unit) == 0) units.push_back(signals[s].unit);
    // Columns are 1-based with time in column 1, so signal 0 is column 2.
    columns[signals[s].unit].push_back(s + 2);
  }
  if (units.empty()) throw std::runtime_error("nothing to plot: no saved signals");

  {
    std::ostringstream script;
    script << gnuplotPanels(pngPath, units.size(), title);
    for (std::size_t u = 0; u < units.size(); ++u) {
      script << "set ylabel " << gnuplotQuoted(units[u].empty() ? "value" : units[u]) << "\n";
      // Only the bottom panel is labelled with time, since every panel shares that axis.
      script << (u + 1 == units.size() ? "set xlabel 'time [s]'\n" : "unset xlabel\n");
      script << "plot ";
      const auto& list = columns[units[u]];
      for (std::size_t k = 0; k < list.size(); ++k) {
        if (k > 0) script << ", ";
        // "skip 1" passes over the CSV header row; the curve title is taken back from the signal
        // at list[k] - 2.
        script << gnuplotQuoted(csvPath) << " skip 1 using 1:" << list[k] << " with lines lw 1.5 title "
               << gnuplotQuoted(signals[list[k] - 2].name);
      }
      script << "\n";
    }
    script << "unset multiplot\n";
    runGnuplot(script.str(), pngPath);
  }
}

std::string gnuplotPanels(const std::string& pngPath, std::size_t panels, const std::string& title) {
  std::ostringstream script;
  // 140 pixels plus 220 per panel, so three panels give a height of 800.
  const int height = 140 + 220 * static_cast<int>(panels);
  script << "set terminal pngcairo size 1000," << height << " noenhanced font 'sans,9'\n";
  script << "set output " << gnuplotQuoted(pngPath) << "\n";
  script << "set datafile separator ','\n";
  script << "set grid\nset key outside right top\n";
  script << "set lmargin 12\nset rmargin 28\n";
  script << "set multiplot layout " << panels << ",1 title " << gnuplotQuoted(title) << "\n";
  return script.str();
}

void runGnuplot(const std::string& scriptText, const std::string& pngPath) {
  char scriptPath[] = "/tmp/quorvel-plot-XXXXXX";
  // mkstemp creates the file under a unique name; the descriptor is closed and the file reopened
  // by the ofstream below.
  const int fd = mkstemp(scriptPath);
  if (fd < 0) throw std::runtime_error(std::string("cannot create a plot script: ") + std::strerror(errno));
  ::close(fd);
  std::ofstream(scriptPath) << scriptText;
  char program[] = "gnuplot";
  char* argv[] = {program, scriptPath, nullptr};
  pid_t pid;
  // posix_spawnp searches PATH and returns its error number instead of setting errno, hence
  // strerror(spawned).
  const int spawned = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (spawned != 0) {
    std::filesystem::remove(scriptPath);
    throw std::runtime_error(std::string("cannot run gnuplot (Debian package gnuplot-nox): ") + std::strerror(spawned));
  }
  int status = 0;
  // The wait is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The script is removed before the exit status is judged, so it is removed on failure as well.
  std::filesystem::remove(scriptPath);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("gnuplot failed to draw " + pngPath);
}

std::string summaryText(const RunStatistics& stats, const Circuit& circuit) {
  std::string text;
  char line[400];
  auto add = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    text += line;
  };
  const long rejected = stats.rejectedTruncation + stats.rejectedNewton + stats.rejectedPlugin;
  add("summary of %s\n", circuit.netlist().file.c_str());
  add("  simulated time          %.6g s of %.6g s\n", stats.finalTime, circuit.netlist().transient->stop);
  add("  unknowns                %zu (%zu plug-in instances)\n", circuit.unknowns.size(), circuit.instances.size());
  add("  steps accepted          %ld (%ld at hmin = %.3g s; max step %.3g s)\n", stats.accepted, stats.acceptedAtHmin,
      stats.hmin, stats.maxStep);
  add("  steps rejected          %ld (plug-in step halving %ld, truncation error %ld, Newton %ld)\n", rejected,
      stats.rejectedPlugin, stats.rejectedTruncation, stats.rejectedNewton);
  const double perStep = stats.accepted > 0 ? static_cast<double>(stats.newtonIterations) / static_cast<double>(stats.accepted) : 0.0;
  add("  Newton iterations       %ld (%.2f per accepted step)\n", stats.newtonIterations, perStep);
  add("  Evaluate calls          %ld\n", stats.evaluateCalls);
  int counts[4] = {0, 0, 0, 0};
  // Levels are clamped into 0..3 before counting; level 0 is counted but not shown in the
  // breakdown.
  for (const auto& message : circuit.messages) counts[std::clamp(message.level, 0, 3)]++;
  add("  plug-in messages        %zu (notices %d, warnings %d, errors %d)\n", circuit.messages.size(), counts[1],
      counts[2], counts[3]);
  // Only the first eight messages are listed; the rest are only counted.
  constexpr std::size_t kListed = 8;
  for (std::size_t k = 0; k < circuit.messages.size() && k < kListed; ++k) {
    const auto& message = circuit.messages[k];
    // Any level other than 1 or 2 is shown as an error.
    const char* severity = message.level == 1 ? "notice" : message.level == 2 ? "warning" : "error";
    std::string body = message.text;
    for (char& c : body)
      if (c == '\n') c = ' ';
    add("    %-7s %s\n", severity, body.c_str());
  }
  if (circuit.messages.size() > kListed) add("    ... and %zu more\n", circuit.messages.size() - kListed);
  // For example, 2 s over 100000 accepted steps gives 20 us; zero accepted steps gives 0 rather
  // than a division by zero.
  const double micro = stats.accepted > 0 ? 1e6 * stats.wallSeconds / static_cast<double>(stats.accepted) : 0.0;
  add("  wall time               %.3f s (%.2f us per accepted step)\n", stats.wallSeconds, micro);
  if (!stats.failure.empty()) add("  FAILED                  %s\n", stats.failure.c_str());
  return text;
}

}  // namespace qsim
