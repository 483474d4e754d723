/*
 * Writes the run's results: CSV rows, PNG plots drawn by an external gnuplot, and a text summary.
 * OutputFile underlies every written file. A final file is written under a hidden temporary name
 * beside its target and renamed onto it only by commit(). A scratch file lives in the temporary
 * folder and is removed when its object goes, and any uncommitted temporary is unlinked on
 * destruction. CsvWriter and runGnuplot each open an OutputFile, write to it and commit at the
 * end; plotCsvScript builds a gnuplot multiplot with one panel per unit, and summaryText formats
 * RunStatistics and the plug-ins' messages.
 */
#include "output/results.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "process/stop_signal.h"

extern char** environ;

namespace qsim {

// A signal without a unit is titled by its name alone; otherwise the title reads, for example,
// "speed [rad/s]".
std::string columnTitle(const std::string& name, const std::string& unit) {
  return unit.empty() ? name : name + " [" + unit + "]";
}

namespace {

std::string csvField(const std::string& text) {
  // A field holding a comma, a double quote or a line feed is wrapped in quotes, with each inner
  // quote doubled, so a"b becomes "a""b". Other fields pass unchanged, and a carriage return alone
  // does not trigger quoting.
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

namespace fs = std::filesystem;

OutputFile::OutputFile(const std::string& path, Kind kind) : path_(path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (kind == Kind::Final && fs::is_directory(status)) throw OutputError("cannot write " + path + ": it is a folder");
  // An existing target that is not a regular file, such as a device or a pipe, is written in
  // place. No temporary is made, and commit() neither syncs nor renames it.
  if (kind == Kind::Final && fs::exists(status) && !fs::is_regular_file(status)) {
    written_ = path;
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) fail("cannot write " + path, errno);
    return;
  }
  // mkstemp creates the name exclusively: it follows no link planted there.
  fs::path pattern;
  if (kind == Kind::Scratch) {
    // A scratch name keeps the extension of `path`, and mkstemps is told that extension's length
    // as the suffix that follows XXXXXX.
    pattern = fs::temp_directory_path(error) / ("quorvel-sim-XXXXXX" + fs::path(path).extension().string());
  } else {
    const fs::path target(path);
    // A final file gets the hidden name "." + filename + ".XXXXXX" in the target's own folder, so
    // the closing rename stays on one file system.
    std::string hidden(1, '.');
    hidden.append(target.filename().string()).append(".XXXXXX");
    pattern = target.parent_path() / hidden;
  }
  std::string name = pattern.string();
  const int suffix = kind == Kind::Scratch ? static_cast<int>(fs::path(path).extension().string().size()) : 0;
  const int fd = mkstemps(name.data(), suffix);
  if (fd < 0) fail("cannot write " + path, errno);
  written_ = name;
  scratch_ = kind == Kind::Scratch;
  if (kind == Kind::Final) {
    // The mode a plain fopen would give: 0666 less the umask.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  file_ = fdopen(fd, "w");
  if (file_ == nullptr) {
    // errno is saved before close(), which may change it.
    const int saved = errno;
    ::close(fd);
    fail("cannot write " + path, saved);
  }
}

OutputFile::~OutputFile() {
  if (file_ != nullptr) std::fclose(file_);
  // The temporary is removed if it was never committed, and a scratch file is always removed. A
  // file written in place (written_ == path_) is never removed.
  if ((!committed_ || scratch_) && written_ != path_ && !written_.empty()) ::unlink(written_.c_str());
}

// Closes and unlinks the temporary, then clears written_ so that the destructor does not unlink it
// again, and throws with the strerror text of `error`.
void OutputFile::fail(const std::string& what, int error) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!written_.empty() && written_ != path_) ::unlink(written_.c_str());
  written_.clear();
  throw OutputError(what + ": " + std::strerror(error));
}

void OutputFile::commit() {
  if (file_ == nullptr) throw OutputError("cannot write " + path_ + ": the file is closed");
  // file_ is cleared first, so a later commit() throws "the file is closed" and the destructor
  // does not close the stream twice.
  std::FILE* file = file_;
  file_ = nullptr;
  int error = 0;
  // fflush and ferror catch a write error held back in the stdio buffer, such as a full disk that
  // shows only now.
  if (std::fflush(file) != 0 || std::ferror(file) != 0) error = errno != 0 ? errno : EIO;
  const bool regular = written_ != path_;
  // fsync runs only for temporaries, before the rename, so that the renamed file holds its data.
  if (error == 0 && regular && fsync(fileno(file)) != 0) error = errno;
  if (std::fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) fail("cannot write " + path_, error);
  // A scratch file is never renamed: it stays under written_ for readers of writtenPath() until
  // its object is destroyed.
  if (!scratch_ && regular && std::rename(written_.c_str(), path_.c_str()) != 0) fail("cannot write " + path_, errno);
  committed_ = true;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  // Any error while comparing, such as a missing file, counts as not the same file.
  return fs::equivalent(a, b, error) && !error;
}

CsvWriter::CsvWriter(const std::string& path, const std::vector<Signal>& signals, OutputFile::Kind kind)
    : file_(path, kind) {
  std::FILE* out = file_.stream();
  std::fputs("time [s]", out);
  for (const auto& signal : signals) std::fprintf(out, ",%s", csvField(columnTitle(signal.name, signal.unit)).c_str());
  std::fputc('\n', out);
  // An error while writing the header makes every later row() return false and makes finish()
  // throw.
  if (std::ferror(out) != 0) errno_ = errno != 0 ? errno : EIO;
}

bool CsvWriter::row(double time, const std::vector<double>& values) {
  if (errno_ != 0) return false;
  std::FILE* out = file_.stream();
  // std::to_chars with a precision writes what "%.12g" writes, in the C
  // locale, at a fraction of printf's cost: formatting was about 40 % of a
  // run that saves every step.
  line_.resize(kFieldWidth * (values.size() + 1));
  // line_ is sized to kFieldWidth bytes per field, time included, and `end` bounds each to_chars
  // call.
  char* end = line_.data() + line_.size();
  // In general format with precision 12, 0.1 prints as 0.1 and 1e-15 as 1e-15, as %.12g would
  // print them.
  char* next = std::to_chars(line_.data(), end, time, std::chars_format::general, 12).ptr;
  for (double value : values) {
    *next++ = ',';
    next = std::to_chars(next, end, value, std::chars_format::general, 12).ptr;
  }
  *next++ = '\n';
  // A full disk shows when the buffer is written out, at some later row.
  const auto length = static_cast<std::size_t>(next - line_.data());
  // A failed write keeps its errno: later rows return false at once, and finish() throws that
  // error.
  if (std::fwrite(line_.data(), 1, length, out) != length || std::ferror(out) != 0) {
    errno_ = errno != 0 ? errno : EIO;
    return false;
  }
  ++rows_;
  return true;
}

void CsvWriter::finish() {
  if (errno_ != 0) throw OutputError("cannot write " + file_.path() + ": " + std::strerror(errno_));
  file_.commit();
}

std::string gnuplotQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A gnuplot single-quoted string doubles its quote, so it's becomes 'it''s'. Control
      // characters such as line breaks become spaces.
      quoted += "''";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      quoted += ' ';
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::vector<std::size_t> plottedSignals(const std::vector<std::string>& names, const PlotOptions& options) {
  std::vector<std::size_t> chosen;
  // Without --plot-signals, every saved signal is plotted in its saved order.
  if (options.signals.empty()) {
    for (std::size_t k = 0; k < names.size(); ++k) chosen.push_back(k);
    return chosen;
  }
  for (const auto& wanted : options.signals) {
    // Names match regardless of case, and the first saved name that matches wins. A name asked for
    // twice is plotted twice.
    const auto found = std::find_if(names.begin(), names.end(),
                                    [&](const std::string& name) { return toUpper(name) == toUpper(wanted); });
    if (found == names.end())
      throw OutputError(withCloseNames("--plot-signals: '" + wanted + "' is not a saved signal", wanted, names));
    chosen.push_back(static_cast<std::size_t>(found - names.begin()));
  }
  return chosen;
}

std::string plotCsvScript(const std::string& csvPath, const std::string& title, const std::vector<Signal>& signals,
                          const PlotOptions& options) {
  std::vector<std::string> names;
  for (const auto& signal : signals) names.push_back(signal.name);
  // One panel per unit, in the order the units first appear.
  std::vector<std::string> units;
  std::map<std::string, std::vector<std::size_t>> columns;
  for (const std::size_t s : plottedSignals(names, options)) {
    if (columns.count(signals[s].unit) == 0) units.push_back(signals[s].unit);
    // Columns are numbered from 1 and column 1 is time, so signal s is CSV column s + 2.
    columns[signals[s].unit].push_back(s + 2);
  }
  if (units.empty()) throw OutputError("nothing to plot: no saved signals");

  std::ostringstream script;
  script << gnuplotPanels(units.size(), title);
  for (std::size_t u = 0; u < units.size(); ++u) {
    const auto& list = columns[units[u]];
    // Each panel's text from gnuplotPanel ends in "plot ", so the curves follow on that same line.
    // Only the last panel gets the time axis label.
    script << gnuplotPanel(units[u], u + 1 == units.size(), list.size(), options);
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (k > 0) script << ", ";
      const Signal& signal = signals[list[k] - 2];
      // skip 1 passes over the CSV's header row.
      script << gnuplotQuoted(csvPath) << " skip 1 using 1:" << list[k] << " with lines lw 1.5 title "
             << gnuplotQuoted(columnTitle(signal.name, signal.unit));
    }
    script << "\n";
  }
  script << "unset multiplot\n";
  return script.str();
}

