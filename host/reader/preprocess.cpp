#include "reader/preprocess.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kinds/element_kind.h"

namespace qsim {

namespace {

namespace fs = std::filesystem;

// Bounds on what the netlist can make the preprocessor build. Instances
// are expanded by recursion, one level of the C++ stack per level of
// nesting; a chain of includes likewise.
constexpr std::size_t kMaxSubcircuitDepth = 100;
constexpr std::size_t kMaxIncludeDepth = 64;
// Lines after expansion: two instances per level of ten levels already
// make a thousand copies of the innermost body.
constexpr std::size_t kMaxExpandedLines = 1000000;

const std::string& keywordOf(const Line& line) { return line.tokens.front().name; }

bool isIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentifierPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Written out with appends: GCC 12 warns falsely (-Wrestrict) about "{" + text + "}".
std::string wrapped(char open, const std::string& text, char close) {
  std::string result(1, open);
  result += text;
  result += close;
  return result;
}

bool isBraced(const std::string& text) { return text.size() >= 2 && text.front() == '{' && text.back() == '}'; }

// Index of the first NAME of the NAME=VALUE pairs at or after `from`, or
// the size of the line.
std::size_t firstAssignment(const std::vector<Token>& tokens, std::size_t from) {
  for (std::size_t i = from; i + 1 < tokens.size(); ++i)
    if (tokens[i + 1].text == "=") return i;
  return tokens.size();
}

struct Subcircuit {
  std::string name;
  std::vector<std::string> pins;                            // upper case
  std::vector<std::pair<std::string, Token>> defaults;      // upper-case name, value
  std::vector<Line> body;
  Location where;
};

// Parameter name (upper case) -> text that replaces it in an expression:
// a number or a parenthesised expression.
using Scope = std::map<std::string, std::string>;

// Where a subcircuit's body lands: the instance's path and its pins mapped
// to the caller's nodes. Node 0 is the one global node.
struct Placement {
  const std::string& prefix;
  const std::map<std::string, std::string>& pins;

  // `upper`: a node name folded to upper case.
  std::string node(const std::string& upper) const {
    if (upper == "0") return upper;
    const auto pin = pins.find(upper);
    return pin != pins.end() ? pin->second : prefix + "." + upper;
  }
};

class Preprocessor {
 public:
  explicit Preprocessor(Source& source) : source_(source) {}

  std::vector<Line> read(const fs::path& path, bool top, const Location& from);
  void collect(std::vector<Line> lines, const fs::path& directory, std::vector<Line>& out,
               std::vector<std::string>& stack);
  void separate(std::vector<Line>& lines);
  std::vector<Line> expand(const std::vector<Line>& lines);

 private:
  void splice(const Line& line, const fs::path& directory, std::vector<Line>& out, std::vector<std::string>& stack);
  void defineSubcircuit(std::vector<Line>::iterator& it, std::vector<Line>::iterator end);
  Subcircuit subcircuitHeader(const Line& line);
  void addSubcircuit(Subcircuit definition);
  void instantiate(const Line& line, const std::string& prefix, const std::map<std::string, std::string>& pins,
                   const Scope& scope, std::vector<std::string>& active, std::vector<Line>& out);
  void localLine(const Line& line, const std::string& prefix, const std::map<std::string, std::string>& pins,
                 Scope& scope, std::vector<std::string>& active, std::vector<Line>& out);
  std::string substitute(const std::string& expression, const Scope& scope,
                         const Placement* place = nullptr) const;
  Token valueToken(const Token& token, const Scope& scope, const Placement* place = nullptr) const;
  void placeModels(const Subcircuit& definition, const std::string& prefix, const Scope& scope,
                   std::vector<Line>& out);
  std::string modelName(const std::string& upper) const;

