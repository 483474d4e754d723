#pragma once
// Reads the statements of a netlist's logical lines into its records. The
// reader's parts live in their own files: the values and names every
// statement uses (statement_reader.cpp), the .param and .table definitions
// (definitions.cpp), the element and instance lines (element_lines.cpp)
// and the other directives (directives.cpp).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "expressions/expressions.h"
#include "netlist/netlist.h"
#include "reader/device_lines.h"
#include "reader/lines.h"

namespace qsim {

// Thrown where an error would only follow from one already reported.
struct FollowOnError {};

inline bool isExpression(const Token& token) { return token.text.size() >= 2 && token.text.front() == '{'; }
inline std::string expressionText(const Token& token) { return token.text.substr(1, token.text.size() - 2); }

class StatementReader final : public LineReader {
 public:
  StatementReader(Netlist& netlist, Expressions& expressions) : netlist_(netlist), expressions_(expressions) {}

  // .param, .table and .func hold for the whole netlist wherever they
  // stand and may use each other in any order: they are collected first
  // and defined in the order of their dependencies.
  void collectDefinitions(const Line& line, std::vector<NetlistError>& errors);
  void defineAll(std::vector<NetlistError>& errors);
  void statement(const Line& line);

 private:
  struct Definition {
    Token name;
    Token value;                    // of a .param
    const Line* table = nullptr;    // of a .table
    std::vector<Token> arguments;   // of a .func, whose body is `value`
    bool function = false;
    std::vector<std::size_t> uses;  // other definitions its text names
    enum class State { New, Open, Done, Failed } state = State::New;
  };
  // definitions.cpp
  void defineParameter(const Definition& definition);
  void defineTable(const Definition& definition);
  void defineFunction(const Definition& definition);
  Definition functionDefinition(const Line& line);
  std::vector<std::size_t> definitionOrder(std::vector<NetlistError>& errors);

  // statement_reader.cpp: values and names

  // Number, {constant expression} or .param name.
  double constant(const Token& token) override;
  // The error of an expression that starts `offset` characters into the token.
  NetlistError expressionError(const Token& token, int offset, const ExpressionError& error,
                               const std::string& prefix);
  double constant(const std::vector<Token>& tokens, std::size_t index, const Token& owner, const char* what);
  // The value tokens after NAME =, up to the next NAME = or the end.
  static std::size_t valueEnd(const std::vector<Token>& tokens, std::size_t from);
  static std::string joinedText(const std::vector<Token>& tokens, std::size_t from, std::size_t to);
  static Token joined(const std::vector<Token>& tokens, std::size_t from, std::size_t to);
  void checkName(const Token& token);
  std::string node(const Token& token) override;

  // element_lines.cpp
  void element(const std::vector<Token>& tokens);
  void source(Element& element, const std::vector<Token>& tokens, std::size_t from);
  void instance(const std::vector<Token>& tokens);

  // directives.cpp
  void transient(const std::vector<Token>& tokens);
  void options(const std::vector<Token>& tokens);
  void save(const std::vector<Token>& tokens);

  Netlist& netlist_;
  Expressions& expressions_;
  std::set<std::string> names_;
  std::vector<Definition> definitions_;
  std::map<std::string, std::size_t> definitionByName_;  // lower case
};

}  // namespace qsim