void plotCsv(const std::string& csvPath, const std::string& pngPath, const std::string& title,
             const std::vector<Signal>& signals, const PlotOptions& options) {
  runGnuplot(plotCsvScript(csvPath, title, signals, options), pngPath);
}

std::string gnuplotPanels(std::size_t panels, const std::string& title) {
  std::ostringstream script;
  // The height grows with the panels: three panels give 140 + 660 = 800 pixels.
  const int height = 140 + 220 * static_cast<int>(panels);
  script << "set terminal pngcairo size 1000," << height << " noenhanced font 'sans,9'\n";
  script << "set datafile separator ','\n";
  script << "set grid\nset key inside top right horizontal opaque box samplen 2\n";
  script << "set lmargin 12\nset rmargin 4\n";
  // The terminal must be the first line, because runGnuplot inserts the output file after the
  // first line break.
  script << "set multiplot layout " << panels << ",1 title " << gnuplotQuoted(title) << "\n";
  return script.str();
}

namespace {

// The y axis' label: the quantity a unit of quorvel-sim's signals measures.
std::string quantityLabel(const std::string& unit) {
  static const std::map<std::string, std::string> quantities = {
      {"V", "voltage"},        {"A", "current"}, {"rad/s", "angular velocity"}, {"Nm", "torque"},
      {"rad", "angle"},        {"Vs", "flux linkage"}, {"rad/s^2", "angular acceleration"}, {"V/s", "voltage slope"},
      {"A/s", "current slope"}};
  if (unit.empty()) return "value";
  const auto found = quantities.find(unit);
  // A known unit gets its quantity before the bracket, as in "torque [Nm]". An unknown unit gives
  // just "[unit]", and no unit gives "value".
  return (found != quantities.end() ? found->second + " " : std::string()) + "[" + unit + "]";
}

}  // namespace

