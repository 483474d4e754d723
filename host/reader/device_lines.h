#pragma once
// The lines of the controlled sources, switches and diodes, of .model and
// of the PULSE and repeated PWL waveforms, read with the helpers of the
// netlist reader.
#include <string>
#include <vector>

#include "netlist/netlist.h"

namespace qsim {

// What the netlist reader lends to these readers; both throw NetlistError.
class LineReader {
 public:
  // A number, a {constant expression} or a .param name.
  virtual double constant(const Token& token) = 0;
  // A node name, upper case.
  virtual std::string node(const Token& token) = 0;

 protected:
  ~LineReader() = default;
};

// The fields after the two nodes of a line whose kind has controls, a
// model or an expression.
void readDeviceLine(const std::vector<Token>& tokens, LineReader& reader, Element& element);
// A clocked element (A): its output nodes, its model and NAME=value
// arguments in order, a block's outputs written V(node)=.
void readClockedLine(const std::vector<Token>& tokens, LineReader& reader, Element& element);
void readModel(const std::vector<Token>& tokens, LineReader& reader, Netlist& netlist);
// PULSE's values in order; those left out are NaN until pulseDefaults.
void readPulse(const std::vector<double>& values, const Token& keyword, Waveform& wave);
// R= and TD= after a PWL's parentheses, from tokens[i]; returns the index after them.
std::size_t readPwlOptions(const std::vector<Token>& tokens, std::size_t i, LineReader& reader, Waveform& wave);
// PULSE's defaults: TR and TF the TSTEP of .tran, PW and PER its TSTOP.
void pulseDefaults(Netlist& netlist);
// Checks the CLOCK and PWM models and gives a clock on a carrier its
// PERIOD and OFFSET.
void resolveClocks(Netlist& netlist, std::vector<NetlistError>& errors);
// The model of an S, D or A line, checked for its type; throws NetlistError.
const Model& deviceModel(const Netlist& netlist, const Element& element);

}  // namespace qsim
