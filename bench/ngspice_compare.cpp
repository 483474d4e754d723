// Two circuits in quorvel-sim and in ngspice (batch mode), whose netlists
// write the machine as d/q behavioural sources: the averaged-inverter drive
// of examples/foc_averaged.cir, and a machine on a stiff grid taking a load
// step. For each: processor time per simulated second, from reading
// the netlist to the end of the run (the machine is shared: wall time
// would measure the neighbours), Newton iterations
// per step, and each run's largest deviation of the speed from a reference
// run of quorvel-sim at tight tolerances. Skipped where ngspice is missing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/circuit.h"
#include "reader/parser.h"
#include "solver/transient.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Trajectory {
  std::vector<double> time, speed;
  double at(double t) const {
    const auto upper = std::upper_bound(time.begin(), time.end(), t);
    if (upper == time.begin()) return speed.front();
    if (upper == time.end()) return speed.back();
    const auto k = static_cast<std::size_t>(upper - time.begin());
    const double f = (t - time[k - 1]) / (time[k] - time[k - 1]);
    return speed[k - 1] + f * (speed[k] - speed[k - 1]);
  }
};

struct Result {
  double seconds = 0.0;  // processor time, user and system
  long steps = 0;
  long newton = 0;
  Trajectory trajectory;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The netlist with its .tran line replaced and further lines added.
std::string adapted(const std::string& text, const std::string& tran, const std::string& extra) {
  std::stringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind(".tran", 0) == 0) line = tran + "\n" + extra;
    if (line.rfind(".save", 0) == 0) line = ".save XM.OMEGA";
    out += line + "\n";
  }
  return out;
}

Result runQuorvel(const std::string& text, const fs::path& file) {
  const std::clock_t started = std::clock();
  qsim::Expressions expressions;
  qsim::Netlist netlist = qsim::parseNetlist(text, file.string(), expressions);
  qsim::Circuit circuit(netlist, expressions, qsim::CircuitOptions{"", false});
  Result result;
  qsim::RunControl control;
  control.sink = [&](double t, const std::vector<double>& values) {
    result.trajectory.time.push_back(t);
    result.trajectory.speed.push_back(values[0]);
  };
  const qsim::RunStatistics stats = qsim::runTransient(circuit, control);
  result.seconds = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
  if (!stats.failure.empty()) throw std::runtime_error("quorvel-sim: " + stats.failure);
  result.steps = stats.accepted;
  result.newton = stats.newtonIterations;
  return result;
}

// ngspice -b in a scratch directory; false when ngspice cannot be started.
bool runNgspice(const fs::path& netlist, Result& result) {
  const fs::path dir = fs::temp_directory_path() / ("quorvel-ngspice-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "log.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "ngspice", batch = "-b", input = fs::absolute(netlist).string();
  char* argv[] = {program.data(), batch.data(), input.data(), nullptr};
  pid_t pid;
  const int spawned = posix_spawnp(&pid, "ngspice", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    fs::remove_all(dir);
    return false;
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  result.seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  const std::string text = slurp(log);
  auto number = [&](const char* label) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(std::string(label) + R"(\s*=\s*([0-9.eE+-]+))")))
      throw std::runtime_error(std::string("ngspice printed no '") + label + "'");
    return std::stod(match[1]);
  };
  result.steps = static_cast<long>(number("Transient timepoints"));
  result.newton = static_cast<long>(number("Transient iterations"));
  std::ifstream data(dir / "ngspice_speed.txt");
  double t, w;
  while (data >> t >> w) {
    result.trajectory.time.push_back(t);
    result.trajectory.speed.push_back(w);
  }
  fs::remove_all(dir);
  return !result.trajectory.time.empty();
}

double deviation(const Trajectory& run, const Trajectory& reference) {
  double worst = 0.0;
  for (std::size_t k = 0; k < run.time.size(); ++k)
    worst = std::max(worst, std::fabs(run.speed[k] - reference.at(run.time[k])));
  return worst;
}

struct Case {
  const char* name;
  fs::path quorvel;     // the netlist of quorvel-sim
  fs::path ngspice;     // the same circuit for ngspice
  double simulated;     // s, the length of both runs
  const char* tran;     // .tran of quorvel-sim's run, as in the netlist
  const char* reference;  // .tran of the reference run
};

}  // namespace

int main() {
  const fs::path peers = fs::path(QUORVEL_BENCH) / "ngspice";
  const Case cases[] = {
      {"averaged-inverter drive", fs::path(QUORVEL_EXAMPLES) / "foc_averaged.cir", peers / "foc_averaged_ngspice.cir",
       0.3, ".tran 20u 0.3", ".tran 20u 0.3 0 2u"},
      {"machine on the grid", peers / "pmsm_grid_quorvel.cir", peers / "pmsm_grid_ngspice.cir", 1.0,
       ".tran 20u 1 0 20u", ".tran 20u 1 0 5u"},
  };
  try {
    for (const Case& c : cases) {
      Result ngspice;
      if (!runNgspice(c.ngspice, ngspice)) {
        std::printf("ngspice not found: the comparison is skipped (Debian package ngspice)\n");
        return 0;
      }
      const std::string text = slurp(c.quorvel);
      const Result reference = runQuorvel(adapted(text, c.reference, ".options reltol=1e-7"), c.quorvel);
      const Result quorvel = runQuorvel(adapted(text, c.tran, ""), c.quorvel);
      std::printf("%s, %.1f s simulated; speed deviation from quorvel-sim at reltol 1e-7\n", c.name, c.simulated);
      std::printf("  %-12s %14s %10s %14s %16s\n", "simulator", "CPU s/sim. s", "steps", "Newton/step",
                  "max |dw| rad/s");
      for (const auto& [name, r] : {std::pair<const char*, const Result&>{"quorvel-sim", quorvel}, {"ngspice", ngspice}})
        std::printf("  %-12s %14.4f %10ld %14.2f %16.3g\n", name, r.seconds / c.simulated, r.steps,
                    static_cast<double>(r.newton) / static_cast<double>(r.steps),
                    deviation(r.trajectory, reference.trajectory));
      std::printf("  quorvel-sim is %.1f times faster per simulated second\n\n", ngspice.seconds / quorvel.seconds);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ngspice_compare: %s\n", error.what());
    return 1;
  }
  return 0;
}
