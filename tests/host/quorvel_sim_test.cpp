// quorvel-sim as its users see it: netlists in, errors with their place,
// CSV columns and the summary out, checked against the steady states and
// balances a machine engineer computes by hand.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/circuit.h"
#include "netlist/netlist.h"
#include "output/results.h"
#include "studies/study.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;
namespace fs = std::filesystem;
using std::numbers::pi;

// ---------------------------------------------------------------------------
// Malformed netlists: every error names file, line and column, and nothing
// is simulated.

struct BadNetlist {
  const char* what;
  std::string body;       // after the title line
  int exitCode;
  const char* firstLine;  // of stderr, with the netlist named bad.cir
  const char* further = nullptr;  // text that stderr holds after it, when given
};

// The circuits around a row's own lines: the dividers' subcircuits, a
// source to measure, a resistor to sweep. The sweep's TSTEP is within a
// tenth of the run, so that no warning comes before the error.
std::string withDividers(const std::string& lines) {
  return std::string(kDividers) + "V1 in 0 1\n" + lines + ".tran 1m 2m\n";
}
std::string measured(const std::string& lines) { return "VS s 0 1\nRS s 0 1\n" + lines + ".tran 1m 2m\n"; }
std::string swept(const std::string& lines) {
  return ".param R=1 C=1\nR1 a 0 {R}\n" + lines + "V1 a 0 1\n.tran 0.1m 2m\n";
}

// 10,000 subcircuits, each holding an instance of the next.
std::string chainOfInstances() {
  std::string text;
  for (int k = 0; k < 10000; ++k)
    text.append(".subckt S").append(std::to_string(k)).append(" a\nX1 a S").append(std::to_string(k + 1))
        .append("\n.ends\n");
  return text.append(".subckt S10000 a\nR1 a 0 1\n.ends\nX0 n S0\n");
}

const char* const kOneError = "\nquorvel-sim: 1 error in bad.cir; nothing was simulated\n";