std::string gnuplotPanel(const std::string& unit, bool last, std::size_t keyEntries, const PlotOptions& options) {
  std::ostringstream panel;
  panel << "set ylabel " << gnuplotQuoted(quantityLabel(unit)) << "\n"
        << (last ? "set xlabel 'time [s]'\n" : "unset xlabel\n");
  // The legend's rows (four entries each) get a band of their own above the
  // curves, so that it covers none of them.
  constexpr std::size_t kKeyColumns = 4;
  // The row count rounds up: 5 entries make 2 rows, so the top offset is 0.06 + 0.24 = 0.30 of the
  // graph.
  const std::size_t rows = (keyEntries + kKeyColumns - 1) / kKeyColumns;
  panel << "set key maxcols " << kKeyColumns << "\nset offsets 0, 0, graph " << 0.06 + 0.12 * static_cast<double>(rows)
        << ", graph 0.05\n";
  auto end = [](double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.12g", t);
    // A bound that is not finite, such as infinity, becomes "*", gnuplot's automatic end of the
    // range.
    return std::isfinite(t) ? std::string(text) : std::string("*");
  };
  panel << "set xrange [" << end(options.from) << ":" << end(options.to) << "]\n";
  panel << "plot ";
  return panel.str();
}

void runGnuplot(const std::string& scriptText, const std::string& pngPath) {
  OutputFile png(pngPath, OutputFile::Kind::Final);
  OutputFile scriptFile("plot.gp", OutputFile::Kind::Scratch);
  // The picture is drawn under the temporary name, set after the terminal.
  const std::size_t terminalEnd = scriptText.find('\n') + 1;
  // set output goes right after the terminal line, naming the PNG's temporary path. If the script
  // has no line break, find returns npos, npos + 1 wraps to 0, and set output then comes first.
  const std::string text = scriptText.substr(0, terminalEnd) + "set output " + gnuplotQuoted(png.writtenPath()) +
                           "\n" + scriptText.substr(terminalEnd);
  std::fputs(text.c_str(), scriptFile.stream());
  // Committing writes the script out so that gnuplot can read it. The scratch file remains until
  // scriptFile goes out of scope.
  scriptFile.commit();
  char program[] = "gnuplot";
  std::string scriptPath = scriptFile.writtenPath();
  char* argv[] = {program, scriptPath.data(), nullptr};
  pid_t pid;
  // posix_spawnp searches PATH for gnuplot and passes on this process's environment. It returns an
  // error number rather than setting errno.
  const int spawned = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (spawned != 0)
    throw OutputError(std::string("cannot run gnuplot (Debian package gnuplot-nox): ") + std::strerror(spawned));
  int status = 0;
  // waitpid returns EINTR on a stop signal: gnuplot is stopped with us.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    if (stopRequested()) ::kill(pid, SIGTERM);
  // A stop requested while gnuplot ran throws, so the PNG's temporary is dropped uncommitted.
  if (stopRequested()) throw OutputError("stopped by a signal while drawing " + pngPath);
  // An abnormal end or a nonzero exit status also leaves the PNG uncommitted.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw OutputError("gnuplot failed to draw " + pngPath);
  // Only now is the picture renamed onto pngPath.
  png.commit();
}

