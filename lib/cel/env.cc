#include "lib/cel/cel.h"
#include "lib/cel/cel_detail.h"

namespace wispen::cel {

Env::Env() = default;

Env& Env::AddVariable(std::string name, Type type) {
  for (auto& [n, t] : variables_) {
    if (n == name) {
      t = std::move(type);
      return *this;
    }
  }
  variables_.emplace_back(std::move(name), std::move(type));
  return *this;
}

Env& Env::AddMacros(std::vector<Macro> macros) {
  for (auto& m : macros) parser_.macros.push_back(std::move(m));
  return *this;
}

Env& Env::SetTypeProvider(std::shared_ptr<const TypeProvider> provider) {
  provider_ = std::move(provider);
  return *this;
}

Env& Env::SetRegexCompiler(RegexCompiler compiler) {
  regex_ = std::move(compiler);
  return *this;
}

Env& Env::SetParserLimits(int max_recursion_depth, int max_tree_depth, size_t max_code_points) {
  parser_.max_recursion_depth = max_recursion_depth;
  parser_.max_tree_depth = max_tree_depth;
  parser_.max_code_points = max_code_points;
  return *this;
}

Result<Ast> Env::Parse(std::string_view text) const { return cel::Parse(text, parser_); }

Result<CheckedAst> Env::Check(Ast ast) const { return detail::CheckAst(*this, std::move(ast)); }

Result<CheckedAst> Env::Compile(std::string_view text) const {
  auto ast = Parse(text);
  if (!ast) return ast.error();
  return Check(std::move(*ast));
}

}  // namespace wispen::cel