const BadNetlist kBadNetlists[] = {
    // Syntax and names.
    {"unknown element", "Q1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:1: error: unknown element 'Q1' (names begin with R, L, C, V, I, B, E, F, G, H, S, D, A or X)"},
    {"missing node", "R1 a\n.tran 1m 1\n", 1, "bad.cir:2:5: error: missing node"},
    {"bad number", "R1 a 0 1x2\n.tran 1m 1\n", 1, "bad.cir:2:8: error: '1x2' is not a number"},
    {"negative resistance", "R1 a 0 -5\n.tran 1m 1\n", 1, "bad.cir:2:8: error: the resistance must be positive"},
    {"unknown parameter", ".param RS=2\nR1 a 0 RX\n.tran 1m 1\n", 1,
     "bad.cir:3:8: error: unknown parameter 'RX'; close names: RS"},
    {"expression error", "V1 a 0 {2*}\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:11: error: in expression: Unexpected end of expression"},
    {"open brace", "V1 a 0 {2*time\n.tran 1m 1\n", 1, "bad.cir:2:8: error: expression without its closing '}'"},
    {"stray continuation", "+ 1\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:1: error: continuation line without a line to continue"},
    {"misspelt directive", "R1 a 0 1\n.trna 1m 1\n", 1,
     "bad.cir:3:1: error: unknown directive '.trna'; close names: .tran"},
    {"twice defined", "R1 a 0 1\nr1 a 0 2\n.tran 1m 1\n", 1, "bad.cir:3:1: error: 'R1' is defined twice"},
    // A name the expression library cannot take ends in a message, not in an abort.
    {"parameter name with a minus", ".param a-b=1\nV1 a 0 {1}\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:8: error: 'a-b' is not a name: a name is letters, digits and '_', beginning with a letter or '_'"},
    {"parameter name with a non-ASCII letter", ".param a\xc3\xa9=1\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:8: error: 'a\xc3\xa9' is not a name: a name is letters, digits and '_', beginning with a letter or '_'"},
    {"table named by a number", ".table 5 (0,1) (1,2)\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:8: error: '5' is not a name: a name is letters, digits and '_', beginning with a letter or '_'"},
    {"table name with a dot", ".table a.b (0,1) (1,2)\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:8: error: 'a.b' is not a name: a name is letters, digits and '_', beginning with a letter or '_'"},
    {"parameter named like a function", ".param sin=1\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:8: error: 'SIN' is reserved: time, x, pi and the functions of expressions are built in"},
    // .param names in the netlist's words.
    {"parameter defined by itself", ".param a={a+1}\nR1 n 0 {a}\n.tran 1m 1\n", 1,
     "bad.cir:2:8: error: 'A' is defined by itself"},
    {"parameters in a circle", ".param a={b} b={2*a}\nR1 n 0 {a}\n.tran 1m 1\n", 1,
     "bad.cir:2:14: error: definitions in a circle: A -> B -> A"},
    {"undefined parameter", ".param a={2*bb}\nR1 n 0 {a}\n.tran 1m 1\n", 1,
     "bad.cir:2:13: error: in expression: unknown parameter 'BB'"},
    {"parameter given twice", ".param a=1\n.param A=2\nR1 n 0 {a}\n.tran 1m 1\n", 1,
     "bad.cir:3:8: error: 'A' is defined twice; first on line 2"},
    // A comma in an expression is no decimal mark.
    {"comma in an expression", "R1 a 0 {1,5}\n.tran 1m 1\n", 1,
     "bad.cir:2:10: error: in expression: ',' outside the parentheses of a function: a decimal mark here is '.'"},
    // Options and steps.
    {"unknown option", "R1 a 0 1\n.options reltl=1e-6\n.tran 1m 1\n", 1,
     "bad.cir:3:10: error: unknown option 'reltl'; close names: reltol (known: reltol abstol vntol hmin trtol "
     "maxnewton method eventtol)"},
    {"bad method", "R1 a 0 1\n.options method=euler\n.tran 1m 1\n", 1,
     "bad.cir:3:17: error: method is trap or gear, not 'euler'"},
    {"maxnewton beyond int", "R1 a 0 1\n.options maxnewton=1e300\n.tran 1m 1\n", 1,
     "bad.cir:3:20: error: option maxnewton must be a whole number from 2 to 10000"},
    {"reltol of one", "R1 a 0 1\n.options reltol=1\n.tran 1m 1\n", 1,
     "bad.cir:3:17: error: option reltol must be greater than 0 and less than 1"},
    {"hmin above the largest step", "R1 a 0 1\n.options hmin=1m\n.tran 10u 1\n", 1,
     "bad.cir:3:15: error: hmin = 0.001 s is larger than the largest step of the run, 1e-05 s (TSTEP or the span / 50)"},
    {"step below the time's resolution", "R1 a 0 1\n.tran 1e-300 1e300\n", 1,
     "bad.cir:3:1: error: the largest step, 1e-300 s, is below the resolution of the time at TSTOP = 1e+300 s: a "
     "step there must be at least 1.42e+286 s to move the time by more than its last digits"},
    {"no tran", "R1 a 0 1\n", 1, "bad.cir:2:1: error: no .tran: the netlist needs .tran TSTEP TSTOP"},
    {"bad tran", "R1 a 0 1\n.tran 1m\n", 1, "bad.cir:3:1: error: .tran needs TSTEP TSTOP [TSTART [TMAX]]"},
    // Sources and tables.
    {"sin arguments", "V1 a 0 SIN(0 1)\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:8: error: SIN needs VO VA FREQ [TD [THETA [PHASE]]]"},
    {"pwl order", "V1 a 0 PWL(0 0 2 1 1 0)\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:20: error: the times of a PWL must not decrease"},
    {"table order", ".table T (0,0) (2,1) (1,3)\n.tran 1m 1\n", 1,
     "bad.cir:2:23: error: the x values of a table must increase"},
    // The structure of the circuit, with the lines of the elements involved.
    {"source across one node", "V1 a a 1\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:1: error: voltage source V1 has both ends on node A: it is a loop by itself"},
    {"sources in parallel", "V1 a 0 1\nR1 a 0 1\nV2 a 0 2\n.tran 1m 1\n", 1,
     "bad.cir:4:1: error: voltage sources V1 (line 2) and V2 (line 4) form a loop: their values cannot all hold at "
     "once"},
    {"inductor fed by a current source", "I1 0 a 1\nL1 a 0 1m\n.tran 1m 1\n", 1,
     "bad.cir:2:1: error: only inductors and current sources, I1 (line 2) and L1 (line 3), join node A to the rest "
     "of the circuit, and at time 0 their currents leave -1 A there: give the inductors initial currents (IC=) that "
     "sum to the sources' currents"},
    {"floating node", "R1 a b 1\n.tran 1m 1\n", 1, "bad.cir:2:4: error: node A has no path to the reference node 0"},
    // Models, controlled sources and waveforms.
    {"unknown switch model", "S1 a 0 c 0 SWX\nR1 a 0 1\nR2 c 0 1\n.model SW1 SW(RON=1)\n.tran 1m 1\n", 1,
     "bad.cir:2:12: error: unknown model 'SWX'; close names: SW1"},
    {"model of another type", "D1 a 0 SW1\nR1 a 0 1\n.model SW1 SW(RON=1)\n.tran 1m 1\n", 1,
     "bad.cir:2:8: error: D1 needs a D model; SW1 is SW"},
    {"unknown model parameter", ".model SW1 SW(RONN=1)\n.tran 1m 1\n", 1,
     "bad.cir:2:15: error: a SW model has no parameter 'RONN'; close names: RON ROFF (known: RON ROFF VT VH)"},
    {"no controlling current", "F1 a 0 VX 2\nR1 a 0 1\nV1 b 0 1\nR2 b 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:8: error: no current of 'VX' to control F1 (V, L, E and H elements have one); close names: V1"},
    {"pulse arguments", "V1 a 0 PULSE(1)\nR1 a 0 1\n.tran 1m 1\n", 1, "bad.cir:2:8: error: PULSE needs V1 V2 [TD [TR [TF [PW [PER]]]]]"},
    {"pwl repeat time", "V1 a 0 PWL(0 0 1m 1) R=0.5m\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:24: error: R= must be one of the PWL's times before the last"},
    {"floating control node", "E1 a 0 c 0 2\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:8: error: node C has no path to the reference node 0"},
    // Controlled voltage sources close loops too; a switch does not.
    {"controlled sources in a loop", "V1 a 0 1\nR1 a 0 1\nE1 a 0 a 0 2\n.tran 1m 1\n", 1,
     "bad.cir:4:1: error: voltage sources V1 (line 2) and E1 (line 4) form a loop: their values cannot all hold at "
     "once"},
    {"transresistance source across one node", "V1 a 0 1\nR1 a 0 1\nH1 b b V1 2\nR2 b 0 1\n.tran 1m 1\n", 1,
     "bad.cir:4:1: error: voltage source H1 has both ends on node B: it is a loop by itself"},
    // Clocked blocks and their clocks.
    {"block without statements", ".model TS CLOCK(PERIOD=1m)\nAB TS\n.tran 1m 10m\n", 1,
     "bad.cir:3:1: error: AB has no statements"},
    {"block on a switch model", ".model SW1 SW(VT=1)\nAB SW1 X={1}\n.tran 1m 10m\n", 1,
     "bad.cir:3:4: error: AB needs a CLOCK or PWM model; SW1 is SW"},
    {"block variable named like a parameter", ".param K=1\n.model TS CLOCK(PERIOD=1m)\nAB TS K={2} V(Y)={K}\n.tran 1m 10m\n",
     1, "bad.cir:4:7: error: 'K' is a .param: a variable of a block needs a name of its own"},
    {"block output listed as a node", ".model TS CLOCK(PERIOD=1m)\nAB Y TS V(Z)={1}\n.tran 1m 10m\n", 1,
     "bad.cir:3:4: error: output node Y of a block is set by a statement V(Y)={...}, not listed before the clock"},
    {"block output set twice", ".model TS CLOCK(PERIOD=1m)\nAB TS V(Y)={1} V(Y)={2}\n.tran 1m 10m\n", 1,
     "bad.cir:3:16: error: V(Y) is given twice"},
    {"two blocks on one output", ".model TS CLOCK(PERIOD=1m)\nAB TS V(Y)={1}\nAC TS V(Y)={2}\n.tran 1m 10m\n", 1,
     "bad.cir:4:1: error: voltage sources AB (line 3) and AC (line 4) form a loop: their values cannot all hold at "
     "once"},
    {"clock without period", ".model TS CLOCK(OFFSET=1m)\nAB TS V(Y)={1}\n.tran 1m 10m\n", 1,
     "bad.cir:2:8: error: CLOCK model TS needs PERIOD, or CARRIER= a PWM model"},
    {"clock on a missing carrier", ".model TS CLOCK(CARRIER=P1)\nAB TS V(Y)={1}\n.tran 1m 10m\n", 1,
     "bad.cir:2:25: error: no PWM model 'P1'"},
    {"clock sampling between valley and peak",
     ".model P1 PWM(FREQ=1k)\n.model TS CLOCK(CARRIER=P1 SAMPLE=MIDDLE)\nAB TS V(Y)={1}\n.tran 1m 10m\n", 1,
     "bad.cir:3:35: error: SAMPLE is VALLEY, PEAK or BOTH"},
    {"block inside a subcircuit",
     ".subckt S a\nAB TS V(a)={1}\n.ends\n.model TS CLOCK(PERIOD=1m)\nX1 n S\nR1 n 0 1\n.tran 1m 10m\n", 1,
     "bad.cir:3:1: error: a clocked element (AB) belongs at the top level, not inside a subcircuit"},
    // Modulators: an A line with a PWM model and the model's parameters.
    {"modulator of three gates", "A1 GH GL X PW M=0\n.model PW PWM(FREQ=10k)\n.tran 1u 1m\n", 1,
     "bad.cir:2:1: error: A1 has 3 gate nodes; a PWM modulator drives one leg (GH GL, with M=) or three (GAH GAL GBH "
     "GBL GCH GCL, with MA= MB= MC=)"},
    {"modulator input missing", "A1 AH AL BH BL CH CL PW MA=0 MB=0\n.model PW PWM(FREQ=10k)\n.tran 1u 1m\n", 1,
     "bad.cir:2:1: error: A1 needs MC={expression} (three legs: MA= MB= MC=)"},
    {"modulator input unknown", "A1 GH GL PW MA=0\n.model PW PWM(FREQ=10k)\n.tran 1u 1m\n", 1,
     "bad.cir:2:13: error: modulator A1 has no input 'MA'; close names: M (one leg: M=)"},
    {"modulator input twice", "A1 GH GL PW M=0 m=1\n.model PW PWM(FREQ=10k)\n.tran 1u 1m\n", 1,
     "bad.cir:2:17: error: m is given twice"},
    {"modulator with a block's output", "A1 GH GL PW M=0 V(X)={1}\n.model PW PWM(FREQ=10k)\n.tran 1u 1m\n", 1,
     "bad.cir:2:17: error: V(X)= sets an output of a block; the gates of modulator A1 are the nodes before its model"},
    {"modulator input reads no node", "A1 GH GL PW M={V(nowhere)}\n.model PW PWM(FREQ=10k)\n.tran 1u 1m\n", 1,
     "bad.cir:2:16: error: in A1 M=: unknown node 'NOWHERE'"},
    {"space vectors on one leg", "A1 GH GL PW M=0\n.model PW PWM(FREQ=10k MODE=SVM)\n.tran 1u 1m\n", 1,
     "bad.cir:2:1: error: MODE=SVM shifts three legs together; A1 drives one leg"},
    {"PWM model without FREQ", "A1 GH GL PW M=0\n.model PW PWM(TD=1u)\n.tran 1u 1m\n", 1,
     "bad.cir:3:8: error: PWM model PW needs FREQ"},
    {"PWM model TD negative", "A1 GH GL PW M=0\n.model PW PWM(FREQ=10k TD=-1u)\n.tran 1u 1m\n", 1,
     "bad.cir:3:8: error: TD of PWM model PW must not be negative"},
    {"PWM model DEAD negative", "A1 GH GL PW M=0\n.model PW PWM(FREQ=10k DEAD=-1u)\n.tran 1u 1m\n", 1,
     "bad.cir:3:8: error: DEAD of PWM model PW must not be negative"},
    {"PWM model UPDATE", "A1 GH GL PW M=0\n.model PW PWM(FREQ=10k UPDATE=3)\n.tran 1u 1m\n", 1,
     "bad.cir:3:8: error: UPDATE of PWM model PW is 1 (at the valleys) or 2 (valleys and peaks)"},
    {"PWM model MODE", "A1 GH GL PW M=0\n.model PW PWM(FREQ=10k MODE=SPWM)\n.tran 1u 1m\n", 1,
     "bad.cir:3:29: error: MODE of a PWM model is SINE or SVM"},
    // Instances.
    {"unknown model", "XM a b c n n n r1 r2 0 QUORVL\n.tran 1m 1\n", 1,
     "bad.cir:2:1: error: unknown model 'QUORVL'; close names: QUORVEL"},
    {"pin count", "XM a b c n n n r1 0 QUORVEL\n.tran 1m 1\n", 1,
     "bad.cir:2:1: error: XM has 8 nodes; model QUORVEL has 9 pins: A11 B11 C11 A12 B12 C12 ROT1 ROT2 GND"},
    {"unknown instance parameter", "XM a b c n n n r1 r2 0 QUORVEL KEE=1\nR1 a 0 1\nR2 n 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:36: error: model QUORVEL has no parameter 'KEE'; close names: KE KEXP KEXT"},
    {"parameter without a finite value", "XM a b c n n n r1 r2 0 QUORVEL J={sqrt(-1)}\nR1 n 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:34: error: the value of J is not a finite number at time 0"},
    {"unknown output", "XM a b c n n n r1 r2 0 QUORVEL\nR1 n 0 1\n.save XM.OMEGAA\n.tran 1m 1\n", 1,
     "bad.cir:4:7: error: unknown output 'OMEGAA' of XM; close names: OMEGA OMEGA0 (quorvel-sim describe lists the "
     "plug-in's outputs)"},
    {"unknown node", "R1 a 0 1\n.save V(b)\n.tran 1m 1\n", 1, "bad.cir:3:7: error: unknown node 'B'; close names: A"},
    {"natures mixed", "XM a b c n n n r1 r2 0 QUORVEL\nR1 n 0 1\nR2 r1 a 1\n.tran 1m 1\n", 1,
     "bad.cir:2:4: error: node A is rotational and electrical at once through the elements between them"},
    // .func: a function of the expression engine, defined once, its body's
    // mistakes reported once at the .func.
    {"function defined twice", ".func f(a) {a}\n.func F(b) {2*b}\nV1 a 0 {f(1)}\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:3:7: error: 'F' is defined twice; first on line 2"},
    {"function named like a built-in", ".func if(a) {a}\nV1 a 0 1\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:7: error: 'IF' is a built-in function: a .func needs a name of its own"},
    {"function body error", ".func f(a) {a+}\nV1 a 0 {f(1)}\nV2 b 0 {f(2)}\nR1 a 0 1\nR2 b 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:15: error: in expression: Unexpected end of expression"},
    {"function calling itself", ".func f(a) {f(a)+1}\nV1 a 0 {f(1)}\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:7: error: 'F' is defined by itself"},
    {"function argument count", ".func f(a, b) {a*b}\nV1 a 0 {f(1)}\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:3:9: error: in expression: F() takes 2 arguments"},
    {"function argument named twice", ".func f(a, a) {a}\nV1 a 0 1\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:12: error: argument 'A' is named twice"},
    {"function without a body", ".func f(a)\nV1 a 0 1\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:11: error: .func needs NAME(ARGS) {EXPRESSION}"},
    // Bounds on what the netlist makes the reader build.
    {"signs nested past the bound", "V1 a 0 {" + std::string(300, '-') + "1}\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:264: error: in expression: operators nest more than 256 deep"},
    {"instances in a chain", chainOfInstances() + "V1 n 0 1\n.tran 1m 2m\n", 1,
     "bad.cir:300:1: error: subcircuit instances nest more than 100 deep (S100 in S99)"},
    // A .func that calls the level below with other arguments at each level.
    {"functions calling apart", functionLevels("2*a") + "B1 n 0 V={f40(time)}\nR1 n 0 1\n.tran 1m 2m\n", 1,
     "bad.cir:43:11: error: in the expression of B1: in .func F2: the expression compiles into more than 100000 "
     "operations (.func calls that nest with other arguments at each level?)"},
    {"NUL in an included name", std::string(".include a\0b\nR1 a 0 1\n.tran 1m 1\n", 33), 1,
     "bad.cir:2:10: error: a file name cannot hold a NUL character"},
    {"include of a folder", ".include .\nR1 a 0 1\n.tran 1m 1\n", 1, "bad.cir:2:10: error: '.' is a folder, not a file"},
    {"harmonics past the grid", "V1 a 0 SIN(0 1 50)\nR1 a 0 1\n.four 50 101 V(a)\n.tran 1m 20m\n", 1,
     "bad.cir:4:10: error: NHARM is a whole number from 2 (DC and the fundamental) to 100 (half the 200 points of a "
     "period)"},
    {"savestep rows", "V1 a 0 1\nR1 a 0 1\n.options savestep=1e-15\n.tran 1m 1\n", 1,
     "bad.cir:4:19: error: the output grid of 1e-15 s gives 1e+15 rows up to TSTOP, more than 1e+07"},
    {"pulse period below the resolution", "V1 a 0 PULSE(0 1 0 0 0 1e-20 1e-19)\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:1: error: V1 repeats 2e+19 corners up to TSTOP, each a step of the run, more than 1e+08: its period "
     "is too short for the run"},
    {"pwl repeated below the resolution", "V1 a 0 PWL(0 0 1e-19 1 2e-19 0) R=0\nR1 a 0 1\n.tran 1m 1\n", 1,
     "bad.cir:2:1: error: V1 repeats 1e+19 corners up to TSTOP, each a step of the run, more than 1e+08: its period "
     "is too short for the run"},
    // Subcircuits: an element inside is named by its path.
    {"path name clashing with an element", withDividers("XA in out PAIR\nXA.X1.R1 in 0 1k\n"), 1,
     "bad.cir:14:1: error: 'XA.X1.R1' is defined twice"},
    {"unknown subcircuit parameter", withDividers("XA in out PAIR Q=1\n"), 1,
     "bad.cir:13:16: error: XA: subcircuit PAIR has no parameter 'Q'; close names: K"},
    {"subcircuit pin count", withDividers("XA in PAIR\n"), 1,
     "bad.cir:13:1: error: XA: subcircuit PAIR has 2 pins, 1 nodes are given"},
    {"unknown node inside a subcircuit, by its path", withDividers("XA in out PAIR\n.save V(XA.X1.nowhere)\n"), 1,
     "bad.cir:14:7: error: unknown node 'XA.X1.NOWHERE'"},
    // Measurements.
    {"measurement of an unknown signal", measured(".meas tran a AVG V(nowhere)\n"), 1,
     "bad.cir:4:18: error: unknown signal 'V(NOWHERE)': unknown node 'NOWHERE'"},
    {"unknown kind of measurement", measured(".meas tran a MEDIAN V(s)\n"), 1,
     "bad.cir:4:14: error: unknown measurement 'MEDIAN' (AVG RMS MIN MAX PP INTEG FIND WHEN TRIG PARAM)"},
    {"measurement of another analysis", measured(".meas ac a AVG V(s)\n"), 1,
     "bad.cir:4:7: error: only transient measurements exist here: .meas tran NAME ..."},
    {"measurement defined twice", measured(".meas tran a AVG V(s)\n.meas tran a RMS V(s)\n"), 1,
     "bad.cir:5:12: error: measurement 'a' is defined twice"},
    {"measurement from rise zero", measured(".meas tran a WHEN V(s)=0 RISE=0\n"), 1,
     "bad.cir:4:31: error: rise counts from 1 (or is LAST)"},
    // A sweep's .step lines are checked before any run starts.
    {"step without a name", swept(".step param\n"), 1, "bad.cir:4:1: error: .step needs param NAME and its values",
     kOneError},
    {"step of a reserved name", swept(".step param TIME list 1 2\n"), 1,
     "bad.cir:4:13: error: 'TIME' is reserved and cannot be stepped", kOneError},
    {"step list with a scale", swept(".step dec param R list 1 2\n"), 1,
     "bad.cir:4:19: error: a list has no dec or oct", kOneError},
    {"step of an empty list", swept(".step param R list ,\n"), 1, "bad.cir:4:1: error: .step ... list needs values",
     kOneError},
    {"linear step without STEP", swept(".step param R 1 2\n"), 1,
     "bad.cir:4:1: error: .step param NAME START STOP STEP", kOneError},
    {"decade step without POINTS", swept(".step dec param R 1 2\n"), 1,
     "bad.cir:4:1: error: .step dec|oct param NAME START STOP POINTS", kOneError},
    {"step of zero STEP", swept(".step param R 1 2 0\n"), 1,
     "bad.cir:4:19: error: STEP must be non-zero and lead from START to STOP", kOneError},
    {"STEP leading away", swept(".step param R 2 1 0.5\n"), 1,
     "bad.cir:4:19: error: STEP must be non-zero and lead from START to STOP", kOneError},
    {"negative STEP upwards", swept(".step param R 1 2 -1\n"), 1,
     "bad.cir:4:19: error: STEP must be non-zero and lead from START to STOP", kOneError},
    {"decade step from zero", swept(".step dec param R 0 10 1\n"), 1,
     "bad.cir:4:19: error: dec and oct need 0 < START <= STOP", kOneError},
    {"octave step downwards", swept(".step oct param R 4 2 1\n"), 1,
     "bad.cir:4:19: error: dec and oct need 0 < START <= STOP", kOneError},
    {"half a point per octave", swept(".step oct param R 1 10 0.5\n"), 1,
     "bad.cir:4:24: error: POINTS per decade or octave is at least 1", kOneError},
    {"step of 100001 linear values", swept(".step param R 1 100001 1\n"), 1,
     "bad.cir:4:24: error: the .step line gives 100001 values, more than 100000", kOneError},
    {"step of too many decade values", swept(".step dec param R 1 1e300 1e4\n"), 1,
     "bad.cir:4:27: error: the .step line gives 3000001 values, more than 100000", kOneError},
    {"step below the resolution of the span", swept(".step param R 1 2 1e-300\n"), 1,
     "bad.cir:4:19: error: the .step line gives 1e+300 values, more than 100000", kOneError},
    // Four lines of 2^16 values: a product that wraps a 64-bit count to 0.
    {"runs beyond a 64-bit count",
     swept(".step param R 1 65536 1\n.step param C 1 65536 1\n.step param A 1 65536 1\n.step param B 1 65536 1\n"), 1,
     "bad.cir:4:1: error: the sweep has 1.84e+19 runs, more than 100000", kOneError},
    // Three lines of 50 values: their product is over the limit, their sum
    // far below it.
    {"too many runs together", swept(".step param R 1 50 1\n.step param C 1 50 1\n.step param A 1 50 1\n"), 1,
     "bad.cir:4:1: error: the sweep has 125000 runs, more than 100000", kOneError},
    {"NaN as START of a step", swept(".step param R {0/0} 2 1\n"), 1,
     "bad.cir:4:15: error: START of .step is not a finite number", kOneError},
    {"NaN as STOP of a step", swept(".step param R 1 {sqrt(-1)} 1\n"), 1,
     "bad.cir:4:17: error: STOP of .step is not a finite number", kOneError},
    {"NaN as STEP", swept(".step param R 1 2 {0/0}\n"), 1, "bad.cir:4:19: error: STEP of .step is not a finite number",
     kOneError},
    {"infinite POINTS of a step", swept(".step dec param R 1 10 {1/0}\n"), 1,
     "bad.cir:4:24: error: POINTS of .step is not a finite number", kOneError},
    {"NaN in a step list", swept(".step param R list 1 {0/0}\n"), 1,
     "bad.cir:4:22: error: a value of .step is not a finite number", kOneError},
    {"parameter stepped twice", swept(".step param R list 1 2\n.step param r list 3\n"), 1,
     "bad.cir:5:1: error: parameter R is stepped twice", kOneError},
    {"every bad step line", swept(".step param R 1 2 0\n.step param C list\n"), 1,
     "bad.cir:4:19: error: STEP must be non-zero and lead from START to STOP",
     "\nbad.cir:5:1: error: .step ... list needs values\nquorvel-sim: 2 errors in bad.cir; nothing was simulated\n"},
    // A plug-in that cannot be loaded is exit code 2.
    {"plug-in library missing", ".plugin QM nothere.so\nXM a b c n n n r1 r2 0 QM\n.tran 1m 1\n", 2,
     "quorvel-sim: bad.cir:2:12: error: cannot load plug-in ./nothere.so: ./nothere.so: cannot open shared object "
     "file: No such file or directory"},
    // Only a library in the netlist's folder is loaded, never one of the
    // system's of the same name.
    {"plug-in name of a system library", ".plugin QM libm.so.6\nXM a b c n n n r1 r2 0 QM\n.tran 1m 1\n", 2,
     "quorvel-sim: bad.cir:2:12: error: cannot load plug-in ./libm.so.6: ./libm.so.6: cannot open shared object "
     "file: No such file or directory"},
};

