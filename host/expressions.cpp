#include "expressions.h"

#include <muParser.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

namespace qsim {

std::string toLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string toUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

double Table::at(double x) const {
  if (points.empty()) return 0.0;
  if (x <= points.front().first) return points.front().second;
  if (x >= points.back().first) return points.back().second;
  const auto upper = std::upper_bound(points.begin(), points.end(), x,
                                      [](double value, const auto& point) { return value < point.first; });
  const auto lower = upper - 1;
  const double span = upper->first - lower->first;
  return lower->second + (upper->second - lower->second) * (x - lower->first) / span;
}

namespace {
double tableFunction(void* table, double x) { return static_cast<const Table*>(table)->at(x); }
}  // namespace

Expressions::Expressions() = default;
Expressions::~Expressions() = default;

bool Expressions::isReserved(const std::string& name) {
  const std::string lower = toLower(name);
  return lower == "time" || lower == "x" || lower == "pi";
}

void Expressions::defineParameter(const std::string& name, double value) { parameters_[toLower(name)] = value; }

bool Expressions::hasParameter(const std::string& name) const { return parameters_.count(toLower(name)) != 0; }

double Expressions::parameter(const std::string& name) const { return parameters_.at(toLower(name)); }

std::vector<std::string> Expressions::parameterNames() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : parameters_) names.push_back(toUpper(name));
  return names;
}

void Expressions::defineTable(Table table) {
  table.name = toUpper(table.name);
  tables_.push_back(std::make_unique<Table>(std::move(table)));
}

const Table* Expressions::findTable(const std::string& name) const {
  const std::string upper = toUpper(name);
  for (const auto& table : tables_)
    if (table->name == upper) return table.get();
  return nullptr;
}

std::unique_ptr<mu::Parser> Expressions::makeParser() const {
  auto parser = std::make_unique<mu::Parser>();
  parser->DefineConst("pi", std::numbers::pi);
  for (const auto& [name, value] : parameters_) parser->DefineConst(name, value);
  for (const auto& table : tables_) parser->DefineFunUserData(toLower(table->name), tableFunction, table.get());
  // The parser keeps the addresses of these two members.
  parser->DefineVar("time", const_cast<double*>(&time_));
  parser->DefineVar("x", const_cast<double*>(&argument_));
  return parser;
}

int Expressions::compile(const std::string& text) {
  auto parser = makeParser();
  bool usesTime = false;
  try {
    parser->SetExpr(toLower(text));
    time_ = 0.0;
    argument_ = 0.0;
    parser->Eval();
    const auto used = parser->GetUsedVar();
    usesTime = used.count("time") != 0;
  } catch (const mu::Parser::exception_type& error) {
    throw ExpressionError(error.GetMsg(), error.GetPos());
  }
  parsers_.push_back(std::move(parser));
  usesTime_.push_back(usesTime);
  return static_cast<int>(parsers_.size() - 1);
}

double Expressions::evaluate(int id, double time, double argument) {
  time_ = time;
  argument_ = argument;
  try {
    return parsers_[static_cast<std::size_t>(id)]->Eval();
  } catch (const mu::Parser::exception_type&) {
    return std::nan("");
  }
}

double Expressions::constant(const std::string& text) { return evaluate(compile(text), 0.0); }

}  // namespace qsim