  Source& source_;
  std::map<std::string, Subcircuit> subcircuits_;
  bool tooLarge_ = false;  // the expansion passed kMaxExpandedLines
  // The .model names of the subcircuit instances being expanded, innermost
  // last: a model defined in a body is seen there and in the instances it
  // holds, and hides a global one of its name (ngspice's scoping).
  std::vector<std::map<std::string, std::string>> localModels_;
};

std::vector<Line> Preprocessor::read(const fs::path& path, bool top, const Location& from) {
  std::vector<Line> lines;
  // A folder reads as empty and a device (/dev/zero) may never end: only
  // a regular file is read.
  std::error_code ignored;
  const fs::file_status status = fs::status(path, ignored);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    std::string message = path.string();  // by appends: GCC 12 warns falsely (-Wrestrict) about "'" + text
    message += fs::is_directory(status) ? "' is a folder, not a file" : "' is not a regular file";
    source_.errors.emplace_back(from, "'" + message);
    return lines;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    source_.errors.emplace_back(from, "cannot read '" + path.string() + "'");
    return lines;
  }
  std::stringstream text;
  text << in.rdbuf();
  int number = 0;
  lines = logicalLines(text.str(), top ? source_.file : path.string(), top ? &source_.title : nullptr,
                       source_.errors, number);
  if (top) source_.lastLine = number;
  return lines;
}

// Splices .include and .lib files in place, relative to the including file.
void Preprocessor::collect(std::vector<Line> lines, const fs::path& directory, std::vector<Line>& out,
                           std::vector<std::string>& stack) {
  for (auto& line : lines) {
    const std::string& keyword = keywordOf(line);
    if (keyword == ".INCLUDE" || keyword == ".INC" || keyword == ".LIB") {
      splice(line, directory, out, stack);
    } else {
      out.push_back(std::move(line));
    }
  }
}

void Preprocessor::splice(const Line& line, const fs::path& directory, std::vector<Line>& out,
                          std::vector<std::string>& stack) {
  const auto& tokens = line.tokens;
  const bool library = keywordOf(line) == ".LIB";
  if (tokens.size() < 2 || tokens.size() > (library ? 3u : 2u)) {
    source_.errors.emplace_back(tokens[0].where, library ? ".lib needs FILE [SECTION]" : ".include needs one FILE");
    return;
  }
  // The system reads a name up to its first NUL: another file than the one written.
  if (tokens[1].text.find('\0') != std::string::npos) {
    source_.errors.emplace_back(tokens[1].where, "a file name cannot hold a NUL character");
    return;
  }
  fs::path path = tokens[1].text;
  if (path.is_relative()) path = directory / path;
  const std::string section = tokens.size() == 3 ? tokens[2].name : "";
  std::error_code ignored;
  const fs::path canonical = fs::weakly_canonical(path, ignored);
  const std::string key = canonical.string() + (section.empty() ? "" : "#" + section);
  for (const auto& open : stack)
    if (open == key) {
      std::string chain;
      for (const auto& name : stack) chain += fs::path(name.substr(0, name.find('#'))).filename().string() + " -> ";
      source_.errors.emplace_back(tokens[1].where, "include cycle: " + chain + path.filename().string());
      return;
    }
  if (stack.size() >= kMaxIncludeDepth) {
    source_.errors.emplace_back(tokens[1].where,
                                "includes nest more than " + std::to_string(kMaxIncludeDepth) + " deep");
    return;
  }
  std::vector<Line> lines = read(path, false, tokens[1].where);
  if (!section.empty()) {
    // The section runs from `.lib SECTION` to the next `.endl`.
    std::vector<Line> chosen;
    bool inside = false, found = false;
    for (auto& candidate : lines) {
      const std::string& keyword = keywordOf(candidate);
      if (keyword == ".LIB" && candidate.tokens.size() == 2 && !inside) {
        inside = candidate.tokens[1].name == section;
        found = found || inside;
      } else if (keyword == ".ENDL") {
        inside = false;
      } else if (inside) {
        chosen.push_back(std::move(candidate));
      }
    }
    if (!found && fs::exists(path)) {
      source_.errors.emplace_back(tokens[2].where, "no section '" + section + "' in " + tokens[1].text);
      return;
    }
    lines = std::move(chosen);
  }
  stack.push_back(key);
  collect(std::move(lines), path.parent_path(), out, stack);
  stack.pop_back();
}

// Removes the definitions (.subckt, .func) and the study's directives from
// the lines.
void Preprocessor::separate(std::vector<Line>& lines) {
  std::vector<Line> kept;
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    const std::string& keyword = keywordOf(*it);
    if (keyword == ".SUBCKT") {
      defineSubcircuit(it, lines.end());
      if (it == lines.end()) break;
    } else if (keyword == ".ENDS") {
      source_.errors.emplace_back(it->tokens[0].where, ".ends without its .subckt");
    } else if (keyword == ".MEAS" || keyword == ".MEASURE") {
      source_.study.measures.push_back(std::move(*it));
    } else if (keyword == ".FOUR") {
      source_.study.fouriers.push_back(std::move(*it));
    } else if (keyword == ".STEP") {
      source_.study.steps.push_back(std::move(*it));
    } else if (keyword == ".IC") {
      source_.study.initialConditions.push_back(std::move(*it));
    } else if (keyword == ".OPTIONS" || keyword == ".OPTION") {
      auto& tokens = it->tokens;
      // ngspice's flag: the output interpolated on the grid of .tran's TSTEP.
      for (std::size_t i = 1; i < tokens.size(); ++i)
        if (tokens[i].name == "INTERP" && (i + 1 == tokens.size() || tokens[i + 1].text != "=")) {
          source_.study.interpolate = true;
          tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      for (std::size_t i = 1; i + 2 < tokens.size(); ++i)
        if (tokens[i].name == "SAVESTEP" && tokens[i + 1].text == "=") {
          source_.study.saveStep = tokens[i + 2];
          tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                       tokens.begin() + static_cast<std::ptrdiff_t>(i + 3));
          break;
        }
      if (tokens.size() > 1) kept.push_back(std::move(*it));
    } else {
      kept.push_back(std::move(*it));
    }
  }
  lines = std::move(kept);
}