// A case's description as the name of its test.
std::string caseName(const ::testing::TestParamInfo<BadNetlist>& info) {
  std::string name = info.param.what;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class BadNetlistTest : public SimTest, public ::testing::WithParamInterface<BadNetlist> {};

TEST_P(BadNetlistTest, ExitCodeAndFirstLineOfTheMessage) {
  const BadNetlist& c = GetParam();
  write("bad.cir", "title\n" + c.body);
  const SimRun r = spawn({QUORVEL_SIM, "run", "bad.cir", "--csv", "out.csv"}, dir_);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(firstLine(r.err), c.firstLine);
  if (c.further != nullptr) {
    EXPECT_NE(r.err.find(c.further), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.csv"));
}

INSTANTIATE_TEST_SUITE_P(Netlists, BadNetlistTest, ::testing::ValuesIn(kBadNetlists),
                         caseName);

// ---------------------------------------------------------------------------
// Results that look plausible and are not what was written: the first line
// on standard error says so, with the place and both values.

const BadNetlist kWarnedNetlists[] = {
    {"clamped inertia", "XM a b c n n n r1 r2 0 QUORVEL J=-5m\nR1 n 0 1\n.tran 1m 10m\n", 0,
     "bad.cir:2:34: warning: XM uses J = 1e-16, not the -0.005 written: the plug-in holds it within its bounds"},
    // An expression of constants is passed as its number, and checked as one.
    {"clamped inertia from a parameter", ".param JM=-5m\nXM a b c n n n r1 r2 0 QUORVEL J={JM/2}\nR1 n 0 1\n.tran 1m 10m\n",
     0, "bad.cir:3:34: warning: XM uses J = 1e-16, not the -0.0025 written: the plug-in holds it within its bounds"},
    {"zero inductance", "XM a b c n n n r1 r2 0 QUORVEL R1=2 L1D=0\nR1 n 0 1\n.tran 1m 10m\n", 0,
     "bad.cir:2:41: warning: XM uses L1D = 1e-16, not the 0 written: the plug-in holds it within its bounds"},
    {"numbers inside the bounds", "XM a b c n n n r1 r2 0 QUORVEL J=0,02 P=2.5 KSTK=1e16\nR1 n 0 1\n.tran 1m 10m\n",
     0, ""},
    {"swapped tran", "R1 a 0 1\nV1 a 0 1\n.tran 50m 1m\n", 0,
     "bad.cir:4:11: warning: TSTOP = 0.001 s is below TSTEP = 0.05 s: the run ends at 0.001 s; were they swapped? "
     "(.tran TSTEP TSTOP)"},
    {"step beyond a tenth of the run", "R1 a 0 1\nV1 a 0 1\n.tran 1m 5m\n", 0,
     "bad.cir:4:7: warning: TSTEP = 0.001 s is more than a tenth of the run (0 s to 0.005 s); .tran takes TSTEP "
     "first, then TSTOP"},
    {"division by zero in a B source", "VA a 0 SIN(0 1 50)\nB1 b 0 V={2/V(a)}\nR1 b 0 1\n.tran 1m 10m\n", 3,
     "quorvel-sim: not a finite number: the expression {2/V(a)} of B1 (line 3 of bad.cir) is +inf at t = 0 s"},
    {"square root of a negative number in a B source", "VA a 0 SIN(0 1 50)\nB1 0 b I={sqrt(V(a) - 0.5)}\n"
     "R1 b 0 1\n.tran 1m 10m\n", 3,
     "quorvel-sim: not a finite number: the expression {sqrt(V(a) - 0.5)} of B1 (line 3 of bad.cir) is NaN at t = 0 s"},
    {"unknown output read by an expression", "XM a b c n n n r1 r2 0 QUORVEL\nR1 n 0 1\nB1 x 0 V={XM.SPEED}\n"
     ".tran 1m 10m\n", 1,
     "bad.cir:4:11: error: in the expression of B1: unknown output 'SPEED' of XM (quorvel-sim describe lists the "
     "plug-in's outputs)"},
};

class WarnedNetlistTest : public SimTest, public ::testing::WithParamInterface<BadNetlist> {};

TEST_P(WarnedNetlistTest, ExitCodeAndFirstLineOnStandardError) {
  const BadNetlist& c = GetParam();
  write("bad.cir", std::string("title\n") + c.body);
  const SimRun r = spawn({QUORVEL_SIM, "run", "bad.cir", "--quiet"}, dir_);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(firstLine(r.err), c.firstLine);
}

INSTANTIATE_TEST_SUITE_P(Netlists, WarnedNetlistTest, ::testing::ValuesIn(kWarnedNetlists),
                         caseName);

// A PULSE with rise and fall of 0 jumps. The solver lands on the start of
// the fourth period, 3 * 0.1 = 0.30000000000000004 s, where the time within
// the period comes out as 0: no 0/0 there.
TEST_F(SimTest, PulseWithoutRiseOrFallJumpsAtEveryPeriod) {
  const SimRun r = run("title\nV1 a 0 PULSE(0 1 0 0 0 0.05 0.1)\nR1 a 0 1\n.tran 1m 0.5\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const auto& row : r.csv.rows) {
    const double v = row[r.csv.column("V(A)")];
    EXPECT_TRUE(v == 0.0 || v == 1.0) << v << " at t = " << row[0];
  }
}

TEST_F(SimTest, MalformedNetlistRunsNothingAndListsAllErrors) {
  const SimRun r = run("title\nR1 a 0 -1\nQ2 a 0\nR3 a 0 1\n.tran 1m 1\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("circuit.cir:2:8: error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("circuit.cir:3:1: error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 errors"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.csv"));
}

// What follows from an error is not reported with it: the nodes reached
// only through an instance of an unknown model are not "floating" too.
TEST_F(SimTest, ErrorsThatFollowFromAnEarlierOneAreLeftOut) {
  const SimRun model = run("title\nXM a b c n n n r1 r2 0 QUORVL\nR1 a 0 1\n.tran 1m 1\n");
  EXPECT_EQ(model.exitCode, 1);
  EXPECT_NE(model.err.find(" 1 error in"), std::string::npos) << model.err;
  // A .func whose body is wrong is reported at the .func, not at each call.
  const SimRun function = run("title\n.func f(a) {a+}\nV1 a 0 {f(1)}\nV2 b 0 {f(2)}\nR1 a 0 1\nR2 b 0 1\n.tran 1m 1\n");
  EXPECT_EQ(function.exitCode, 1);
  EXPECT_NE(function.err.find(" 1 error in"), std::string::npos) << function.err;
  // A parameter that uses a broken one is not reported as unknown.
  const SimRun parameter = run("title\n.param p={q*2}\n.param q={1/}\nR2 n 0 {p}\nR3 n 0 {q}\n.tran 1m 1\n");
  EXPECT_EQ(parameter.exitCode, 1);
  EXPECT_NE(parameter.err.find(" 1 error in"), std::string::npos) << parameter.err;
}

// Hundreds of errors and a token of a megabyte: the list is cut with a
// count of the rest, and no line grows beyond a screenful.
TEST_F(SimTest, LongErrorListsAndTokensAreCut) {
  std::string body = "title\nR1 a 0 1\n";
  for (int k = 0; k < 300; ++k) body.append("Q").append(std::to_string(k)).append(" a 0 1\n");
  body += "R2 a 0 " + std::string(1 << 20, 'z') + "\n.tran 1m 1\n";
  const SimRun r = run(body);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("... and 281 more errors"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("301 errors in"), std::string::npos);
  std::istringstream lines(r.err);
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_LT(line.size(), 700u) << line.substr(0, 100);
  }
  EXPECT_LE(count, 22u);
}

// LF, CRLF and CR alone end a line.
TEST_F(SimTest, AnyLineEndEndsALine) {
  for (const char* end : {"\n", "\r\n", "\r"}) {
    std::string text;
    for (const char* line : {"title", "V1 a 0 {2*time}", "R1 a 0 1", ".tran 1m 10m"}) text += std::string(line) + end;
    const SimRun r = run(text);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NEAR(r.csv.last("V(A)"), 0.02, 1e-12);
  }
}

// The README's decimal comma on an instance line reaches the plug-in as
// the number the plug-in itself would read.
TEST_F(SimTest, DecimalCommaOnAnInstanceLineIsANumber) {
  const SimRun r = run("comma\nVW R 0 100\nXM A B C N N N R FREE 0 QUORVEL J=0,02 R1 = 1,5 KE=2 m\n"
                       "RN N 0 1\n.tran 1m 2m\n.save XM.J XM.R1 XM.KE\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_DOUBLE_EQ(r.csv.last("XM.J"), 0.02);
  EXPECT_DOUBLE_EQ(r.csv.last("XM.R1"), 1.5);
  EXPECT_DOUBLE_EQ(r.csv.last("XM.KE"), 2e-3);
}

// A .plugin path without a folder is the netlist's folder, whatever the
// current folder is; --plugin is relative to the current folder.
TEST_F(SimTest, PluginPathsWithoutAFolder) {
  fs::create_directories(dir_ / "sub");
  fs::copy_file(QUORVEL_PLUGIN, dir_ / "sub" / "mylib.so");
  const std::string body = "VW R 0 10\nXM A B C N N N R FREE 0 QM\nRN N 0 1\n.tran 1m 2m\n";
  write("sub/rel.cir", "relative\n.plugin QM mylib.so\n" + body);
  for (const auto& [cwd, netlist] : {std::pair{dir_ / "sub", "rel.cir"}, std::pair{dir_, "sub/rel.cir"}}) {
    const SimRun r = spawn({QUORVEL_SIM, "run", netlist, "-q"}, cwd);
    EXPECT_EQ(r.exitCode, 0) << netlist << ": " << r.err;
  }
  std::string defaultModel = body;
  defaultModel.replace(defaultModel.find(" QM\n"), 4, " QUORVEL\n");
  write("sub/default.cir", "default model\n" + defaultModel);
  const SimRun own = spawn({QUORVEL_SIM, "run", "default.cir", "-q", "--plugin", "mylib.so"}, dir_ / "sub");
  EXPECT_EQ(own.exitCode, 0) << own.err;
}

// Output that cannot be written completely is exit code 4 with the file
// and the cause; no input is ever overwritten.
TEST_F(SimTest, OutputFaultsAreReportedNeverHidden) {
  const std::string netlist = "title\nV1 a 0 {sin(2*pi*50*time)}\nR1 a 0 1\n.tran 10u 20m\n";
  const fs::path input = write("in.cir", netlist);
  struct Case {
    std::vector<std::string> options;
    const char* firstLine;
  };
  const Case cases[] = {
      {{"--csv", "/dev/full"}, "quorvel-sim: cannot write /dev/full: No space left on device; the run stopped at t ="},
      {{"--csv", "missing/out.csv"}, "quorvel-sim: cannot write missing/out.csv: No such file or directory; nothing "
                                     "was simulated"},
      {{"--csv", "in.cir"}, "quorvel-sim: refusing to write in.cir: it is the netlist of the run"},
      {{"--plot", "./in.cir"}, "quorvel-sim: refusing to write ./in.cir: it is the netlist of the run"},
      {{"--csv", "x.csv", "--plot", "x.csv"}, "quorvel-sim: --csv and --plot name the same file, x.csv"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{QUORVEL_SIM, "run", "in.cir", "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const SimRun r = spawn(args, dir_);
    EXPECT_EQ(r.exitCode, 4) << c.firstLine;
    EXPECT_EQ(firstLine(r.err).substr(0, std::string(c.firstLine).size()), c.firstLine);
  }
  EXPECT_EQ(slurp(input), netlist);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_TRUE(entry.path().filename() == "in.cir" || entry.path().filename().string().rfind("std", 0) == 0)
        << entry.path();
}

// Every value in the CSV is its "%.12g" text, whatever its size or kind.
TEST_F(SimTest, CsvFieldsAreTwelveSignificantDigits) {
  const std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 1e-4, 123456789012.0, 1234567890123.0,
                                      3.67394039744e-15, 2.5e-320, -1.7976931348623157e308, 157.079632679489,
                                      1e21, 0.00012345678901234, std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL};
  const fs::path path = dir_ / "fields.csv";
  {
    qsim::CsvWriter writer(path.string(), {{"V(a)", "V"}}, qsim::OutputFile::Kind::Final);
    for (double value : values) ASSERT_TRUE(writer.row(value, {value, -value}));
    writer.finish();
  }
  std::string expected = "time [s],V(a) [V]\n";
  char field[64];
  for (double value : values) {
    std::snprintf(field, sizeof field, "%.12g,%.12g,%.12g\n", value, value, -value);
    expected += field;
  }
  EXPECT_EQ(slurp(path), expected);
}

TEST_F(SimTest, ExitCodesOfARunThatFailsAndOfAWrongCommandLine) {
  const SimRun failed = run("title\nV1 a 0 {time < 1m ? 1 : sqrt(-1)}\nR1 a 0 1\n.tran 100u 2m\n");
  EXPECT_EQ(failed.exitCode, 3);
  // The value that was no number first, then where the solver failed.
  EXPECT_EQ(firstLine(failed.err).rfind("quorvel-sim: not a finite number: the value of source V1 is NaN at t = 0.001",
                                        0),
            0u)
      << failed.err;
  EXPECT_NE(failed.err.find("\nquorvel-sim: the run failed at t = 0.001 s"), std::string::npos) << failed.err;
  EXPECT_NEAR(failed.csv.last("time"), 1e-3, 1e-12) << "the CSV holds the run up to the failure";
  EXPECT_EQ(spawn({QUORVEL_SIM, "run", "--no-such-option", "x.cir"}).exitCode, 5);
  EXPECT_EQ(spawn({QUORVEL_SIM, "run"}).exitCode, 5);
  // Counts say what they need, not the bounds of a double.
  const struct {
    const char* option;
    const char* value;
    const char* message;
  } counts[] = {
      {"-j", "0", "--jobs: -j must be at least 1"},
      {"--every", "0", "--every: --every must be at least 1"},
      {"--every", "2.5", "--every: --every needs a whole number, not '2.5'"},
  };
  for (const auto& c : counts) {
    const SimRun r = spawn({QUORVEL_SIM, "run", "x.cir", c.option, c.value});
    EXPECT_EQ(r.exitCode, 5) << c.option;
    EXPECT_EQ(firstLine(r.err), c.message);
  }

  // The picture's options, checked before anything is simulated.
  write("ok.cir", "title\nV1 a 0 1\nR1 a 0 1\n.tran 1m 100m\n");
  const struct {
    std::vector<std::string> options;
    const char* message;
  } pictures[] = {
      {{"--plot-signals", "V(A),I(V2)"}, "quorvel-sim: --plot-signals: 'I(V2)' is not a saved signal; close names: I(V1)"},
      {{"--plot-from", "20m", "--plot-to", "10m"}, "quorvel-sim: --plot-from must lie before --plot-to"},
      {{"--plot-to", "soon"}, "quorvel-sim: --plot-to: 'soon' is not a time"},
      {{"--spectrum-scale", "log"}, "--spectrum-scale: log not in {db,linear}"},
  };
  for (const auto& c : pictures) {
    std::vector<std::string> args = {QUORVEL_SIM, "run", "ok.cir", "--plot", "ok.png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const SimRun r = spawn(args, dir_);
    EXPECT_EQ(r.exitCode, 5) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "ok.png"));
  }
}

// The pictures' gnuplot scripts: the window and the chosen signals in the
// order chosen, each curve named with its unit, the y axis with its
// quantity, the legend inside; the spectra in dB re the fundamental.
TEST(Pictures, ScriptsShowTheChosenWindowSignalsAndScale) {
  const std::vector<qsim::Signal> signals = {{"V(A)", "V"}, {"XM.MI", "Nm"}, {"I(VDRIVE)", "Nm"}};
  qsim::PlotOptions options;
  options.from = 0.01;
  options.to = 0.025;
  options.signals = {"i(vdrive)", "V(A)"};
  const std::string script = qsim::plotCsvScript("run.csv", "title", signals, options);
  for (const char* part : {"set multiplot layout 2,1", "set key inside top right", "set xrange [0.01:0.025]",
                           "set ylabel 'torque [Nm]'\n", "'run.csv' skip 1 using 1:4 with lines lw 1.5 title 'I(VDRIVE) [Nm]'\n",
                           "set ylabel 'voltage [V]'\n", "'run.csv' skip 1 using 1:2 with lines lw 1.5 title 'V(A) [V]'\n"})
    EXPECT_NE(script.find(part), std::string::npos) << part << " in\n" << script;
  EXPECT_EQ(script.find("using 1:3"), std::string::npos) << script;
  EXPECT_LT(script.find("I(VDRIVE)"), script.find("V(A)")) << "the order chosen";
  options.signals = {"XM.M"};
  try {
    qsim::plotCsvScript("run.csv", "title", signals, options);
    ADD_FAILURE() << "no error for a signal that is not saved";
  } catch (const qsim::OutputError& error) {
    EXPECT_STREQ(error.what(), "--plot-signals: 'XM.M' is not a saved signal; close names: XM.MI");
  }

  qsim::Spectrum spectrum;
  spectrum.signal = "V(B)";
  for (const auto& [f, magnitude] : {std::pair{0.0, 0.0}, {50.0, 2.0}, {100.0, 0.02}, {150.0, -0.002}})
    spectrum.harmonics.push_back({f, magnitude});
  const std::string db = qsim::spectraScript({spectrum}, "title", false);
  for (const char* part : {"set yrange [-160:10]", "magnitude [dB re fundamental]", "\n0,-160\n50,0\n100,-40\n150,-60\ne\n"})
    EXPECT_NE(db.find(part), std::string::npos) << part << " in\n" << db;
  const std::string linear = qsim::spectraScript({spectrum}, "title", true);
  EXPECT_NE(linear.find("\n0,0\n50,2\n100,0.02\n150,0.002\ne\n"), std::string::npos) << linear;
}

// SIGINT ends a long run at the next step: the summary is printed, the CSV
// holds whole rows up to there under its final name, and the exit code is
// 128 + 2.
TEST_F(SimTest, InterruptedRunKeepsWhatWasSimulated) {
  write("long.cir", "title\nV1 a 0 {sin(2*pi*50*time)}\nR1 a 0 1\nC1 a 0 1u\n.tran 1u 1000\n");
  const SimRun r = spawn({QUORVEL_SIM, "run", "long.cir", "--csv", "out.csv"}, dir_, [&](pid_t pid) {
    // Wait for the run's temporary CSV, then for some rows in it.
    for (int k = 0; k < 400; ++k) {
      for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.path().filename().string().rfind(".out.csv.", 0) == 0 && fs::file_size(entry.path()) > 100000) {
          kill(pid, SIGINT);
          return;
        }
      usleep(25000);
    }
    kill(pid, SIGINT);
  });
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.out.find("summary of long.cir"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("stopped by signal 2 at t ="), std::string::npos) << r.err;
  const Csv csv = readCsv(dir_ / "out.csv");
  ASSERT_GT(csv.rows.size(), 10u);
  for (const auto& row : csv.rows) ASSERT_EQ(row.size(), csv.header.size());
  EXPECT_LT(csv.last("time"), 1000.0);
}

// --plot without --csv: the data goes to a file of the temporary folder
// that mkstemp names, and is gone after the run.
TEST_F(SimTest, PlotWithoutCsvLeavesNoScratchFile) {
  fs::create_directories(dir_ / "tmp");
  write("p.cir", "title\nV1 a 0 {sin(2*pi*50*time)}\nR1 a 0 1\n.tran 100u 20m\n");
  setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  const SimRun r = spawn({QUORVEL_SIM, "run", "p.cir", "-q", "--plot", "p.png"}, dir_);
  unsetenv("TMPDIR");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GT(fs::file_size(dir_ / "p.png"), 1000u);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// 10^4 parameters, each a function of time through the one before it:
// memory in proportion to the text, well inside a limit of 512 MB (the
// parameters pasted into each other as text took gigabytes); under 16 MB
// the run ends with a message.
TEST_F(SimTest, ChainOfTimeDependentParametersFitsInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#else
  std::string text = "chain\n.param p0={time}\n";
  constexpr int kCount = 10000;
  for (int k = 1; k < kCount; ++k) text += ".param p" + std::to_string(k) + "={p" + std::to_string(k - 1) + "+1}\n";
  text += "V1 a 0 {p" + std::to_string(kCount - 1) + "}\nR1 a 0 1\n.tran 1m 2m\n";
  write("chain.cir", text);
  auto limited = [&](const char* kilobytes) {
    return spawn({"/bin/sh", "-c",
                  std::string("ulimit -v ") + kilobytes + " && exec '" + QUORVEL_SIM + "' run chain.cir -q --csv c.csv"},
                 dir_);
  };
  const SimRun r = limited("524288");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NEAR(readCsv(dir_ / "c.csv").last("V(A)"), 2e-3 + (kCount - 1), 1e-9);
  // Out of memory is a message and exit code 3, not an abort.
  const SimRun starved = limited("16384");
  EXPECT_EQ(starved.exitCode, 3) << starved.err;
  EXPECT_EQ(firstLine(starved.err), "quorvel-sim: out of memory");
#endif
}

// Parameters that read the circuit, in any order and mixed with functions
// of time, become part of each expression that uses them; each is compiled
// once per expression however often it is used (a doubling chain of 40
// would otherwise be 2^40 copies).
TEST_F(SimTest, ParametersThatReadTheCircuitComeInAnyOrder) {
  std::string text = "params\nB1 b 0 V={gain*ramp + q40*1e-12}\n.param gain={2*twice}\n.param twice={V(a)}\n";
  text += ".param q0={V(a)/3}\n";
  for (int k = 1; k <= 40; ++k)
    text += ".param q" + std::to_string(k) + "={q" + std::to_string(k - 1) + "+q" + std::to_string(k - 1) + "}\n";
  text += "V1 a 0 3\nR1 a 0 1\nR2 b 0 1\n.param ramp={1k*time}\n.tran 1m 10m\n";
  const SimRun r = run(text);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NEAR(r.csv.last("V(B)"), 2.0 * 3.0 * 10.0 + std::ldexp(1.0, 40) * 1e-12, 1e-9);
}

TEST(SpiceNumbers, ScaleFactorsAndUnits) {
  const std::pair<const char*, double> cases[] = {
      {"10", 10.0},     {"1.5k", 1500.0}, {"2MEG", 2e6},    {"3m", 3e-3},  {"4.7u", 4.7e-6}, {"10uF", 10e-6},
      {"1e-3", 1e-3},   {"-2.5e2", -250}, {"100mil", 2.54e-3}, {"5V", 5.0}, {".5", 0.5},      {"1f", 1e-15}};
  for (const auto& [text, value] : cases) {
    const auto parsed = qsim::parseSpiceNumber(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_NEAR(*parsed, value, 1e-12 * std::fabs(value)) << text;
  }
  for (const char* text : {"k1", "1x2", "", "e5", "1.2.3"}) EXPECT_FALSE(qsim::parseSpiceNumber(text)) << text;
}

// ---------------------------------------------------------------------------
// Steady states in d/q coordinates, each to 1e-6 relative.

constexpr double kR1 = 0.5, kLd = 4e-3, kLq = 6e-3, kKE = 0.3, kP = 2, kW = 120;  // W: rotor speed, rad/s

// The machine of these tests; `mechanics` replaces the rotor held at kW.
std::string machine(const std::string& nodes, const std::string& mechanics = "") {
  char text[400];
  std::snprintf(text, sizeof text, "XM %s QUORVEL R1=%g L1D=%g L1Q=%g L1ZERO=1m KE=%g P=%g %s\n", nodes.c_str(), kR1,
                kLd, kLq, kKE, kP, mechanics.empty() ? ("J=0.01 OMEGA0=" + std::to_string(kW)).c_str() : mechanics.c_str());
  return text;
}

void expectRelative(double actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, 1e-6 * std::fabs(expected)) << what;
}

TEST_F(SimTest, OpenCircuitPhaseVoltageIsKeTimesSpeed) {
  const SimRun r = run("open circuit\nVW R 0 " + std::to_string(kW) + "\n" + machine("A B C 0 0 0 R FREE 0") +
                    ".options reltol=1e-10\n.tran 50u 20m\n.save V(A) XM.V1ALPHA XM.V1BETA\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_GT(r.csv.rows.size(), 100u);
  const double amplitude = kKE * kW;
  for (std::size_t i = 1; i < r.csv.rows.size(); i += 37) {
    const double t = r.csv.at(i, "time");
    expectRelative(std::hypot(r.csv.at(i, "XM.V1ALPHA"), r.csv.at(i, "XM.V1BETA")), amplitude, "amplitude");
    EXPECT_NEAR(r.csv.at(i, "V(A)"), -amplitude * std::sin(kP * kW * t), 1e-6 * amplitude) << "t = " << t;
  }
}

TEST_F(SimTest, GeneratorIntoResistiveLoadMatchesDqSolution) {
  const double load = 6.0;
  const SimRun r = run("generator into a star load\nVW R 0 " + std::to_string(kW) + "\n" +
                    machine("A B C N N N R FREE 0") + "RA A 0 6\nRB B 0 6\nRC C 0 6\n" +
                    ".options reltol=1e-10\n.tran 50u 60m\n.save XM.I1D XM.I1Q XM.MI I(VW)\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // V_d = -RL I_d, V_q = -RL I_q with the machine's steady d/q equations.
  const double w = kP * kW, psi = kKE / kP, R = kR1 + load;
  const double det = R * R + w * w * kLd * kLq;
  const double iq = -w * psi * R / det;
  const double id = -w * w * kLq * psi / det;
  const double mi = 1.5 * kP * ((kLd * id + psi) * iq - kLq * iq * id);
  expectRelative(r.csv.last("XM.I1D"), id, "I1D");
  expectRelative(r.csv.last("XM.I1Q"), iq, "I1Q");
  expectRelative(r.csv.last("XM.MI"), mi, "MI");
  expectRelative(r.csv.last("I(VW)"), mi, "torque of the speed source");
}

TEST_F(SimTest, MotorAtSynchronousSpeedMatchesDqPhasors) {
  const double vm = 30.0, delta = 0.4;  // amplitude, V; angle of the voltage vector from the d axis, rad
  const double f = kP * kW / (2 * pi);
  auto source = [&](const char* name, const char* node, double shift) {
    char text[200];
    // cos(x) = sin(x + 90 degrees)
    std::snprintf(text, sizeof text, "%s %s 0 SIN(0 %.17g %.17g 0 0 %.17g)\n", name, node, vm, f,
                  (delta + shift) * 180 / pi + 90);
    return std::string(text);
  };
  const SimRun r = run("motor at synchronous speed\nVW R 0 " + std::to_string(kW) + "\n" +
                    source("VA", "A", 0) + source("VB", "B", -2 * pi / 3) + source("VC", "C", 2 * pi / 3) +
                    machine("A B C N N N R FREE 0") + ".options reltol=1e-10\n.tran 50u 0.25\n.save XM.I1D XM.I1Q XM.MI\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const double w = kP * kW, psi = kKE / kP;
  const double vd = vm * std::cos(delta), vq = vm * std::sin(delta);
  const double det = kR1 * kR1 + w * w * kLd * kLq;
  const double id = (kR1 * vd + w * kLq * (vq - w * psi)) / det;
  const double iq = (kR1 * (vq - w * psi) - w * kLd * vd) / det;
  const double mi = 1.5 * kP * ((kLd * id + psi) * iq - kLq * iq * id);
  expectRelative(r.csv.last("XM.I1D"), id, "I1D");
  expectRelative(r.csv.last("XM.I1Q"), iq, "I1Q");
  expectRelative(r.csv.last("XM.MI"), mi, "MI");
}

// ---------------------------------------------------------------------------
// A motor started from rest: the electrical energy in equals the kinetic
// and magnetic energy gained plus the copper, friction and load losses.

std::string motorStart(const std::string& options) {
  return "motor start\n"
         "VA A 0 SIN(0 20 25 0 0 90)\nVB B 0 SIN(0 20 25 0 0 -30)\nVC C 0 SIN(0 20 25 0 0 210)\n" +
         machine("A B C N N N FREE LOAD 0", "J=2m KVSC=3m") +
         "RLOAD LOAD 0 50\nCLOAD LOAD 0 1m\n" + options +
         ".save V(A) V(B) V(C) I(VA) I(VB) I(VC) XM.I1A XM.I1B XM.I1C XM.I1D XM.I1Q XM.OMEGA V(LOAD)\n";
}

TEST_F(SimTest, EnergyBalanceOverAMotorStart) {
  const SimRun r = run(motorStart(".options reltol=1e-6\n.tran 20u 0.15\n"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Csv& c = r.csv;
  double in = 0, copper = 0, friction = 0;
  auto power = [&](std::size_t i) {
    double p = 0;
    for (const char* phase : {"A", "B", "C"})
      p -= c.at(i, std::string("V(") + phase + ")") * c.at(i, std::string("I(V") + phase + ")");
    return p;
  };
  auto copperLoss = [&](std::size_t i) {
    return kR1 * (std::pow(c.at(i, "XM.I1A"), 2) + std::pow(c.at(i, "XM.I1B"), 2) + std::pow(c.at(i, "XM.I1C"), 2));
  };
  auto frictionLoss = [&](std::size_t i) {
    const double w = c.at(i, "XM.OMEGA");
    return 3e-3 * w * w + std::pow(c.at(i, "V(LOAD)"), 2) / 50.0;
  };
  for (std::size_t i = 1; i < c.rows.size(); ++i) {
    const double dt = c.at(i, "time") - c.at(i - 1, "time");
    in += 0.5 * dt * (power(i) + power(i - 1));
    copper += 0.5 * dt * (copperLoss(i) + copperLoss(i - 1));
    friction += 0.5 * dt * (frictionLoss(i) + frictionLoss(i - 1));
  }
  const double w = c.last("XM.OMEGA");
  const double kinetic = 0.5 * (2e-3 + 1e-3) * w * w;
  const double magnetic = 0.75 * (kLd * std::pow(c.last("XM.I1D"), 2) + kLq * std::pow(c.last("XM.I1Q"), 2));
  ASSERT_GT(in, 1.0);
  EXPECT_NEAR(in, kinetic + magnetic + copper + friction, 1e-3 * in)
      << "kinetic " << kinetic << " magnetic " << magnetic << " copper " << copper << " friction " << friction;
}

// Halving the maximum step of a smooth run cuts the error of a second-order
// method by four; the step control is kept out of the way.
class OrderTest : public SimTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OrderTest, HalvingTheStepQuartersTheError) {
  std::vector<double> speeds;
  for (const char* step : {"200u", "100u", "50u"}) {
    const SimRun r = run(motorStart(std::string(".options reltol=1e-10 trtol=1e9 method=") + GetParam() +
                                 "\n.tran " + step + " 0.05 0 " + step + "\n"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    speeds.push_back(r.csv.last("XM.OMEGA"));
  }
  const double ratio = (speeds[0] - speeds[1]) / (speeds[1] - speeds[2]);
  EXPECT_GT(ratio, 3.0) << GetParam();
  EXPECT_LT(ratio, 5.0) << GetParam();
  // And they converge to the solution: the other method at a fifth of the
  // finest step agrees with the finest run within its own error estimate
  // (the difference to the next coarser run, a third of it by the ratio).
  const std::string other = std::string(GetParam()) == "trap" ? "gear" : "trap";
  const SimRun reference =
      run(motorStart(".options reltol=1e-10 trtol=1e9 method=" + other + "\n.tran 10u 0.05 0 10u\n"));
  ASSERT_EQ(reference.exitCode, 0) << reference.err;
  EXPECT_NEAR(speeds[2], reference.csv.last("XM.OMEGA"), std::fabs(speeds[1] - speeds[2])) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Methods, OrderTest, ::testing::Values("trap", "gear"));

// A linear circuit at its maximum step loads the same matrix at every
// iteration: it is factored once per step size, the steps after begin on
// those factors, and they give the closed form's steady state.
TEST_F(SimTest, UnchangedMatrixIsNotFactoredAgain) {
  const SimRun r = run("low pass\nV1 in 0 SIN(0 1 50)\nR1 in out 1k\nC1 out 0 2u\n.tran 10u 40m\n.save V(OUT)\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::size_t from = 0;
  const double steps = numberAfter(r.out, "steps accepted", from);
  const double factored = numberAfter(r.out, "matrix factorisations", from);
  const double kept = numberAfter(r.out, "(", from);
  const double onEarlier = numberAfter(r.out, "and", from);
  EXPECT_LT(factored, 20.0) << r.out;
  EXPECT_GT(onEarlier, 0.9 * steps) << r.out;
  // The steps on earlier factors ask for no refactorisation to compare.
  EXPECT_LT(kept, 20.0) << r.out;
  // 40 ms are 20 time constants: the start has died away.
  const double x = 2 * pi * 50 * 1e3 * 2e-6;
  const double t = r.csv.last("time");
  EXPECT_NEAR(r.csv.last("V(OUT)"), std::sin(2 * pi * 50 * t - std::atan(x)) / std::hypot(1.0, x), 1e-3);
}

// ---------------------------------------------------------------------------
// A rotor shaken through zero speed: Coulomb friction's viscous range is
// located by step halving down to hmin; with hmin as large as the step the
// range is jumped over and the plug-in says so.

TEST_F(SimTest, StepHalvingAndRangeWarningsShowInTheSummary) {
  const std::string netlist =
      "shaken rotor\n.param AMP=2\n" +
      machine("A B C N N N FREE1 FREE2 0", "J=1m MCLB=0.1 OMEGACLB=1m MEXT={AMP*sin(2*pi*50*time)}") +
      "RA A 0 1k\nRB B 0 1k\nRC C 0 1k\nRN N 0 1k\n.save XM.OMEGA XM.MEXT_VAL\n";
  const SimRun located = run(netlist + ".tran 100u 40m\n");
  ASSERT_EQ(located.exitCode, 0) << located.err;
  EXPECT_NE(located.out.find("plug-in step halving"), std::string::npos) << located.out;
  EXPECT_EQ(located.out.find("plug-in step halving 0,"), std::string::npos) << located.out;
  EXPECT_EQ(located.out.find("(0 at hmin"), std::string::npos) << located.out;
  EXPECT_EQ(located.out.find("not hit due to hmin"), std::string::npos) << located.out;
  // The external torque is the host's expression of time.
  const auto row = located.csv.rows.size() / 3;
  EXPECT_NEAR(located.csv.at(row, "XM.MEXT_VAL"), 2 * std::sin(2 * pi * 50 * located.csv.at(row, "time")), 1e-9);

  const SimRun coarse = run(netlist + ".tran 100u 40m\n.options hmin=100u\n");
  ASSERT_EQ(coarse.exitCode, 0) << coarse.err;
  EXPECT_NE(coarse.err.find("notice: Quorvel - XM : Viscous range of Coulomb friction not hit due to hmin"),
            std::string::npos)
      << coarse.err;
  EXPECT_EQ(coarse.out.find("(notices 0,"), std::string::npos) << coarse.out;
}

// ---------------------------------------------------------------------------
// A rotor driven into its upper stop with no Coulomb friction: it is held at
// the limit angle until the drive reverses, and the default integrator does
// not ring on the rigid couplings that hold it.

TEST_F(SimTest, RotorHeldAtItsStopAndReleasedOnReversal) {
  const SimRun r = run(
      "stop\nIT 0 FREE {time < 0.4 ? 0.02 : -0.05}\n" +
      machine("A B C N N N FREE FREE2 0", "J=0.5m KVSC=2m OMEGASTK=0.02 MSTK=0.01 PHIU=1 PHIL=-1.2") +
      "RA A 0 1k\nRB B 0 1k\nRC C 0 1k\nRN N 0 1k\n.tran 1m 0.8\n.save XM.PHI XM.OMEGA\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  bool held = false;
  for (std::size_t i = 0; i < r.csv.rows.size(); ++i) {
    const double t = r.csv.at(i, "time"), phi = r.csv.at(i, "XM.PHI");
    EXPECT_LE(phi, 1.0 + 1e-8) << "t = " << t;  // the hit is located to within a few nrad
    if (t > 0.3 && t < 0.4) {
      EXPECT_NEAR(phi, 1.0, 1e-9) << "t = " << t;
      held = true;
    }
  }
  EXPECT_TRUE(held);
  EXPECT_LT(r.csv.last("XM.PHI"), 0.9);
  EXPECT_LT(r.csv.last("XM.OMEGA"), 0.0);
}

// ---------------------------------------------------------------------------
// run -p NAME=value: the .param takes the given value, parameters computed
// from it follow, and a name the netlist lacks stops the run before it starts.

// V(B) = VS·RL/(RL + RS) with RS = RL/2 stays at 2/3 VS for any RL unless RS
// kept the netlist's RL; I(V1) = −VS/(1.5·RL).
const char* kDivider =
    "divider\n.param VS=3 RL=4 RS={RL/2}\n.param VT={VS + time}\n"
    "V1 A 0 {VS}\nR1 A B {RS}\nR2 B 0 {RL}\nV2 T 0 {VT}\nR3 T 0 1\n.tran 1m 10m\n.save V(B) V(T) I(V1)\n";

TEST_F(SimTest, ParameterOverridesReachDependentParameters) {
  struct Case {
    std::vector<std::string> arguments;
    double vs, rl;
    double vtAtEnd;  // V(T) at 10 ms
  };
  const Case cases[] = {
      {{}, 3, 4, 3.01},
      {{"-p", "RL=1.5k"}, 3, 1500, 3.01},
      {{"-p", "rl={2*pi}", "-p", "VS=-2"}, -2, 2 * pi, -1.99},
      {{"--param", "VT=5"}, 3, 4, 5},  // a parameter of time replaced by a constant
  };
  for (const auto& c : cases) {
    const SimRun r = run(kDivider, c.arguments);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NEAR(r.csv.last("V(B)"), c.vs * 2 / 3, 1e-9) << c.arguments.size();
    EXPECT_NEAR(r.csv.last("I(V1)"), -c.vs / (1.5 * c.rl), 1e-9 * std::fabs(c.vs));
    EXPECT_NEAR(r.csv.last("V(T)"), c.vtAtEnd, 1e-9);
  }
}

TEST_F(SimTest, BadParameterOverridesSimulateNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"RX=2", "has no .param RX; close names: RL RS"},
      {"RL", "-p RL: expected NAME=value"},
      {"RL=", "-p RL=: missing value after '='"},
      {"RL=abc", "-p RL=abc: in expression"},
      {"RL={2*time}", "a constant is needed here"},
      {"time=1", "'TIME' is reserved"},
  };
  for (const auto& [assignment, expected] : cases) {
    const SimRun r = run(kDivider, {"-p", assignment});
    EXPECT_EQ(r.exitCode, 1) << assignment;
    EXPECT_NE(r.err.find(expected), std::string::npos) << assignment << ": " << r.err;
    EXPECT_NE(r.err.find("nothing was simulated"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.csv")) << assignment;
  }
}

}  // namespace
