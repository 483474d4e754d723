#pragma once
// The checks that quorvel-check runs on a plug-in library, each with its
// outcome and the reason, in the order a host meets the interface: exports,
// UDMInit, the description walk, Setup and Initialize, lock counts, the
// Jacobian against the residual, the outputs, repeated instances. Each check
// that calls the plug-in runs isolated (isolation.h): a crash, an abort or a
// hang fails that check and the others still run.
#include <map>
#include <string>
#include <vector>

#include "hostside/description.h"
#include "plugin_api.h"
#include "residual.h"

namespace quorvel::check {

struct Options {
  std::vector<std::string> parameterTexts{""};  // "" gives every parameter its default
  std::map<std::string, double> values;         // host values of names (service mode 1)
  std::vector<testing::Cell> accepted;          // Jacobian cells allowed to differ
  int iterates = 3;                             // random iterates per parameter text
  int cycles = 20000;                           // create/Release cycles
  unsigned seed = 1;
  int timeLimit = 600;  // wall time of one check [s]; past it the check fails
};

enum class Outcome { Pass, Fail, Skip };

struct Result {
  std::string check;
  Outcome outcome = Outcome::Pass;
  std::string detail;              // what was seen, or why it failed
  std::vector<std::string> notes;  // further lines: cells that differ, further failures
};

using hostside::Description;

// Walks ListNodeInfo2 (Result of the walk check in `result`); an empty
// description when the walk check fails.
Description walkDescription(const testing::PluginApi& api, Result& result);

std::vector<Result> runChecks(const testing::PluginApi& api, const std::vector<std::string>& missingExports,
                              const Options& options);

}  // namespace quorvel::check
