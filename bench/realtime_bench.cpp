// The drives against the clock on the wall: each example run by quorvel-sim
// as a user runs it (reading, building, simulating, the summary; no CSV),
// its processor time (user and system, best of three: the machine is
// shared) set against the time it simulates, with the solver's counts per
// simulated carrier period and per change of the held outputs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  double seconds = 0.0;  // processor time
  std::string summary;
};

Run runSim(const fs::path& netlist) {
  const fs::path out = fs::temp_directory_path() / ("quorvel-realtime-" + std::to_string(getpid()) + ".txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, netlist.parent_path().c_str());
  std::string program = QUORVEL_SIM, command = "run", input = netlist.string(), quiet = "--no-progress";
  char* argv[] = {program.data(), command.data(), input.data(), quiet.data(), nullptr};
  pid_t pid;
  Run run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
    throw std::runtime_error("cannot start " + program);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("quorvel-sim failed on " + input);
  run.seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  run.summary = text.str();
  fs::remove(out);
  return run;
}

// The first number after `label` in the summary; 0 if the line is missing.
double count(const std::string& summary, const char* label) {
  std::smatch match;
  if (!std::regex_search(summary, match, std::regex(std::string(label) + R"(\s+([0-9.eE+-]+))"))) return 0.0;
  return std::stod(match[1]);
}

struct Case {
  const char* netlist;
  double simulated;  // s
  double period;     // s, of the carrier
};

}  // namespace

int main() {
  const Case cases[] = {
      {"foc_digital.cir", 0.3, 100e-6},
      {"foc_digital_c.cir", 0.3, 100e-6},
      {"foc_digital_averaged.cir", 0.3, 100e-6},
      {"foc_switched.cir", 0.3, 100e-6},
  };
  std::printf("%-26s %9s %10s %10s %10s %10s %10s %10s\n", "example", "CPU s", "x realtime", "steps/T",
              "Newton/st", "rejected/T", "held chg/T", "events/T");
  try {
    for (const Case& c : cases) {
      const fs::path netlist = fs::path(QUORVEL_EXAMPLES) / c.netlist;
      if (!fs::exists(netlist)) continue;
      Run best;
      for (int k = 0; k < 3; ++k) {
        Run run = runSim(netlist);
        if (k == 0 || run.seconds < best.seconds) best = run;
      }
      const double periods = c.simulated / c.period;
      const double steps = count(best.summary, "steps accepted");
      std::printf("%-26s %9.3f %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f\n", c.netlist, best.seconds,
                  c.simulated / best.seconds, steps / periods,
                  count(best.summary, "Newton iterations") / std::max(steps, 1.0),
                  count(best.summary, "steps rejected") / periods,
                  count(best.summary, "held outputs changed") / periods,
                  count(best.summary, "switch and diode events") / periods);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "realtime_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
