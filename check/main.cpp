// quorvel-check: loads a plug-in library of this interface and checks it
// as a host would use it; see the usage text below.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "checks.h"
#include "listing.h"
#include "quorvel_version.h"
#include "x87_precision.h"

namespace {

using quorvel::check::Options;
using quorvel::check::Outcome;
using quorvel::check::Result;

// Printed after every usage error, which exits with status 2.
constexpr const char* kUsage = R"(usage:
  quorvel-check LIBRARY [options]          check the plug-in, print a table
  quorvel-check list LIBRARY [options]     print the listing (parameter values as bits,
                                           Evaluate results on a fixed iterate)
  quorvel-check compare LISTING LISTING    parameter values equal to the bit, the
                                           rest within 1e-11 relative
  quorvel-check --version                  print the version
options:
  --params TEXT         a parameter text (repeatable; default: one empty text)
  --params-file FILE    one parameter text per line
  --value NAME=NUMBER   the host's value of a name the parameter text uses
  --accept R:C,...      Jacobian cells (row:column) that may differ from the residual's slope
  --iterates N          random iterates per parameter text (default 3)
  --cycles N            instances created and released (default 20000)
  --seed N              seed of the random iterates (default 1)
  --time-limit SECONDS  wall time of one check (default 600); a check past it fails
  --x87-precision=BITS  32-bit Windows: set the x87 precision control first
Each check that calls the plug-in runs in a child process: a crash, an abort or
a hang there fails that check (with the signal, or the time limit) and the table
is printed in full. On Windows the checks run in this process, without a limit.
exit status: 0 all checks passed, 1 a check failed, 2 usage or the library cannot be loaded
)";

