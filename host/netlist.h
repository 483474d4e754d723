#pragma once
// The netlist as the user wrote it: elements, plug-in instances and
// directives, each with the place it came from, checked for syntax and for
// the names it refers to. Semantic checks against the plug-in's description
// and the circuit's topology follow in circuit.cpp.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "expressions.h"

namespace qsim {

struct Location {
  std::string file;
  int line = 0;
  int column = 0;
};

class NetlistError : public std::runtime_error {
 public:
  NetlistError(const Location& where, const std::string& message);
  Location where;
};

// All errors of one netlist; what() lists them one per line.
class NetlistErrors : public std::runtime_error {
 public:
  explicit NetlistErrors(std::vector<NetlistError> errors);
  std::vector<NetlistError> errors;
};

struct Token {
  std::string text;
  Location where;
};

// A source value: DC, SIN(VO VA FREQ [TD [THETA [PHASE]]]),
// PWL(T1 V1 T2 V2 ...) or an expression of time.
struct Waveform {
  enum class Kind { Dc, Sin, Pwl, Expression } kind = Kind::Dc;
  double dc = 0.0;
  double offset = 0.0, amplitude = 0.0, frequency = 0.0, delay = 0.0, damping = 0.0, phaseDegrees = 0.0;
  std::vector<std::pair<double, double>> pwl;
  int expression = -1;

  double at(double time, Expressions& expressions) const;
  // Times at which the waveform or its slope jumps, within (0, stop].
  void breakpoints(double stop, std::vector<double>& times) const;
};

struct Element {
  char type = 'R';  // R, L, C, V, I
  std::string name;
  std::string node1, node2;
  double value = 0.0;  // R, L, C
  std::optional<double> initial;  // IC= of L (current) and C (voltage)
  Waveform waveform;              // V, I
  Location where;
  Location node1Where, node2Where;
};

struct InstanceParameter {
  std::string name;  // upper case
  Token value;       // as written, braces removed from an expression
  bool isNumber = false;
  double number = 0.0;
};

struct Instance {
  std::string name;  // upper case, with its leading X
  std::vector<Token> nodes;
  std::string model;  // upper case
  std::vector<InstanceParameter> parameters;
  Location where;
};

struct Transient {
  double step = 0.0, stop = 0.0, start = 0.0, maxStep = 0.0;
  Location where;
};

struct Options {
  double reltol = 1e-3;
  double abstol = 1e-12;
  double vntol = 1e-6;
  double hmin = 0.0;    // 0: derived from the run's length
  double trtol = 7.0;   // factor on the truncation-error tolerance
  int maxNewton = 30;   // Newton iterations per time point
  // Gear-2 by default: it damps the stiff modes of the rigid couplings (1e16)
  // of stops and stick friction, which the trapezoidal rule leaves ringing.
  enum class Method { Trapezoidal, Gear } method = Method::Gear;
};

struct Netlist {
  std::string file;
  std::string title;
  std::vector<Element> elements;
  std::vector<Instance> instances;
  std::map<std::string, Token> plugins;  // model name -> library path as written
  std::optional<Transient> transient;
  Options options;
  std::vector<Token> saves;
};

// Splits one physical line into tokens with their 1-based columns. An
// expression in braces and a text in double quotes are one token each
// (quotes removed); ';' starts a comment.
std::vector<Token> tokenize(const std::string& line, const std::string& file, int lineNumber, std::size_t from);

// One logical line: a physical line with its continuation lines.
struct Line {
  std::vector<Token> tokens;
};

// Joins continuation lines and drops comments; the first line is the title
// when `title` is given; stops at .end. `lastLine` receives the number of
// the last line read.
std::vector<Line> logicalLines(const std::string& text, const std::string& file, std::string* title,
                               std::vector<NetlistError>& errors, int& lastLine);

// Reads the statements of logical lines into `netlist` (file and title set),
// after `errors` found earlier; throws all errors together.
Netlist parseLines(Netlist netlist, const std::vector<Line>& lines, Expressions& expressions,
                   std::vector<NetlistError> errors, int lastLine);

// Reads a netlist; all errors are collected and thrown together.
Netlist parseNetlist(const std::string& text, const std::string& file, Expressions& expressions);
Netlist readNetlist(const std::string& path, Expressions& expressions);

// Names at the smallest edit distances from `name`, for "did you mean".
std::vector<std::string> closeNames(const std::string& name, const std::vector<std::string>& candidates,
                                    std::size_t limit = 4);

}  // namespace qsim