Subcircuit Preprocessor::subcircuitHeader(const Line& line) {
  const auto& header = line.tokens;
  Subcircuit definition;
  definition.where = header[0].where;
  if (header.size() < 2) {
    source_.errors.emplace_back(header[0].where, ".subckt needs a name and its pins");
    return definition;
  }
  definition.name = header[1].name;
  const std::size_t assignments = firstAssignment(header, 2);
  for (std::size_t i = 2; i < assignments; ++i)
    if (header[i].name != "PARAMS:") definition.pins.push_back(header[i].name);
  for (std::size_t i = assignments; i < header.size(); i += 3) {
    if (header[i].name == "PARAMS:") {
      i -= 2;
      continue;
    }
    if (i + 2 >= header.size() || header[i + 1].text != "=") {
      source_.errors.emplace_back(header[i].where, "expected NAME=DEFAULT after params:");
      break;
    }
    definition.defaults.emplace_back(header[i].name, header[i + 2]);
  }
  if (subcircuits_.count(definition.name) != 0)
    source_.errors.emplace_back(header[1].where, "subcircuit '" + definition.name + "' is defined twice");
  return definition;
}

void Preprocessor::addSubcircuit(Subcircuit definition) {
  if (!definition.name.empty()) subcircuits_.emplace(definition.name, std::move(definition));
}

// From a .subckt line to its .ends, leaving `it` on the .ends. Definitions
// nested in the body are lifted out (they are global); one pass with a
// stack of the open definitions moves each line once, so nesting costs
// time and memory in proportion to the lines.
void Preprocessor::defineSubcircuit(std::vector<Line>::iterator& it, std::vector<Line>::iterator end) {
  std::vector<Subcircuit> open;
  for (; it != end; ++it) {
    const std::string& keyword = keywordOf(*it);
    if (keyword == ".SUBCKT") {
      open.push_back(subcircuitHeader(*it));
    } else if (keyword == ".ENDS") {
      addSubcircuit(std::move(open.back()));
      open.pop_back();
      if (open.empty()) return;
    } else {
      open.back().body.push_back(std::move(*it));
    }
  }
  for (auto& definition : open) {
    source_.errors.emplace_back(definition.where, ".subckt without its .ends");
    addSubcircuit(std::move(definition));
  }
}

