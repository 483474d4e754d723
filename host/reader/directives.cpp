// .tran, .options and .save.
#include <cmath>
#include <cstdio>

#include "reader/statement_reader.h"

namespace qsim {

// Reads .tran. A second .tran is rejected before anything is read. Every UIC word is dropped
// wherever it stands, and the two to four numbers left are TSTEP, TSTOP, TSTART and TMAX.
void StatementReader::transient(const std::vector<Token>& tokens) {
  if (netlist_.transient) throw NetlistError(tokens[0].where, ".tran is given twice");
  Transient tran;
  tran.where = tokens[0].where;
  std::vector<Token> args;
  // UIC is removed before counting, so ".tran 1u 1m UIC" counts as two arguments.
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (tokens[i].name != "UIC") args.push_back(tokens[i]);
  if (args.size() < 2 || args.size() > 4) throw NetlistError(tokens[0].where, ".tran needs TSTEP TSTOP [TSTART [TMAX]]");
  tran.step = constant(args[0]);
  tran.stop = constant(args[1]);
  if (args.size() > 2) tran.start = constant(args[2]);
  if (args.size() > 3) tran.maxStep = constant(args[3]);
  // The negated comparisons also reject NaN, since NaN > 0 is false.
  if (!(tran.step > 0.0)) throw NetlistError(args[0].where, "TSTEP must be positive");
  if (!(tran.stop > 0.0)) throw NetlistError(args[1].where, "TSTOP must be positive");
  // TSTART equal to TSTOP is rejected, as the run would have no length.
  if (tran.start < 0.0 || tran.start >= tran.stop)
    throw NetlistError(args[2].where, "TSTART must lie in [0, TSTOP)");
  if (args.size() > 3 && !(tran.maxStep > 0.0)) throw NetlistError(args[3].where, "TMAX must be positive");
  // Both orders are valid input; a step beyond the run is most likely the
  // two numbers swapped, and it sets the output grid of interp and TMAX.
  char text[300];
  // Only one of the two warnings is ever added. Example: ".tran 1m 1u" has TSTOP 1e-6 below TSTEP
  // 1e-3, so this warning points at TSTOP.
  if (tran.stop < tran.step) {
    std::snprintf(text, sizeof text,
                  "TSTOP = %g s is below TSTEP = %g s: the run ends at %g s; were they swapped? (.tran TSTEP TSTOP)",
                  tran.stop, tran.step, tran.stop);
    netlist_.warnings.push_back(warningText(args[1].where, text));
  } else if (tran.step > 0.1 * (tran.stop - tran.start)) {
    std::snprintf(text, sizeof text,
                  "TSTEP = %g s is more than a tenth of the run (%g s to %g s); .tran takes TSTEP first, then TSTOP",
                  tran.step, tran.start, tran.stop);
    netlist_.warnings.push_back(warningText(args[0].where, text));
  }
  netlist_.transient = tran;
}

// Reads .options as consecutive NAME = VALUE triples, hence the step of 3. METHOD takes a word and
// every other option a number checked against its range. A name given twice keeps its last value.
void StatementReader::options(const std::vector<Token>& tokens) {
  static const std::vector<std::string> known = {"reltol", "abstol", "vntol", "hmin", "trtol", "maxnewton", "method", "eventtol"};
  Options& options = netlist_.options;
  for (std::size_t i = 1; i < tokens.size(); i += 3) {
    const std::string& key = tokens[i].name;
    // A name without '=' after it, or an '=' with nothing after it, throws; the second case points
    // one column past the '=', where the value belongs.
    if (i + 2 >= tokens.size() + 0 || tokens[i + 1].text != "=") {
      if (i + 1 < tokens.size() && tokens[i + 1].text == "=") {
        Location where = tokens[i + 1].where;
        where.column += 1;
        throw NetlistError(where, "missing value after '='");
      }
      throw NetlistError(tokens[i].where, "expected NAME=VALUE");
    }
    const Token& value = tokens[i + 2];
    // Two spellings are accepted for each method; any other word throws and is quoted as written.
    if (key == "METHOD") {
      const std::string& method = value.name;
      if (method == "TRAP" || method == "TRAPEZOIDAL") {
        options.method = Options::Method::Trapezoidal;
      } else if (method == "GEAR" || method == "GEAR2") {
        options.method = Options::Method::Gear;
      } else {
        throw NetlistError(value.where, "method is trap or gear, not '" + shown(value.text) + "'");
      }
      continue;
    }
    // Range of each numeric option; maxnewton is a whole number.
    struct Range {
      const char* key;
      const char* name;
      double low, high;  // low < value < high, or low <= value <= high for whole numbers
      bool whole;
    };
    // Keys are upper case to match the token's name; the lower-case name is used only in messages.
    static constexpr Range kRanges[] = {
        {"RELTOL", "reltol", 0.0, 1.0, false},     {"ABSTOL", "abstol", 0.0, 1e30, false},
        {"VNTOL", "vntol", 0.0, 1e30, false},      {"HMIN", "hmin", 0.0, 1e30, false},
        {"TRTOL", "trtol", 0.0, 1e30, false},      {"MAXNEWTON", "maxnewton", 2.0, 10000.0, true},
        {"EVENTTOL", "eventtol", 0.0, 1e30, false},
    };
    const Range* range = nullptr;
    for (const auto& candidate : kRanges)
      if (key == candidate.key) range = &candidate;
    if (range == nullptr) {
      std::string message = "unknown option '" + shown(tokens[i].text) + "'";
      // Suggestions are looked up only for names of up to 64 characters, and only the first one is
      // shown.
      const auto close = key.size() <= 64 ? closeNames(key, known) : std::vector<std::string>{};
      if (!close.empty()) message += "; close names: " + close.front();
      throw NetlistError(tokens[i].where, message + " (known: reltol abstol vntol hmin trtol maxnewton method eventtol)");
    }
    const double number = constant(value);
    char limits[120];
    // Whole numbers use inclusive limits: MAXNEWTON=2 and 10000 pass, 1 and 2.5 fail. The others
    // use exclusive limits: RELTOL=1 fails, 0.001 passes. NaN fails both.
    if (range->whole) {
      std::snprintf(limits, sizeof limits, "option %s must be a whole number from %g to %g", range->name, range->low,
                    range->high);
      if (!(number >= range->low && number <= range->high) || number != std::floor(number))
        throw NetlistError(value.where, limits);
    } else {
      std::snprintf(limits, sizeof limits, "option %s must be greater than %g and less than %g", range->name,
                    range->low, range->high);
      if (!(number > range->low && number < range->high)) throw NetlistError(value.where, limits);
    }
    if (key == "RELTOL") options.reltol = number;
    if (key == "ABSTOL") options.abstol = number;
    if (key == "VNTOL") options.vntol = number;
    if (key == "HMIN") {
      options.hmin = number;
      options.hminWhere = value.where;
    }
    if (key == "TRTOL") options.trtol = number;
    if (key == "EVENTTOL") options.eventtol = number;
    // The cast is exact because the value was checked to be whole and within 2 to 10000.
    if (key == "MAXNEWTON") options.maxNewton = static_cast<int>(number);
  }
}

// Reads .save. V(node) and I(source) are each four tokens, commas are skipped, a name with a dot
// is a plug-in output, and anything else throws.
void StatementReader::save(const std::vector<Token>& tokens) {
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string& upper = tokens[i].name;
    if ((upper == "V" || upper == "I") && i + 3 < tokens.size() + 0 && tokens[i + 1].text == "(" &&
        tokens[i + 3].text == ")") {
      // The quantity is stored upper case: "v(out)" becomes V(OUT).
      netlist_.saves.push_back({upper + "(" + tokens[i + 2].name + ")", tokens[i].where});
      i += 3;
    } else if (tokens[i].text == "," ) {
      continue;
    } else if (upper.find('.') != std::string::npos) {
      // The output name keeps its case: the plug-in's names are matched
      // without regard to case later, against its own list.
      const auto dot = tokens[i].text.rfind('.');
      // The part before the last dot comes from the upper-case name, the part after it from the
      // text: "x1.Gain" becomes "X1.Gain".
      netlist_.saves.push_back({upper.substr(0, dot) + "." + tokens[i].text.substr(dot + 1), tokens[i].where});
    } else {
      throw NetlistError(tokens[i].where, "'" + tokens[i].text +
                                              "' is not a saved quantity: write V(node), I(source) or XNAME.OUTPUT");
    }
  }
}

}  // namespace qsim
