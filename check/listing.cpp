/*
 * Writes and compares the text listing of a plug-in's answers. writeListing walks the description,
 * then for each parameter text builds a fresh TestHost and runs Setup. It lists the outputs, runs
 * Initialize, then performs two Evaluates on fixed iterates and lists the rhs, the Jacobian
 * entries and the outputs after each. Every line carries the value's hex bit pattern as well as a
 * %.17g decimal. compareListings rebuilds each double from those bits, so the result never depends
 * on parsing decimals.
 */
#include "listing.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <istream>
#include <ostream>
#include <sstream>

#include "test_host.h"

namespace quorvel::check {
namespace {

// The scale is max(|a|, |b|, 1), so below magnitude 1 this is an absolute tolerance: 1e-13 against
// 2e-13 passes.
constexpr double kRelativeTolerance = 1e-11;

// Example: kind "value", text 0, what "step1.rhs", k 2 and v 1.0 give "value 0 step1.rhs 2
// 3ff0000000000000 1".
std::string line(const char* kind, std::size_t text, const std::string& what, int k, double v) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%s %zu %s %d %016" PRIx64 " %.17g", kind, text, what.c_str(), k,
                std::bit_cast<std::uint64_t>(v), v);
  return buffer;
}

// A fixed iterate: every unknown and derivative differs, none is zero.
void setIterate(testing::TestHost& host, double scale) {
  // Example at scale 1: i=0 gives x 0.37 and xdot 1.3; i=1 gives x -0.48 and xdot 1.23.
  for (int i = 0; i < host.variableCount(); ++i) {
    host.setX(i, scale * (0.37 + 0.11 * i) * (i % 2 == 0 ? 1.0 : -1.0));
    host.setXdot(i, scale * (1.3 - 0.07 * i));
  }
}

void listValues(testing::TestHost& host, std::size_t t, const char* step, const Description& d, std::ostream& out) {
  for (int i = 0; i < host.variableCount(); ++i)
    out << line("value", t, std::string(step) + ".rhs", i, host.rhs(i)) << '\n';
  for (int k = 0; k < host.entryCount(); ++k)
    out << line("value", t, std::string(step) + ".jacobian", k, host.entry(k).value) << '\n';
  // Output numbers are 1-based and passed as doubles, while names come from entry k-1 of the
  // description.
  for (std::size_t k = 1; k <= d.outputs().size(); ++k) {
    double value = 0.0;
    host.getOutput(static_cast<double>(k), value);
    out << line("value", t, std::string(step) + "." + d.outputs()[k - 1].name, static_cast<int>(k), value) << '\n';
  }
}

}  // namespace

bool writeListing(const testing::PluginApi& api, const std::vector<std::string>& parameterTexts, std::ostream& out,
                  std::string& error) {
  Result walk;
  const Description d = walkDescription(api, walk);
  // Only Fail stops the listing; a walk that passed or was skipped goes on.
  if (walk.outcome == Outcome::Fail) {
    error = "ListNodeInfo2: " + walk.detail;
    return false;
  }
  for (std::size_t t = 0; t < parameterTexts.size(); ++t) {
    // A new host for each text keeps one text's state out of the next.
    testing::TestHost host(api, testing::VectorLayout{}, d.pinCount());
    out << "# text " << t << ": " << parameterTexts[t] << '\n';
    if (host.setup(parameterTexts[t].c_str()) != StatusOk) {
      error = "Setup failed for '" + parameterTexts[t] + "'";
      return false;
    }
    // These are read after Setup and before Initialize, so they show the values Setup produced;
    // these become the "param" lines.
    for (std::size_t k = 1; k <= d.outputs().size(); ++k) {
      double value = 0.0;
      host.getOutput(static_cast<double>(k), value);
      out << line("param", t, d.outputs()[k - 1].name, static_cast<int>(k), value) << '\n';
    }
    if (host.initialize() != StatusOk) {
      error = "Initialize failed for '" + parameterTexts[t] + "'";
      return false;
    }
    // Two steps; the minimum step equals the step, so both complete.
    setIterate(host, 1.0);
    host.evaluate(testing::EvaluateInputs{1e-3, 1e-3, 1e3, 0.0, 1e-3});
    listValues(host, t, "step1", d, out);
    host.acceptStep();
    setIterate(host, 1.5);
    // The second Evaluate follows acceptStep of the first, uses the iterate scaled by 1.5, and
    // differs in its first input, 2e-3 instead of 1e-3.
    host.evaluate(testing::EvaluateInputs{2e-3, 1e-3, 1e3, 0.0, 1e-3});
    listValues(host, t, "step2", d, out);
    host.release();
  }
  return true;
}

bool compareListings(std::istream& a, std::istream& b, std::vector<std::string>& differences) {
  std::string la, lb;
  int compared = 0;
  // Blank lines and lines starting with '#' are skipped, so the "# text" headers are never
  // compared.
  auto next = [](std::istream& in, std::string& l) {
    while (std::getline(in, l))
      if (!l.empty() && l[0] != '#') return true;
    return false;
  };
  while (true) {
    const bool hasA = next(a, la);
    const bool hasB = next(b, lb);
    // Comparison ends at the shorter listing, and a difference is recorded only when one listing
    // still has lines.
    if (!hasA || !hasB) {
      if (hasA != hasB)
        differences.push_back("the listings differ in length after " + std::to_string(compared) + " lines");
      break;
    }
    ++compared;
    std::istringstream sa(la), sb(lb);
    std::string kindA, textA, whatA, kA, bitsA, kindB, textB, whatB, kB, bitsB;
    double va = 0.0, vb = 0.0;
    sa >> kindA >> textA >> whatA >> kA >> bitsA >> va;
    sb >> kindB >> textB >> whatB >> kB >> bitsB >> vb;
    // A mismatch in the identifying fields stops the comparison, since every later line would be
    // paired wrongly.
    if (kindA != kindB || textA != textB || whatA != whatB || kA != kB) {
      differences.push_back("line " + std::to_string(compared) + " lists other things: '" + la + "' / '" + lb + "'");
      break;
    }
    if (bitsA == bitsB) continue;
    const std::uint64_t ba = std::stoull(bitsA, nullptr, 16), bb = std::stoull(bitsB, nullptr, 16);
    const double da = std::bit_cast<double>(ba), db = std::bit_cast<double>(bb);
    const double scale = std::max({std::fabs(da), std::fabs(db), 1.0});
    const bool close = std::fabs(da - db) <= kRelativeTolerance * scale;
    // Param lines are reported on any bit difference, even a close one; value lines only beyond
    // the tolerance. The suffix is lb's last two fields, its bits and decimal, found by the last
    // two spaces.
    if (kindA == "param" || !close)
      differences.push_back(la + "  <>  " + lb.substr(lb.rfind(' ', lb.rfind(' ') - 1) + 1));
  }
  return differences.empty();
}

}  // namespace quorvel::check