// Replaces the parameter names of `scope` in an expression by their values.
// Inside a subcircuit (`place`), the circuit quantities the expression reads
// are renamed into the instance as its element lines are: the nodes of V(a)
// and V(a,b), the element of I(name) and the instance of XNAME.OUTPUT.
std::string Preprocessor::substitute(const std::string& expression, const Scope& scope,
                                     const Placement* place) const {
  std::string result;
  for (std::size_t i = 0; i < expression.size();) {
    if (!isIdentifierStart(expression[i]) || (i > 0 && (isIdentifierPart(expression[i - 1]) || expression[i - 1] == '.'))) {
      result += expression[i++];
      continue;
    }
    std::size_t j = i;
    while (j < expression.size() && isIdentifierPart(expression[j])) ++j;
    const std::string name = expression.substr(i, j - i);
    const std::string upper = toUpper(name);
    if (place) {
      std::size_t open = j;
      while (open < expression.size() && expression[open] == ' ') ++open;
      const std::size_t close = expression.find(')', open);
      if ((upper == "V" || upper == "I") && open < expression.size() && expression[open] == '(' &&
          close != std::string::npos) {
        std::string arguments;
        std::stringstream list(expression.substr(open + 1, close - open - 1));
        for (std::string argument; std::getline(list, argument, ',');) {
          argument.erase(0, argument.find_first_not_of(' '));
          argument.erase(argument.find_last_not_of(' ') + 1);
          if (!arguments.empty()) arguments += ',';
          const std::string folded = toUpper(argument);
          arguments += upper == "V" ? place->node(folded) : place->prefix + "." + folded;
        }
        result += name + "(" + arguments + ")";
        i = close + 1;
        continue;
      }
      if (namesInstance(upper) && j < expression.size() && expression[j] == '.') {
        result += place->prefix + "." + upper;
        i = j;
        continue;
      }
    }
    const auto found = scope.find(upper);
    result += found != scope.end() ? found->second : name;
    i = j;
  }
  return result;
}

Token Preprocessor::valueToken(const Token& token, const Scope& scope, const Placement* place) const {
  if (isBraced(token.text))
    return {wrapped('{', substitute(token.text.substr(1, token.text.size() - 2), scope, place), '}'), token.where};
  const auto found = scope.find(token.name);
  if (found == scope.end()) return token;
  return {found->second.front() == '(' ? wrapped('{', found->second, '}') : found->second, token.where};
}

std::vector<Line> Preprocessor::expand(const std::vector<Line>& lines) {
  std::vector<Line> out;
  std::vector<std::string> active;
  for (const auto& line : lines) {
    if (namesInstance(line.tokens[0].text))
      instantiate(line, "", {}, {}, active, out);
    else
      out.push_back(line);
  }
  return out;
}

