#pragma once
// quorvel-sim run as a user runs it: a netlist written to a scratch
// directory, the executable started on it, its exit code, output and CSV.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace simtest {

namespace fs = std::filesystem;

struct Csv {
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;
  // The column whose header starts with `name` followed by " [" or the end.
  std::size_t column(const std::string& name) const {
    for (std::size_t c = 0; c < header.size(); ++c)
      if (header[c] == name || header[c].rfind(name + " [", 0) == 0) return c;
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  double at(std::size_t row, const std::string& name) const { return rows[row][column(name)]; }
  double last(const std::string& name) const { return rows.back()[column(name)]; }
};

struct SimRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  Csv csv;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A CSV as quorvel-sim writes it; an empty field reads as NaN.
inline Csv readCsv(const fs::path& path) {
  Csv csv;
  std::ifstream in(path);
  std::string line;
  if (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) csv.header.push_back(field);
  }
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::stringstream fields(line + ",");
    std::string field;
    while (std::getline(fields, field, ','))
      row.push_back(field.empty() ? std::numeric_limits<double>::quiet_NaN() : std::stod(field));
    csv.rows.push_back(row);
  }
  return csv;
}

inline std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The number that follows `marker` (after blanks) in `text`, from `from`
// on; `from` is moved past it. NaN when the marker is missing. (Plain
// string search: GCC's sanitizer build warns inside std::regex.)
inline double numberAfter(const std::string& text, const std::string& marker, std::size_t& from) {
  const std::size_t at = text.find(marker, from);
  if (at == std::string::npos) return std::nan("");
  std::size_t used = 0;
  const double value = std::stod(text.substr(at + marker.size()), &used);
  from = at + marker.size() + used;
  return value;
}

// A divider inside a divider: DIV is RT (in two halves, around its own
// node MID) over RB; PAIR chains two DIVs whose resistances come from
// PAIR's parameter K, one of them through a local .param.
inline constexpr const char* kDividers =
    ".subckt DIV top bot params: RT=1k RB=1k\n"
    "R1 top mid {RT/2}\n"
    "R3 mid bot {RT/2}\n"
    "R2 bot 0 {RB}\n"
    ".ends\n"
    ".subckt PAIR in out params: K=1\n"
    ".param KB={2*K}\n"
    "X1 in mid DIV RT={K*1k} RB={KB*1k}\n"
    "X2 mid out DIV RT=1k RB={KB*1k}\n"
    ".ends\n";

// 40 levels of .func, F1 to F40, each calling the level below twice: with
// the argument a, then with `second`.
inline std::string functionLevels(const std::string& second) {
  std::string text = ".func f0(a) {a}\n";
  for (int k = 1; k <= 40; ++k) {
    const std::string below = std::string("f").append(std::to_string(k - 1));
    text.append(".func f").append(std::to_string(k)).append("(a) {").append(below).append("(a) + ");
    text.append(below).append("(").append(second).append(")}\n");
  }
  return text;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("quorvel-sim-test-" + std::to_string(getpid()) + "-" + name);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs a program with stdout and stderr captured, in `cwd` when given.
  // The child is started and awaited; `started` may act on it meanwhile.
  SimRun spawn(std::vector<std::string> args, const fs::path& cwd = {},
               const std::function<void(pid_t)>& started = nullptr) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    SimRun result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      if (started) started(pid);
      int status = 0;
      waitpid(pid, &status, 0);
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

  // Runs quorvel-sim on the netlist, with `arguments` after the CSV option,
  // and reads its CSV.
  SimRun run(const std::string& netlist, const std::vector<std::string>& arguments = {},
             const std::string& name = "circuit.cir") {
    const fs::path input = write(name, netlist);
    const fs::path csv = dir_ / "out.csv";
    fs::remove(csv);
    std::vector<std::string> args = {QUORVEL_SIM, "run", input.string(), "--csv", csv.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    SimRun result = spawn(args);
    result.csv = readCsv(csv);
    return result;
  }

  fs::path dir_;
};

}  // namespace simtest