// Returns 2 so that callers can write `return usage(...)`.
int usage(const std::string& message) {
  std::fprintf(stderr, "quorvel-check: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// "FAIL" is in capitals so it stands out in the table.
const char* outcomeName(Outcome o) { return o == Outcome::Pass ? "pass" : o == Outcome::Fail ? "FAIL" : "skip"; }

// The column is as wide as the longest check name, at least 5 for "check". Notes are indented by
// that width plus nine spaces, which puts them under the detail column.
void printTable(const std::string& library, const std::vector<Result>& results) {
  std::printf("quorvel-check %s\n\n", library.c_str());
  std::size_t width = 5;
  for (const Result& r : results) width = std::max(width, r.check.size());
  std::printf("%-*s  %-6s %s\n", static_cast<int>(width), "check", "result", "detail");
  std::printf("%s\n", std::string(width + 2 + 7 + 40, '-').c_str());
  for (const Result& r : results) {
    std::printf("%-*s  %-6s %s\n", static_cast<int>(width), r.check.c_str(), outcomeName(r.outcome), r.detail.c_str());
    for (const std::string& note : r.notes) std::printf("%-*s         %s\n", static_cast<int>(width), "", note.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string precision;
  // The x87 option is handled on the raw argv before args is built. A false return passes its text
  // to usage as the message, and a nonempty text on success is printed as a note.
  if (!quorvel::testing::applyX87PrecisionOption(argc, argv, precision)) return usage(precision);
  if (!precision.empty()) std::fprintf(stderr, "quorvel-check: %s\n", precision.c_str());
  std::vector<std::string> args(argv + 1, argv + argc);
  // --help and -h exit with status 2, the same as an error.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return usage("a library to check is needed");
  if (args[0] == "--version") {
    std::printf("quorvel-check %s\n", QUORVEL_VERSION_STRING);
    return 0;
  }

  // compare loads no library. It exits with 0 when the listings agree and 1 otherwise, printing
  // the first 40 differences and then their total.
  if (args[0] == "compare") {
    if (args.size() != 3) return usage("compare takes two listings");
    std::ifstream a(args[1]), b(args[2]);
    if (!a || !b) return usage("cannot read " + (!a ? args[1] : args[2]));
    std::vector<std::string> differences;
    if (quorvel::check::compareListings(a, b, differences)) {
      std::printf("listings agree: %s and %s\n", args[1].c_str(), args[2].c_str());
      return 0;
    }
    std::printf("listings differ: %s and %s\n", args[1].c_str(), args[2].c_str());
    for (std::size_t k = 0; k < differences.size() && k < 40; ++k) std::printf("  %s\n", differences[k].c_str());
    if (differences.size() > 40) std::printf("  ... %zu differences in all\n", differences.size());
    return 1;
  }

  // In list mode the library is the second argument rather than the first.
  const bool listOnly = args[0] == "list";
  std::size_t next = listOnly ? 1 : 0;
  if (next >= args.size()) return usage("a library is needed");
  const std::string library = args[next++];
  Options options;
  bool textsGiven = false;
  // The first --params or --params-file clears the default single empty text, so given texts
  // replace it: "--params A --params B" yields {A, B}, not {"", A, B}.
  auto addText = [&](const std::string& t) {
    if (!textsGiven) options.parameterTexts.clear();
    textsGiven = true;
    options.parameterTexts.push_back(t);
  };
  for (; next < args.size(); ++next) {
    const std::string& a = args[next];
    // Every option takes the next argument as its value, so an option given last is a usage error.
    const bool hasValue = next + 1 < args.size();
    if (!hasValue) return usage(a + " needs a value");
    const std::string v = args[++next];
    if (a == "--params") {
      addText(v);
    } else if (a == "--params-file") {
      std::ifstream in(v);
      if (!in) return usage("cannot read " + v);
      // Lines starting with '#' are skipped, but empty lines are kept as empty texts, which give
      // every parameter its default.
      for (std::string l; std::getline(in, l);)
        if (l.empty() || l[0] != '#') addText(l);
    } else if (a == "--value") {
      const auto eq = v.find('=');
      if (eq == std::string::npos) return usage("--value takes NAME=NUMBER");
      options.values[v.substr(0, eq)] = std::strtod(v.c_str() + eq + 1, nullptr);
    } else if (a == "--accept") {
      std::istringstream cells(v);
      // Cells are split on commas and each must read as two integers: "3:4,5:6" gives (3,4) and
      // (5,6).
      for (std::string cell; std::getline(cells, cell, ',');) {
        int row = 0, column = 0;
        if (std::sscanf(cell.c_str(), "%d:%d", &row, &column) != 2) return usage("--accept takes ROW:COLUMN,...");
        options.accepted.push_back({row, column});
      }
    } else if (a == "--iterates" || a == "--cycles" || a == "--seed" || a == "--time-limit") {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // Values must lie in 1..1000000 with no trailing characters, so "--seed 0" and "--cycles
      // 10x" are refused.
      if (n < 1 || n > 1000000 || *end != '\0') return usage(a + " takes a positive number");
      if (a == "--iterates") options.iterates = static_cast<int>(n);
      if (a == "--cycles") options.cycles = static_cast<int>(n);
      if (a == "--seed") options.seed = static_cast<unsigned>(n);
      if (a == "--time-limit") options.timeLimit = static_cast<int>(n);
    } else {
      return usage("unknown option " + a);
    }
  }

  quorvel::testing::PluginApi api;
  std::vector<std::string> missing;
  // Missing exports do not stop loading: the names go into `missing`, which the checks report and
  // list mode refuses.
  const std::string loadError = quorvel::testing::loadPlugin(library, api, missing);
  if (!loadError.empty()) {
    std::fprintf(stderr, "quorvel-check: cannot load %s: %s\n", library.c_str(), loadError.c_str());
    return 2;
  }

  // Only Fail outcomes set exit status 1; a skipped check counts as passed. Each failure is
  // repeated after the table, with one blank line before the first.
  if (!listOnly) {
    const std::vector<Result> results = quorvel::check::runChecks(api, missing, options);
    printTable(library, results);
    int failed = 0;
    for (const Result& r : results)
      if (r.outcome == Outcome::Fail) {
        if (failed++ == 0) std::printf("\n");
        std::printf("FAILED %s: %s\n", r.check.c_str(), r.detail.c_str());
      }
    if (failed > 0) return 1;
    std::printf("\nall checks passed\n");
    return 0;
  }
  // List mode needs every export and names only the first missing one.
  if (!missing.empty()) {
    std::fprintf(stderr, "quorvel-check: %s lacks %s\n", library.c_str(), missing.front().c_str());
    return 1;
  }

  std::string error;
  // The listing goes to stdout so that it can be redirected into a file for compare, while errors
  // go to stderr.
  if (!quorvel::check::writeListing(api, options.parameterTexts, std::cout, error)) {
    std::fprintf(stderr, "quorvel-check: listing: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