// An X line: a subcircuit instance is expanded in place; any other is a
// plug-in instance, renamed and with its nodes and values mapped.
void Preprocessor::instantiate(const Line& line, const std::string& prefix,
                               const std::map<std::string, std::string>& pins, const Scope& scope,
                               std::vector<std::string>& active, std::vector<Line>& out) {
  const auto& tokens = line.tokens;
  const std::string path = (prefix.empty() ? "" : prefix + ".") + tokens[0].name;
  std::size_t assignments = firstAssignment(tokens, 1);
  std::size_t modelIndex = assignments - 1;
  if (modelIndex >= 1 && tokens[modelIndex].name == "PARAMS:") --modelIndex;
  auto mapNode = [&](const Token& node) {
    const std::string& name = node.name;
    if (name == "0") return node;
    const auto pin = pins.find(name);
    if (pin != pins.end()) return Token{pin->second, node.where};
    return Token{prefix.empty() ? node.text : prefix + "." + name, node.where};
  };
  const auto found = modelIndex >= 1 && modelIndex < tokens.size() ? subcircuits_.find(tokens[modelIndex].name)
                                                                   : subcircuits_.end();
  if (found == subcircuits_.end()) {
    Line renamed;
    renamed.tokens.push_back({path, tokens[0].where});
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      if (i < modelIndex) {
        renamed.tokens.push_back(mapNode(tokens[i]));
      } else if (i > assignments && tokens[i - 1].text == "=") {
        renamed.tokens.push_back(valueToken(tokens[i], scope));
      } else {
        renamed.tokens.push_back(tokens[i]);
      }
    }
    out.push_back(std::move(renamed));
    return;
  }
  const Subcircuit& definition = found->second;
  if (tooLarge_) return;
  if (active.size() >= kMaxSubcircuitDepth) {
    source_.errors.emplace_back(tokens[0].where, "subcircuit instances nest more than " +
                                                     std::to_string(kMaxSubcircuitDepth) + " deep (" +
                                                     definition.name + " in " + active.back() + ")");
    tooLarge_ = true;
    return;
  }
  for (const auto& name : active)
    if (name == definition.name) {
      source_.errors.emplace_back(tokens[modelIndex].where,
                                  "subcircuit '" + definition.name + "' instantiates itself (through " + path + ")");
      return;
    }
  if (modelIndex - 1 != definition.pins.size()) {
    source_.errors.emplace_back(tokens[0].where, path + ": subcircuit " + definition.name + " has " +
                                                     std::to_string(definition.pins.size()) + " pins, " +
                                                     std::to_string(modelIndex - 1) + " nodes are given");
    return;
  }
  std::map<std::string, std::string> inner;
  for (std::size_t k = 0; k < definition.pins.size(); ++k) inner[definition.pins[k]] = mapNode(tokens[k + 1]).text;
  // Values given on the instance are read in the instance's scope, the
  // defaults in the subcircuit's own, in order.
  Scope local;
  std::map<std::string, Token> given;
  for (std::size_t i = assignments; i < tokens.size(); i += 3) {
    if (i + 2 >= tokens.size() || tokens[i + 1].text != "=") {
      source_.errors.emplace_back(tokens[i].where, "expected NAME=VALUE");
      return;
    }
    const std::string& name = tokens[i].name;
    const bool known = std::any_of(definition.defaults.begin(), definition.defaults.end(),
                                   [&](const auto& entry) { return entry.first == name; });
    if (!known) {
      std::vector<std::string> names;
      for (const auto& entry : definition.defaults) names.push_back(entry.first);
      std::string message = path + ": subcircuit " + definition.name + " has no parameter '" + name + "'";
      const auto close = closeNames(name, names);
      if (!close.empty()) message += "; close names: " + close.front();
      source_.errors.emplace_back(tokens[i].where, message);
      continue;
    }
    given[name] = valueToken(tokens[i + 2], scope);
  }
  for (const auto& [name, fallback] : definition.defaults) {
    const auto value = given.find(name);
    const Token token = value != given.end() ? value->second : valueToken(fallback, local);
    if (auto number = parseSpiceNumber(token.text))
      local[name] = numberText(*number);
    else
      local[name] = wrapped('(', isBraced(token.text) ? token.text.substr(1, token.text.size() - 2) : token.text, ')');
  }
  active.push_back(definition.name);
  placeModels(definition, path, local, out);
  for (const auto& bodyLine : definition.body) localLine(bodyLine, path, inner, local, active, out);
  localModels_.pop_back();
  active.pop_back();
}

// The body's .model lines, each renamed into the instance (X1.SWM), before
// any of its elements: a model may follow the lines that use it.
void Preprocessor::placeModels(const Subcircuit& definition, const std::string& prefix, const Scope& scope,
                               std::vector<Line>& out) {
  auto& models = localModels_.emplace_back();
  for (const auto& line : definition.body) {
    if (keywordOf(line) != ".MODEL") continue;
    const auto& tokens = line.tokens;
    if (tokens.size() < 2) {  // the reader says what is missing
      out.push_back(line);
      continue;
    }
    const std::string renamed = prefix + "." + tokens[1].name;
    models[tokens[1].name] = renamed;
    Line model;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i == 1) model.tokens.push_back({renamed, tokens[1].where});
      else if (i > 1 && tokens[i - 1].text == "=") model.tokens.push_back(valueToken(tokens[i], scope));
      else model.tokens.push_back(tokens[i]);
    }
    out.push_back(std::move(model));
  }
}

