/*
 * Formats the netlist's diagnostics and suggestions, and derives the transient run's step limits.
 * describe() builds the "file:line:column: severity: message" line that both NetlistError and
 * warningText use, and cuts it at kMessageLimit. NetlistErrors joins the texts of many such errors
 * through joinMessages. closeNames ranks candidate names by an edit distance that ignores case,
 * for the "close names" suffix that withCloseNames adds. stepLimits fills in a largest and a
 * smallest step from .tran and .options when those leave them at zero.
 */
#include "netlist/netlist.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace qsim {

namespace {

// Longest message line: a token of megabytes is cut by shown() where it is
// quoted, and whatever still comes out too long is cut here.
constexpr std::size_t kMessageLimit = 600;

// The whole line is built before it is cut, so the location and severity always survive. A cut
// line gets " [...]" appended, which makes it kMessageLimit plus six characters long.
std::string describe(const Location& where, const std::string& message, const char* severity = "error") {
  std::string text = where.file + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": " +
                     severity + ": " + message;
  if (text.size() > kMessageLimit) text = text.substr(0, kMessageLimit) + " [...]";
  return text;
}

std::string joinMessages(const std::vector<NetlistError>& errors) {
  std::string text;
  // The loop stops at kListedErrors: with 25 errors the text holds 20 lines and then "... and 5
  // more errors".
  for (std::size_t k = 0; k < errors.size() && k < NetlistErrors::kListedErrors; ++k) {
    if (!text.empty()) text += '\n';
    text += errors[k].what();
  }
  if (errors.size() > NetlistErrors::kListedErrors)
    text += "\n... and " + std::to_string(errors.size() - NetlistErrors::kListedErrors) + " more errors";
  return text;
}

}  // namespace

std::string alternatives(const std::vector<std::string>& choices) {
  std::string text;
  for (std::size_t k = 0; k < choices.size(); ++k) {
    // With the three choices A, B and C, k=1 adds ", " and k=2, the last, adds " or ", giving "A,
    // B or C". A single choice comes out alone, and an empty list gives an empty string.
    if (k > 0) text += k + 1 == choices.size() ? " or " : ", ";
    text += choices[k];
  }
  return text;
}

std::string shown(const std::string& text) {
  constexpr std::size_t kShown = 60;
  // A text of up to 60 characters passes whole; a 100-character text becomes its first 60
  // characters followed by "... (100 characters)".
  if (text.size() <= kShown) return text;
  return text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " characters)";
}

std::string warningText(const Location& where, const std::string& message) {
  return describe(where, message, "warning");
}

NetlistError::NetlistError(const Location& where, const std::string& message)
    : std::runtime_error(describe(where, message)), where(where) {}

NetlistErrors::NetlistErrors(std::vector<NetlistError> list)
    : std::runtime_error(joinMessages(list)), errors(std::move(list)) {}

std::vector<std::string> closeNames(const std::string& name, const std::vector<std::string>& candidates,
                                    std::size_t limit) {
  // This is the Levenshtein distance kept in one rolling row: row[j] holds the distance from the
  // first i characters of a to the first j of b. diagonal keeps the previous row's row[j-1] before
  // it is overwritten. Letters compare after tolower, so a difference in case costs nothing.
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t above = row[j];
        const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                          std::tolower(static_cast<unsigned char>(b[j - 1]));
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  // The allowed distance grows with the name: it is 2 for names of up to eight characters and a
  // third of the length after that, so 4 for a 12-character name.
  const std::size_t allowed = std::max<std::size_t>(2, name.size() / 3);
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (const auto& candidate : candidates) {
    const std::size_t d = distance(name, candidate);
    // A candidate that starts with the name, ignoring case, is kept at any distance and ranked no
    // worse than `allowed`. An empty name would prefix every candidate, so it is excluded from
    // this rule.
    const bool prefix = toLower(candidate).rfind(toLower(name), 0) == 0 && !name.empty();
    if (d <= allowed || prefix) ranked.emplace_back(prefix ? std::min(d, allowed) : d, candidate);
  }
  // stable_sort keeps candidates of equal distance in the order they were given.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> result;
  for (const auto& [d, candidate] : ranked) {
    if (result.size() == limit) break;
    // A name that appears twice among the candidates is listed once, so `limit` counts distinct
    // names.
    if (std::find(result.begin(), result.end(), candidate) == result.end()) result.push_back(candidate);
  }
  return result;
}

std::string withCloseNames(std::string message, const std::string& name, const std::vector<std::string>& candidates) {
  const auto close = closeNames(name, candidates);
  if (!close.empty()) {
    message += "; close names:";
    for (const auto& candidate : close) message += " " + candidate;
  }
  return message;
}

double smallestUsableStep(double stop) {
  // At stop = 1 s, epsilon (about 2.2e-16) gives roughly 1.4e-14 s; at stop = 0 the floor of
  // 1e-280 applies.
  return std::max(64.0 * std::numeric_limits<double>::epsilon() * stop, 1e-280);
}

StepLimits stepLimits(const Transient& tran, const Options& options) {
  const double span = tran.stop - tran.start;
  // Without TMAX, TSTEP = 1e-6 over 0 to 1e-3 s gives min(1e-6, 2e-5) = 1e-6.
  const double maxStep = tran.maxStep > 0.0 ? tran.maxStep : std::min(tran.step, span / 50.0);
  // Without an hmin option the result is 1e-9 of maxStep, raised to smallestUsableStep at TSTOP.
  // With maxStep 1e-6 and stop 1e-3 that is max(1e-15, about 1.4e-17) = 1e-15.
  const double hmin = options.hmin > 0.0 ? options.hmin : std::max(1e-9 * maxStep, smallestUsableStep(tran.stop));
  return {maxStep, hmin};
}

}  // namespace qsim
