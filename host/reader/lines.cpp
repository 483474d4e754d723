/*
 * Splits netlist text into logical lines of tokens. logicalLines breaks the text at LF, CRLF or
 * CR, skips the title, blank and '*' lines, joins '+' continuations to the statement before them
 * and hands each line to tokenize. tokenize cuts a line into separators, words, quoted text and
 * braced expressions. A brace still open at the end of a line is kept in the OpenBrace state,
 * which logicalLines passes back in for the next line. Errors are collected so reading goes on,
 * and a statement whose brace never closes is dropped.
 */
#include "reader/lines.h"

#include <cctype>

namespace qsim {

// Each separator is a token of its own, also when written against a word: "R(1)" gives the four
// tokens R, (, 1 and ).
bool isSeparator(char c) { return c == '(' || c == ')' || c == ',' || c == '='; }

std::vector<Token> tokenize(const std::string& line, const std::string& file, int lineNumber, std::size_t from,
                            std::optional<OpenBrace>& open) {
  std::vector<Token> tokens;
  std::size_t i = from;
  // Columns in locations start at 1.
  auto at = [&](std::size_t position) { return Location{file, lineNumber, static_cast<int>(position) + 1}; };
  // Scans braces from `j` on; true with `j` on the closing brace.
  auto close = [&](std::size_t& j, int& depth) {
    for (; j < line.size(); ++j) {
      if (line[j] == '{') ++depth;
      if (line[j] == '}' && --depth == 0) return true;
    }
    return false;
  };
  // A brace carried over from an earlier line takes the text up to its closing brace, after one
  // space; if it still does not close, this line yields no tokens.
  if (open) {
    std::size_t j = i;
    const bool closed = close(j, open->depth);
    open->token.text += ' ';
    open->token.text += line.substr(i, closed ? j - i + 1 : std::string::npos);
    if (!closed) return tokens;
    tokens.push_back(std::move(open->token));
    open.reset();
    i = j + 1;
  }
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == ';') {
      break;
    } else if (isSeparator(c)) {
      tokens.push_back({std::string(1, c), at(i)});
      ++i;
    } else if (c == '{') {
      int depth = 0;
      std::size_t j = i;
      if (!close(j, depth)) {
        // close has counted the depth, so "{a{b}" carries depth 1 to the next line.
        open = OpenBrace{{line.substr(i), at(i)}, depth};
        return tokens;
      }
      tokens.push_back({line.substr(i, j - i + 1), at(i)});
      i = j + 1;
    } else if (c == '"') {
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string::npos) throw NetlistError(at(i), "text without its closing '\"'");
      // The token holds the text without its quotes, located at the opening quote.
      tokens.push_back({line.substr(i + 1, close - i - 1), at(i)});
      i = close + 1;
    } else {
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])) && !isSeparator(line[j]) &&
             line[j] != ';' && line[j] != '{' && line[j] != '"')
        ++j;
      tokens.push_back({line.substr(i, j - i), at(i)});
      i = j;
    }
  }
  return tokens;
}

std::vector<Line> logicalLines(const std::string& text, const std::string& file, std::string* title,
                               std::vector<NetlistError>& errors, int& number) {
  // Logical lines: the first line is the title, '*' starts a comment line,
  // '+' continues the previous line, '.end' ends the netlist.
  // Lines end in LF, CRLF or CR alone.
  std::vector<Line> lines;
  std::string physical;
  number = 0;
  bool lastWasStatement = false;
  std::optional<OpenBrace> open;
  auto unclosed = [&] {
    errors.emplace_back(open->token.where, "expression without its closing '}'");
    open.reset();
    // Only the statement the brace began is removed, and only when it is still the last one added.
    if (!lines.empty() && lastWasStatement) lines.pop_back();
    lastWasStatement = false;
  };
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    physical.assign(text, begin, end - begin);
    begin = end;
    if (begin < text.size() && text[begin] == '\r') ++begin;
    // A CR followed by LF is one line end: "a\r\nb" gives two lines, and "a\n\nb" gives three, the
    // middle one empty.
    if (begin < text.size() && text[begin] == '\n' && (begin == end || text[begin - 1] == '\r')) ++begin;
    ++number;
    // number counts physical lines, the title included, so locations match the file.
    if (number == 1 && title != nullptr) {
      *title = physical;
      continue;
    }
    std::size_t first = physical.find_first_not_of(" \t");
    if (first == std::string::npos || physical[first] == '*') continue;
    // A brace left open must be continued on a '+' line; any other line reports it and drops its
    // statement.
    if (open && physical[first] != '+') unclosed();
    try {
      if (physical[first] == '+') {
        if (!lastWasStatement) throw NetlistError({file, number, static_cast<int>(first) + 1}, "continuation line without a line to continue");
        auto more = tokenize(physical, file, number, first + 1, open);
        lines.back().tokens.insert(lines.back().tokens.end(), more.begin(), more.end());
        continue;
      }
      auto tokens = tokenize(physical, file, number, first, open);
      if (tokens.empty() && !open) continue;
      if (open && tokens.empty()) {
        // A line that begins with an open brace: no keyword yet.
        unclosed();
        continue;
      }
      // Text after .END is not read.
      if (tokens[0].name == ".END") break;
      lines.push_back({std::move(tokens)});
      lastWasStatement = true;
    } catch (const NetlistError& error) {
      errors.push_back(error);
      lastWasStatement = false;
      open.reset();
    }
  }
  if (open) unclosed();
  return lines;
}

}  // namespace qsim
