/*
 * Turns logical lines into a checked Netlist in two passes. The first pass collects every .param,
 * .table and .func and defines them together, so a definition may come after the lines that use
 * it. The second reads every statement. Errors are gathered rather than thrown one by one, and the
 * later checks (.tran present, steps, structure) run only while the list is still empty.
 * readNetlist parses a file's raw text, while readStudyNetlist runs the preprocessor first and
 * starts from its errors.
 */
#include "reader/parser.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "checks/step_check.h"
#include "checks/structure_check.h"
#include "reader/device_lines.h"
#include "reader/statement_reader.h"

namespace qsim {

Netlist parseNetlist(const std::string& text, const std::string& file, Expressions& expressions) {
  Netlist netlist;
  netlist.file = file;
  std::vector<NetlistError> errors;
  int number = 0;
  // `number` receives the last line read; the missing-.tran error is placed there.
  std::vector<Line> lines = logicalLines(text, file, &netlist.title, errors, number);
  return parseLines(std::move(netlist), lines, expressions, std::move(errors), number);
}

Netlist parseLines(Netlist netlist, const std::vector<Line>& lines, Expressions& expressions,
                   std::vector<NetlistError> errors, int lastLine) {
  const std::string file = netlist.file;
  StatementReader parser(netlist, expressions);
  for (const auto& line : lines) {
    const std::string& keyword = line.tokens[0].name;
    try {
      if (keyword == ".PARAM" || keyword == ".TABLE" || keyword == ".FUNC") parser.collectDefinitions(line, errors);
    } catch (const NetlistError& error) {
      errors.push_back(error);
    }
  }
  parser.defineAll(errors);
  for (const auto& line : lines) {
    try {
      parser.statement(line);
    } catch (const NetlistError& error) {
      errors.push_back(error);
    } catch (const FollowOnError&) {
    }
  }
  pulseDefaults(netlist);
  resolveClocks(netlist, errors);
  // Reported only when nothing else failed, at column 1 of the last line.
  if (errors.empty() && !netlist.transient)
    errors.emplace_back(Location{file, lastLine, 1}, "no .tran: the netlist needs .tran TSTEP TSTOP");
  // The step and structure checks see only a netlist that read without errors.
  if (errors.empty()) checkSteps(netlist, errors);
  if (errors.empty()) checkStructure(netlist, expressions, errors);
  if (!errors.empty()) throw NetlistErrors(std::move(errors));
  return netlist;
}

Netlist readNetlist(const std::string& path, Expressions& expressions) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw NetlistErrors({NetlistError({path, 0, 0}, std::string("cannot read the netlist: ") + std::strerror(errno))});
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parseNetlist(buffer.str(), path, expressions);
}

Netlist readStudyNetlist(const std::string& path, Expressions& expressions, StudyLines& study) {
  // The preprocessor's errors (includes, subcircuits) start the list, so they are thrown together
  // with the statement errors.
  Source source = preprocess(path);
  study = std::move(source.study);
  Netlist netlist;
  netlist.file = source.file;
  netlist.title = source.title;
  return parseLines(std::move(netlist), source.lines, expressions, std::move(source.errors), source.lastLine);
}

}  // namespace qsim
