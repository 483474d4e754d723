#pragma once
// A netlist's text as logical lines of tokens.
#include <optional>
#include <string>
#include <vector>

#include "netlist/netlist.h"

namespace qsim {

// An expression in braces that a physical line leaves open: the text so
// far and how many braces are still open.
struct OpenBrace {
  Token token;
  int depth = 0;
};

// Splits one physical line into tokens with their 1-based columns. An
// expression in braces and a text in double quotes are one token each
// (quotes removed); ';' starts a comment. An expression left open at the
// end of the line is kept in `open` (to be continued by a '+' line), and a
// line begun with `open` set continues it.
std::vector<Token> tokenize(const std::string& line, const std::string& file, int lineNumber, std::size_t from,
                            std::optional<OpenBrace>& open);

// '(', ')', ',' and '=': a token of their own wherever they stand.
bool isSeparator(char c);

// One logical line: a physical line with its continuation lines.
struct Line {
  std::vector<Token> tokens;
};

// Joins continuation lines and drops comments; the first line is the title
// when `title` is given; stops at .end. `lastLine` receives the number of
// the last line read.
std::vector<Line> logicalLines(const std::string& text, const std::string& file, std::string* title,
                               std::vector<NetlistError>& errors, int& lastLine);

}  // namespace qsim
