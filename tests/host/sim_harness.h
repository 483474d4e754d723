/*
 * Each SimTest gets its own scratch directory in SetUp and loses it in TearDown, so write and run
 * are only usable between the two. run writes the netlist, starts QUORVEL_SIM with stdout and
 * stderr redirected to files in that directory, waits for it, then reads those files and the CSV
 * into a SimRun. Csv keeps the header as text and every later row as doubles, looked up by column
 * name.
 */
#pragma once
// Runs the built quorvel-sim on netlists written into a scratch directory
// and reads what it leaves: exit code, stdout, stderr and the CSV.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Csv {
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;
  // The column whose header starts with `name` followed by " [" or the end.
  std::size_t column(const std::string& name) const {
    // The first matching header wins, so a header like "V(OUT) [V]" answers to "V(OUT)".
    for (std::size_t c = 0; c < header.size(); ++c)
      if (header[c] == name || header[c].rfind(name + " [", 0) == 0) return c;
    // A missing column records a test failure but returns column 0, so the caller still gets a
    // value and the test carries on.
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  double at(std::size_t row, const std::string& name) const { return rows[row][column(name)]; }
  double last(const std::string& name) const { return rows.back()[column(name)]; }
};

struct SimRun {
  // Stays -1 when the spawn fails or the child ends by a signal.
  int exitCode = -1;
  std::string out;
  std::string err;
  Csv csv;
};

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
    // The extra comma keeps a trailing empty field. For example, "1,," becomes "1,,," and yields
    // 1, NaN, NaN rather than dropping the last field.
    std::stringstream fields(line + ",");
    std::string field;
    while (std::getline(fields, field, ','))
      row.push_back(field.empty() ? std::numeric_limits<double>::quiet_NaN() : std::stod(field));
    csv.rows.push_back(row);
  }
  return csv;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the directories of concurrently running test binaries apart.
    dir_ = fs::temp_directory_path() / ("quorvel-sim-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }

  // Runs quorvel-sim on the netlist with `extra` arguments and reads its CSV.
  SimRun run(const std::string& netlist, const std::string& name = "circuit.cir",
             const std::vector<std::string>& extra = {}) {
    const fs::path input = write(name, netlist);
    const fs::path csv = dir_ / "out.csv", out = dir_ / "stdout", err = dir_ / "stderr";
    // Removing the CSV first means a run that writes none reads back an empty Csv, not an earlier
    // run's rows.
    fs::remove(csv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {QUORVEL_SIM, "run", input.string(), "--csv", csv.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    SimRun result;
    // The path is used as given, without a PATH search.
    if (posix_spawn(&pid, QUORVEL_SIM, &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read only after waitpid, so the child has finished writing both files.
    result.out = slurp(out);
    result.err = slurp(err);
    result.csv = readCsv(csv);
    return result;
  }

  fs::path dir_;
};

}  // namespace