// The model an element inside the instances being expanded names: the
// innermost local definition, else the global one.
std::string Preprocessor::modelName(const std::string& upper) const {
  for (auto scope = localModels_.rbegin(); scope != localModels_.rend(); ++scope) {
    const auto found = scope->find(upper);
    if (found != scope->end()) return found->second;
  }
  return upper;
}

// One line of a subcircuit's body, renamed into the instance at `prefix`.
void Preprocessor::localLine(const Line& line, const std::string& prefix,
                             const std::map<std::string, std::string>& pins, Scope& scope,
                             std::vector<std::string>& active, std::vector<Line>& out) {
  const auto& tokens = line.tokens;
  const std::string& keyword = keywordOf(line);
  if (tooLarge_) return;
  if (out.size() >= kMaxExpandedLines) {
    source_.errors.emplace_back(tokens[0].where, "the subcircuits expand into more than " +
                                                     std::to_string(kMaxExpandedLines) + " lines");
    tooLarge_ = true;
    return;
  }
  if (keyword == ".PARAM") {
    // Local parameters, visible to the rest of this body.
    for (std::size_t i = 1; i + 2 < tokens.size(); ++i) {
      if (tokens[i + 1].text != "=") continue;
      const Token value = valueToken(tokens[i + 2], scope);
      if (auto number = parseSpiceNumber(value.text))
        scope[tokens[i].name] = numberText(*number);
      else
        scope[tokens[i].name] =
            wrapped('(', isBraced(value.text) ? value.text.substr(1, value.text.size() - 2) : value.text, ')');
      i += 2;
    }
    return;
  }
  if (keyword == ".MODEL") return;  // placed by placeModels
  if (keyword[0] == '.') {
    source_.errors.emplace_back(tokens[0].where, "'" + tokens[0].text + "' is not allowed inside a subcircuit");
    return;
  }
  if (namesInstance(keyword)) {
    instantiate(line, prefix, pins, scope, active, out);
    return;
  }
  if (const ElementKind* clocked = elementKind(keyword); clocked != nullptr && clocked->syntax == Syntax::Clocked) {
    source_.errors.emplace_back(tokens[0].where, "a clocked element (" + tokens[0].text +
                                                     ") belongs at the top level, not inside a subcircuit");
    return;
  }
  // Nodes after the name: the two terminals and the nodes the element
  // reads. An element controlled by a current names its controlling
  // device, which lives in the same instance.
  const ElementKind* kind = elementKind(keyword);
  const std::size_t nodes = 2 + (kind != nullptr ? static_cast<std::size_t>(kind->controlNodes) : 0);
  const std::size_t controlling = kind != nullptr && kind->controlDevice ? 3 : 0;
  const std::size_t model = kind != nullptr && kind->modelType != nullptr ? nodes + 1 : 0;
  const Placement place{prefix, pins};
  Line renamed;
  renamed.tokens.push_back({prefix + "." + tokens[0].name, tokens[0].where});
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (i == controlling) {
      renamed.tokens.push_back({prefix + "." + tokens[i].name, tokens[i].where});
    } else if (i <= nodes) {
      renamed.tokens.push_back({place.node(tokens[i].name), tokens[i].where});
    } else if (i == model) {
      renamed.tokens.push_back({modelName(tokens[i].name), tokens[i].where});
    } else {
      renamed.tokens.push_back(valueToken(tokens[i], scope, &place));
    }
  }
  out.push_back(std::move(renamed));
}

}  // namespace

Source preprocess(const std::string& path) {
  Source source;
  source.file = path;
  Preprocessor preprocessor(source);
  std::vector<Line> top = preprocessor.read(path, true, {path, 0, 0});
  std::vector<Line> lines;
  std::error_code ignored;
  std::vector<std::string> stack{fs::weakly_canonical(path, ignored).string()};
  preprocessor.collect(std::move(top), fs::path(path).parent_path(), lines, stack);
  preprocessor.separate(lines);
  source.lines = preprocessor.expand(lines);
  return source;
}

}  // namespace qsim
