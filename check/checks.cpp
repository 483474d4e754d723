/*
 * Runs a fixed sequence of checks on a plug-in reached through a PluginApi and returns one Result
 * per check. runChecks calls them in order and stops early when the exports, UDMInit, the
 * description walk or the Setup and Initialize check fail. Every check after the exports goes
 * through isolated: runIsolated runs it under the time limit, and the Result comes back as encoded
 * text. Inside that run, the test host's complaints collect in the shared hostFailures list, and
 * each check moves them into its own Result before returning. Each check builds a fresh TestHost
 * for every parameter text, so one instance never carries state into the next.
 */
#include "checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "isolation.h"
#include "test_host.h"
#if defined(_WIN32)
#include <windows.h>
// psapi.h needs the types of windows.h.
#include <psapi.h>
#else
#include <unistd.h>
#endif

namespace quorvel::check {
namespace {

using testing::EvaluateInputs;
using testing::PluginApi;
using testing::TestHost;

// What the test host finds wrong during a check (lock counts, answers that
// are not finite or out of range) collects here, each text once: a fault
// of every Evaluate would otherwise repeat over hundreds of calls.
std::vector<std::string> hostFailures;
// Installed as the test host's failure handler in isolated. The linear search drops a repeated
// text and keeps the order in which texts first appeared.
void collectFailure(const std::string& what) {
  if (std::find(hostFailures.begin(), hostFailures.end(), what) == hostFailures.end()) hostFailures.push_back(what);
}

// Six significant digits, so 1234567.0 prints as 1.23457e+06 and 0.25 as 0.25.
std::string text(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", v);
  return buffer;
}

// Only the check's name is set; every other field keeps Result's defaults.
Result named(const char* check) {
  Result r;
  r.check = check;
  return r;
}

std::string quoted(const std::string& parameters) { return "'" + parameters + "'"; }

// Fails `r` with `reason` unless it failed already; later reasons become notes.
void fail(Result& r, const std::string& reason) {
  // A Skip outcome is also replaced by Fail here, because only an existing Fail turns later
  // reasons into notes.
  if (r.outcome != Outcome::Fail) {
    r.outcome = Outcome::Fail;
    r.detail = reason;
  } else {
    r.notes.push_back(reason);
  }
}

// Moves the host failures collected so far into `r`.
void takeHostFailures(Result& r) {
  // Clearing the list matters because it is shared: without it, the next check in the same run
  // would inherit these failures.
  for (const std::string& f : hostFailures) fail(r, f);
  hostFailures.clear();
}

void takeErrorReports(const TestHost& host, Result& r, const std::string& when) {
  // Only reports at SeverityError or above count, and each one becomes its own failure, prefixed
  // by `when`.
  for (const testing::Report& report : host.reports)
    if (report.level >= SeverityError) fail(r, when + " reported an error: " + report.text);
}

std::unique_ptr<TestHost> newHost(const PluginApi& api, const Description& description, const Options& options) {
  // The host uses the default vector layout and the description's pin count, and it copies the
  // user's values from the options.
  auto host = std::make_unique<TestHost>(api, testing::VectorLayout{}, description.pinCount());
  host->values = options.values;
  return host;
}

// The names are joined with commas, so {"A","B"} gives "missing: A, B". The early return means the
// version and model options are read only when nothing is missing.
Result checkExports(const PluginApi& api, const std::vector<std::string>& missing) {
  Result r = named("exports");
  if (!missing.empty()) {
    std::string names;
    for (const std::string& m : missing) {
      if (!names.empty()) names += ", ";
      names += m;
    }
    fail(r, "missing: " + names);
    return r;
  }
  r.detail = "5 of 5; GetVersionNumber " + std::to_string(api.version()) + ", UDCmodelOpt " +
             std::to_string(api.modelOptions());
  return r;
}

Result checkInit(const PluginApi& api) {
  Result r = named("UDMInit");
  // 0xFFFF is preset in every field, so a field UDMInit leaves unwritten keeps it. A block size
  // still at 0xFFFF, or at 0, fails.
  InitInfo info{0xFFFF, 0xFFFF, 0xFFFF};
  const std::int32_t status = api.init(nullptr, nullptr, &info);
  r.detail = "interface " + std::to_string(info.interfaceVersion) + ", instance block " +
             std::to_string(info.instanceBlockSize) + " bytes, flags " + std::to_string(info.initFlags);
  if (status != 0) fail(r, "returned " + std::to_string(status));
  if (info.instanceBlockSize == 0 || info.instanceBlockSize == 0xFFFF)
    fail(r, "instance block size " + std::to_string(info.instanceBlockSize) + " not filled in");
  if (info.interfaceVersion != api.version())
    fail(r, "interface version " + std::to_string(info.interfaceVersion) + " differs from GetVersionNumber " +
                std::to_string(api.version()));
  return r;
}

// Setup and Initialize for every parameter text: the counts Setup announces
// against what Initialize declares.
Result checkDeclaration(const PluginApi& api, const Description& d, const Options& options) {
  Result r = named("Setup and Initialize");
  for (const std::string& parameters : options.parameterTexts) {
    auto host = newHost(api, d, options);
    const std::int32_t setup = host->setup(parameters.c_str());
    const std::string where = quoted(parameters) + ": ";
    if (setup != StatusOk) fail(r, where + "Setup returned " + std::to_string(setup));
    // The entry count must lie in 1..4000. Otherwise the entries cannot be walked, so this
    // parameter text stops here.
    if (host->entryCount() <= 0 || host->entryCount() > 4000) {
      fail(r, where + "Setup announced " + std::to_string(host->entryCount()) + " Jacobian entries");
      continue;
    }
    // Every row and column is preset to -7 before Initialize. An entry still at -7 in both
    // afterwards was never declared. An entry with only one of the two at -7 fails the range test
    // below instead.
    constexpr std::int32_t kUnwritten = -7;
    host->markEntryIndices(kUnwritten, kUnwritten);
    const std::int32_t init = host->initialize();
    if (init != StatusOk) fail(r, where + "Initialize returned " + std::to_string(init));
    takeErrorReports(*host, r, where + "Setup or Initialize");
    int undeclared = 0;
    for (int k = 0; k < host->entryCount(); ++k) {
      const testing::Entry e = host->entry(k);
      if (e.row == kUnwritten && e.column == kUnwritten) {
        ++undeclared;
        continue;
      }
      if (e.row < 0 || e.row >= host->variableCount() || e.column < 0 || e.column >= host->variableCount())
        fail(r, where + "entry " + std::to_string(k) + " at (" + std::to_string(e.row) + "," +
                    std::to_string(e.column) + ") lies outside the " + std::to_string(host->variableCount()) +
                    " unknowns");
      // Any flag bit outside EntryInRhs and EntryDerivative fails the entry.
      if ((e.flags & ~(EntryInRhs | EntryDerivative)) != 0)
        fail(r, where + "entry " + std::to_string(k) + " carries flag bits " + std::to_string(e.flags));
    }
    if (undeclared > 0)
      fail(r, where + std::to_string(undeclared) + " of the " + std::to_string(host->entryCount()) +
                  " announced entries were not declared");
    // Rewritten for each text while the check passes, so the detail reports the counts of the last
    // text. Internal unknowns are the variables beyond the pins.
    if (r.outcome == Outcome::Pass)
      r.detail = std::to_string(host->variableCount() - d.pinCount()) + " internal unknowns, " +
                 std::to_string(host->entryCount()) + " entries declared";
  }
  takeHostFailures(r);
  return r;
}

// Every call type, unknown ones included, and every call type with each
// second-level handle missing: the lock count of every block afterwards is
// what it was before (the test host compares them after each call).
Result checkLockCounts(const PluginApi& api, const Description& d, const Options& options) {
  Result r = named("lock counts");
  // Counts one for Setup and Initialize together, one for each call in the loop, and one for
  // Release. It feeds only the detail text.
  int calls = 0;
  for (const std::string& parameters : options.parameterTexts) {
    auto host = newHost(api, d, options);
    host->setup(parameters.c_str());
    host->initialize();
    ++calls;
    // Round 0 keeps both handles, round 1 zeroes the data handle and round 2 zeroes the Jacobian
    // handle. The handles are saved first and restored after each round, so every round starts
    // from a complete record.
    for (int missing = 0; missing < 3; ++missing) {
      const GlobalHandle data = host->dataHandle();
      const GlobalHandle jacobian = host->jacobianHandle();
      host->editRecord([&](HostInstanceRecord& record) {
        if (missing == 1) record.dataHandle = 0;
        if (missing == 2) record.jacobianHandle = 0;
      });
      for (std::int32_t type = 0; type <= 8; ++type) {
        if (type == CallSetup || type == CallRelease) continue;  // they would end the instance
        // Only FindOutput receives this name, which no output carries; every other call type gets
        // a null pointer.
        char name[] = "no output of this name";
        double in[6] = {1.0, 1e-3, 1e-3, 1e3, 1.0, 1e-3};
        double out[2] = {0.0, 0.0};
        host->call(type, type == CallFindOutput ? name : nullptr, in, out);
        ++calls;
      }
      host->editRecord([&](HostInstanceRecord& record) {
        record.dataHandle = data;
        record.jacobianHandle = jacobian;
      });
    }
    host->release();
    ++calls;
  }
  // The detail is set unconditionally; any lock mismatch the host found arrives through
  // hostFailures, and takeHostFailures then turns the result into a Fail.
  r.detail = std::to_string(calls) + " calls, every block back to its count";
  takeHostFailures(r);
  return r;
}

// x is uniform in [-3, 3) and xdot in [-150, 150), so the derivative terms are exercised at larger
// magnitudes.
void randomise(TestHost& host, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  for (int i = 0; i < host.variableCount(); ++i) {
    host.setX(i, u(rng));
    host.setXdot(i, 50.0 * u(rng));
  }
}

// Cells given with --accept are matched by exact row and column through a linear scan.
bool accepted(const Options& options, int row, int column) {
  return std::any_of(options.accepted.begin(), options.accepted.end(),
                     [&](const testing::Cell& c) { return c.row == row && c.column == column; });
}

// The assembled Jacobian against central differences of the residual the
// host forms. A cell whose one-sided differences disagree switches inside
// the step (a friction band, a limit): it is named, not failed. Cells the
// user accepts are named too. The minimum step equals the step, so no
// Evaluate asks for a smaller one.
Result checkJacobian(const PluginApi& api, const Description& d, const Options& options) {
  Result r = named("Jacobian");
  // Seeded from the options, so one seed reproduces the same random iterates.
  std::mt19937 rng(options.seed);
  int points = 0;
  struct Seen {
    int count = 0;
    testing::Mismatch example{};
    std::string parameters;
  };
  std::map<std::pair<int, int>, Seen> wrong, switching, acceptedSeen;
  for (const std::string& parameters : options.parameterTexts) {
    for (int iterate = 0; iterate < options.iterates; ++iterate) {
      // A new host per iterate means each point is judged on a fresh instance after Setup and
      // Initialize.
      auto host = newHost(api, d, options);
      host->setup(parameters.c_str());
      host->initialize();
      randomise(*host, rng);
      const EvaluateInputs inputs{0.25, 1e-3, 2e3, 1.0, 1e-3};
      for (const testing::Mismatch& m : testing::compareWithFiniteDifferences(*host, inputs, {}, 1e-6)) {
        // Sorting order: accepted cells first, then switching cells, then wrong ones. A cell
        // switches when its one-sided slopes differ by more than 1e-3 times max(1, |forward|,
        // |backward|). For example, forward 2.0 and backward 1.99 give a threshold of 0.002 and a
        // gap of 0.01, so the cell is switching.
        const double oneSided = std::max({1.0, std::fabs(m.forward), std::fabs(m.backward)});
        auto& into = accepted(options, m.row, m.column)                    ? acceptedSeen
                     : std::fabs(m.forward - m.backward) > 1e-3 * oneSided ? switching
                                                                           : wrong;
        Seen& seen = into[{m.row, m.column}];
        // Every occurrence is counted, but only the first mismatch and its parameter text are kept
        // as the example.
        if (seen.count++ == 0) {
          seen.example = m;
          seen.parameters = parameters;
        }
      }
      ++points;
    }
  }
  // Cells are listed as row:column separated by spaces, in the map's order: by row, then by
  // column.
  auto cells = [](const std::map<std::pair<int, int>, Seen>& s) {
    std::string t;
    for (const auto& [cell, seen] : s) {
      if (!t.empty()) t += ' ';
      t += std::to_string(cell.first);
      t += ':';
      t += std::to_string(cell.second);
    }
    return t;
  };
  const std::string total = std::to_string(points);
  // Only wrong cells fail the check; switching and accepted cells add notes and nothing more.
  if (wrong.empty()) {
    r.detail = total + " random iterates agree with central differences of the residual";
  } else {
    fail(r, std::to_string(wrong.size()) + " cells (row:column) differ from the residual's slope: " + cells(wrong));
    for (const auto& [cell, seen] : wrong)
      r.notes.push_back(std::to_string(cell.first) + ":" + std::to_string(cell.second) + " at " +
                        std::to_string(seen.count) + " of " + total + " iterates, e.g. " +
                        text(seen.example.assembled) + " where the slope is " + text(seen.example.finiteDifference) +
                        " (parameters " + quoted(seen.parameters) + ")");
  }
  if (!switching.empty()) r.notes.push_back("switch within the difference step, not failed: " + cells(switching));
  if (!acceptedSeen.empty()) r.notes.push_back("differ, accepted with --accept: " + cells(acceptedSeen));
  takeHostFailures(r);
  return r;
}

Result checkOutputs(const PluginApi& api, const Description& d, const Options& options) {
  Result r = named("outputs");
  const int count = static_cast<int>(d.outputs().size());
  for (const std::string& parameters : options.parameterTexts) {
    auto host = newHost(api, d, options);
    host->setup(parameters.c_str());
    host->initialize();
    // One Evaluate runs before any output is read, so GetOutput has computed values to return.
    host->evaluate(EvaluateInputs{1e-3, 1e-3, 1e3, 0.0, 1e-3});
    const std::string where = quoted(parameters) + ": ";
    // Output indices are 1-based: the k-th output of the description must be found at index k. On
    // a mismatch the check moves to the next output without reading this one.
    for (int k = 1; k <= count; ++k) {
      const std::string& name = d.outputs()[static_cast<std::size_t>(k - 1)].name;
      double index = -1.0;
      if (host->findOutput(name.c_str(), index) != StatusOk || index != k) {
        fail(r, where + "FindOutput(" + name + ") gave " + text(index) + ", expected " + std::to_string(k));
        continue;
      }
      double value = 0.0;
      const std::int32_t status = host->getOutput(index, value);
      if (status != StatusOk)
        fail(r, where + "GetOutput(" + std::to_string(k) + ") returned " + std::to_string(status));
      else if (!std::isfinite(value))
        fail(r, where + "output " + name + " is " + text(value));
    }
    // The status of this call is ignored; only the index matters, and an unknown name must give 0.
    double index = -1.0;
    host->findOutput("no output of this name", index);
    if (index != 0.0) fail(r, where + "FindOutput of an unknown name gave " + text(index) + ", expected 0");
    // 0 and count + 1 lie just outside the valid range 1..count, and both must be refused with
    // StatusBadOutputIndex.
    for (double bad : {0.0, count + 1.0}) {
      double value = -1.0;
      const std::int32_t status = host->getOutput(bad, value);
      if (status != StatusBadOutputIndex)
        fail(r, where + "GetOutput(" + text(bad) + ") returned " + std::to_string(status) + ", expected " +
                    std::to_string(StatusBadOutputIndex));
    }
  }
  if (r.outcome == Outcome::Pass) r.detail = std::to_string(count) + " outputs found by name and read";
  takeHostFailures(r);
  return r;
}

// Memory the process has taken from the system [bytes].
std::size_t processMemory() {
#if defined(_WIN32)
  // The commit charge (PrivateUsage of the extended record, which wine
  // leaves at 0).
  PROCESS_MEMORY_COUNTERS counters{};
  // A failed query returns 0, which checkCycles reads as memory that cannot be measured.
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PagefileUsage;
#else
  // The second field of statm is the resident page count, multiplied here by the page size. An
  // unreadable or unparsable file leaves it at 0.
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// Whole instance lives, Setup to Release, with every parameter text in
// turn: the process must not grow by more than 1 MiB once the first tenth
// has warmed up the allocators. Over the default 20000 cycles a plug-in
// that keeps 64 bytes per instance exceeds that.
Result checkCycles(const PluginApi& api, const Description& d, const Options& options) {
  Result r = named("create/Release cycles");
  constexpr std::size_t kLimit = 1024 * 1024;
  // The baseline is taken at the start of cycle warmUp: 2000 for 20000 cycles, and 1 for fewer
  // than 20. With a single cycle that point is never reached, before stays 0, and the check is
  // skipped.
  const int warmUp = std::max(1, options.cycles / 10);
  std::size_t before = 0;
  for (int cycle = 0; cycle < options.cycles; ++cycle) {
    if (cycle == warmUp) before = processMemory();
    // Parameter texts are used in rotation, which requires at least one text.
    const std::string& parameters =
        options.parameterTexts[static_cast<std::size_t>(cycle) % options.parameterTexts.size()];
    auto host = newHost(api, d, options);
    host->setup(parameters.c_str());
    host->initialize();
    host->evaluate(EvaluateInputs{1e-3, 1e-3, 1e3, 0.0, 1e-3});
    host->acceptStep();
    host->release();
  }
  const std::size_t after = processMemory();
  // Signed, so memory returned to the system shows up as negative growth. Dividing by 1024
  // truncates to whole KiB.
  const long long growth = static_cast<long long>(after) - static_cast<long long>(before);
  r.detail = std::to_string(options.cycles) + " cycles, process grew by " + std::to_string(growth / 1024) +
             " KiB after the first " + std::to_string(warmUp);
  // Skip replaces the detail written just above.
  if (before == 0 || after == 0) {
    r.outcome = Outcome::Skip;
    r.detail = "the process's memory cannot be read here";
  } else if (growth > static_cast<long long>(kLimit)) {
    fail(r, "process grew by " + std::to_string(growth / 1024) + " KiB over " +
                std::to_string(options.cycles - warmUp) + " instances: memory is kept after Release");
  }
  takeHostFailures(r);
  return r;
}

}  // namespace

// The description must meet these rules: each name is unique within its kind, kinds lie in range
// and appear as pins, then parameters, then outputs, every pin has a nature, the null end comes
// within kMaxEntries, and at least one pin exists. On any failure an empty Description is
// returned, so no later check builds on it.
Description walkDescription(const PluginApi& api, Result& r) {
  r.check = "ListNodeInfo2 walk";
  Description d = Description::walk(api.list);
  std::set<std::pair<std::int32_t, std::string>> names;
  int lastKind = NodePin;
  for (std::size_t index = 0; index < d.entries().size(); ++index) {
    const hostside::DescriptionEntry& entry = d.entries()[index];
    const std::string where = "entry " + std::to_string(index) + " (" + entry.name + ")";
    if (entry.name.empty()) fail(r, where + " has no name");
    // The key is the pair of kind and name, so a parameter may share a name with an output.
    if (!names.emplace(entry.kind, entry.name).second) fail(r, where + " repeats a name of its kind");
    // An out-of-range kind skips the order test and leaves lastKind unchanged.
    if (entry.kind < NodePin || entry.kind > NodeOutput) {
      fail(r, where + " has kind " + std::to_string(entry.kind));
      continue;
    }
    if (entry.kind < lastKind) fail(r, where + ": pins, parameters and outputs are not in this order");
    lastKind = entry.kind;
    if (entry.kind == NodePin && entry.nature.empty()) fail(r, where + " is a pin without a nature");
  }
  if (!d.ended()) fail(r, "no null after " + std::to_string(hostside::kMaxEntries) + " entries");
  if (d.pinCount() == 0) fail(r, "no pins");
  if (r.outcome == Outcome::Pass)
    r.detail = std::to_string(d.pinCount()) + " pins, " + std::to_string(d.parameters().size()) + " parameters, " +
               std::to_string(d.outputs().size()) + " outputs; null after entry " +
               std::to_string(static_cast<long long>(d.entries().size()) - 1);
  return r.outcome == Outcome::Pass ? d : Description{};
}

namespace {

// A Result through the pipe of an isolated check: the outcome's letter, the
// detail and the notes, one a line.
std::string encode(const Result& r) {
  // Newlines become spaces because decode reads the detail and each note as one line apiece.
  auto line = [](std::string t) {
    std::replace(t.begin(), t.end(), '\n', ' ');
    return t + '\n';
  };
  std::string text = r.outcome == Outcome::Pass ? "P\n" : r.outcome == Outcome::Fail ? "F\n" : "S\n";
  text += line(r.detail);
  for (const std::string& note : r.notes) text += line(note);
  return text;
}

Result decode(const char* check, const std::string& text) {
  Result r = named(check);
  std::istringstream in(text);
  std::string outcome;
  std::getline(in, outcome);
  // Any first line other than F or S decodes as Pass.
  r.outcome = outcome == "F" ? Outcome::Fail : outcome == "S" ? Outcome::Skip : Outcome::Pass;
  std::getline(in, r.detail);
  for (std::string note; std::getline(in, note);) r.notes.push_back(note);
  return r;
}

// Runs one check apart from the checker (isolation.h).
// The name of a call type, for the note of what a check is doing.
void noteCall(std::int32_t callType) {
  // The array must follow the call types from CallSetup through CallRelease in order. Any other
  // value is named by its number.
  static const char* const kNames[] = {"Setup", "Initialize", "Evaluate", "AcceptStep",
                                       "FindOutput", "GetOutput", "Release"};
  const std::string name = callType >= CallSetup && callType <= CallRelease ? kNames[callType - CallSetup]
                                                                            : "call type " + std::to_string(callType);
  noteActivity(name.c_str());
}

// The failure handler and call observer are installed inside the isolated run, before the check
// itself. A run that does not complete yields a Fail carrying runIsolated's own failure text under
// the given name.
Result isolated(const char* name, const std::function<Result()>& check, const Options& options) {
  const Isolated run = runIsolated(
      [&] {
        testing::setFailureHandler(collectFailure);
        testing::setCallObserver(noteCall);
        return encode(check());
      },
      options.timeLimit);
  if (run.completed) return decode(name, run.text);
  Result r = named(name);
  fail(r, run.failure);
  return r;
}

// The description as a host reads it: after UDMInit, as in the checker's
// own order (UDMInit, then the walk).
Description initialisedWalk(const PluginApi& api, Result& walk) {
  // The status and contents of info are ignored. noteActivity marks each step before it starts.
  InitInfo info{};
  noteActivity("UDMInit");
  api.init(nullptr, nullptr, &info);
  noteActivity("ListNodeInfo2");
  return walkDescription(api, walk);
}

// A check of the checks that build on a sound description; each child
// walks it again.
using Check = Result (*)(const PluginApi&, const Description&, const Options&);
// Inside the isolated run, UDMInit and the walk are repeated; the walk's Result is discarded and
// only its description reaches the check.
Result isolated(const char* name, Check check, const PluginApi& api, const Options& options) {
  return isolated(
      name,
      [&] {
        Result walk;
        const Description d = initialisedWalk(api, walk);
        return check(api, d, options);
      },
      options);
}

}  // namespace

std::vector<Result> runChecks(const PluginApi& api, const std::vector<std::string>& missingExports,
                              const Options& options) {
  // Without every export nothing can be called, so a failure here ends the run.
  std::vector<Result> results{checkExports(api, missingExports)};
  if (results.back().outcome == Outcome::Fail) return results;
  results.push_back(isolated(
      "UDMInit",
      [&] {
        noteActivity("UDMInit");
        return checkInit(api);
      },
      options));
  results.push_back(isolated(
      "ListNodeInfo2 walk",
      [&] {
        Result walk;
        initialisedWalk(api, walk);
        return walk;
      },
      options));
  // Entries 1 and 2 are the UDMInit and walk results; a failure in either stops the run before any
  // instance is created.
  if (results[1].outcome == Outcome::Fail || results[2].outcome == Outcome::Fail) return results;
  results.push_back(isolated("Setup and Initialize", checkDeclaration, api, options));
  if (results.back().outcome == Outcome::Fail) return results;  // later checks need a sound pattern
  // The last four checks run regardless of one another's outcome.
  results.push_back(isolated("lock counts", checkLockCounts, api, options));
  results.push_back(isolated("Jacobian", checkJacobian, api, options));
  results.push_back(isolated("outputs", checkOutputs, api, options));
  results.push_back(isolated("create/Release cycles", checkCycles, api, options));
  return results;
}

}  // namespace quorvel::check