std::string summaryText(const RunStatistics& stats, const Circuit& circuit) {
  std::string text;
  char line[400];
  auto add = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    text += line;
  };
  const long rejected = stats.rejectedTruncation + stats.rejectedNewton + stats.rejectedPlugin + stats.rejectedEvent;
  add("summary of %s\n", circuit.netlist().file.c_str());
  // transient is dereferenced here, so the netlist must have a .tran.
  add("  simulated time          %.6g s of %.6g s\n", stats.finalTime, circuit.netlist().transient->stop);
  add("  unknowns                %zu (%zu plug-in instances)\n", circuit.unknowns.size(), circuit.instances.size());
  add("  steps accepted          %ld (%ld at hmin = %.3g s; max step %.3g s)\n", stats.accepted, stats.acceptedAtHmin,
      stats.hmin, stats.maxStep);
  add("  steps rejected          %ld (plug-in step halving %ld, truncation error %ld, Newton %ld, event location %ld)\n",
      rejected, stats.rejectedPlugin, stats.rejectedTruncation, stats.rejectedNewton, stats.rejectedEvent);
  if (stats.events > 0) add("  switch and diode events %ld\n", stats.events);
  if (stats.recoveries > 0) add("  gmin stepping           %ld time points (Newton failed at hmin)\n", stats.recoveries);
  if (stats.heldChanges > 0) add("  held outputs changed    %ld times (clock ticks and modulator edges)\n", stats.heldChanges);
  // With no accepted steps the line prints 0 per step instead of dividing by zero.
  const double perStep = stats.accepted > 0 ? static_cast<double>(stats.newtonIterations) / static_cast<double>(stats.accepted) : 0.0;
  add("  Newton iterations       %ld (%.2f per accepted step)\n", stats.newtonIterations, perStep);
  add("  Evaluate calls          %ld\n", stats.evaluateCalls);
  add("  matrix factorisations   %ld (%ld more kept, the matrix unchanged, and %ld steps begun on an earlier step's); "
      "solves %ld\n",
      stats.factorizations, stats.factorizationsKept, stats.earlierFactors, stats.solves);
  int counts[4] = {0, 0, 0, 0};
  // Levels are clamped into 0..3, so a level outside that range counts as 0 or as an error. Level
  // 0 is counted but does not appear in the listed totals.
  for (const auto& message : circuit.messages) counts[std::clamp(message.level, 0, 3)]++;
  add("  plug-in messages        %zu (notices %d, warnings %d, errors %d)\n", circuit.messages.size(), counts[1],
      counts[2], counts[3]);
  constexpr std::size_t kListed = 8;
  for (std::size_t k = 0; k < circuit.messages.size() && k < kListed; ++k) {
    const auto& message = circuit.messages[k];
    // Any level other than 1 or 2 is listed as an error, level 0 included.
    const char* severity = message.level == 1 ? "notice" : message.level == 2 ? "warning" : "error";
    std::string body = message.text;
    // Line breaks become spaces so that each message stays on one summary line.
    for (char& c : body)
      if (c == '\n') c = ' ';
    add("    %-7s %s\n", severity, body.c_str());
  }
  if (circuit.messages.size() > kListed) add("    ... and %zu more\n", circuit.messages.size() - kListed);
  // The per-step time is 1e6 × seconds / steps: 2 s over 400000 steps gives 5.00 us per step.
  const double micro = stats.accepted > 0 ? 1e6 * stats.wallSeconds / static_cast<double>(stats.accepted) : 0.0;
  add("  wall time               %.3f s (%.2f us per accepted step)\n", stats.wallSeconds, micro);
  if (!stats.failure.empty()) add("  FAILED                  %s\n", stats.failure.c_str());
  return text;
}

}  // namespace qsim
