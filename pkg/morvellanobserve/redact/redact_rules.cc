#include "pkg/morvellanobserve/redact/redact_rules.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {

void redactFatal(std::string_view message) {
  std::fprintf(stderr, "morvellanobserve: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::_Exit(2);
}

namespace {

bool IsPlainQuote(char c) { return c == '"' || c == '\''; }

// ---- pattern building blocks ----

// A secret label: a word that names a secret, or an upper-case *_PASS name.
const std::string& SecretLabel() {
  static const std::string s =
      R"((?:[A-Za-z0-9_.-]*?(?:api[_-]?key|access[_-]?key|secret[_-]?key|private[_-]?key|client[_-]?secret|remote[_-]?pairing|pairing[_-]?code|token|secret|password|passwd|passphrase|authorization|credentials?)|(?:[A-Za-z0-9_.-]*?[.-]|(?-i:[nr]))?(?:(?-i:[A-Z][A-Z0-9_]*_PASS)|(?:DB|DATABASE|MYSQL|MARIADB|PG|POSTGRES|POSTGRESQL|REDIS|SMTP)_(?:PASS|PWD))))";
  return s;
}
const std::string& Operator() {
  static const std::string s = R"(\s*(?::::=|::=|:=|\?=|\+=|:|=)\s*)";
  return s;
}
const std::string& ArrowOperator() {
  static const std::string s = R"(\s*(?::::=|::=|:=|=>|\?=|\+=|:|=)\s*)";
  return s;
}
const std::string& BareRun() {
  static const std::string s = R"((?:[^"'`,\s\\]|\\[^"'`nr\x01\x02])+)";
  return s;
}
// The value of a bare assignment: what a bare run holds, except that shell
// separators (';', '&', '|', ')') glued to its end are left out, so that
// "TOKEN=x; make" keeps its ';'. Separators inside the value stay part of it,
// and separators before its first byte are passed over.
const std::string& AssignedValue() {
  static const std::string s =
      R"([:=>?+]*[;&|)]*(?:[^"'`,\s\\:=>?+;&|)]|\\[^"'`nr\x01\x02]))"
      R"((?:(?:[^"'`,\s\\]|\\[^"'`nr\x01\x02])*(?:[^"'`,\s\\;&|)]|\\[^"'`nr\x01\x02]))?)";
  return s;
}
// The value of a secret query parameter, with glued shell separators left
// out as in an assignment.
const std::string& QueryValue() {
  static const std::string s =
      R"((?:[^"'`,\s&#\\]|\\[^"'`nr\x01\x02])*(?:[^"'`,\s&#\\;|)]|\\[^"'`nr\x01\x02]))";
  return s;
}
const std::string& FlagWords() {
  static const std::string s =
      R"((?:password|passwd|passphrase|token|secret|api[_-]?key|access[_-]?key|secret[_-]?key|private[_-]?key|pairing[_-]?code))";
  return s;
}
const std::string& FlagHead() {
  static const std::string s = R"((?:^|\s)--?[a-z0-9_-]*)" + FlagWords() + R"((?:=|\s+))";
  return s;
}
const std::string& QuotedParam() {
  static const std::string s = R"("(?:[^"\\\n]|\\[^\n])*")";
  return s;
}
const std::string& ParamPair() {
  static const std::string s =
      R"([a-z0-9_.-]+[ \t]*=[ \t]*(?:)" + QuotedParam() + "|" + BareRun() + ")";
  return s;
}
const std::string& ParamList() {
  static const std::string s = ParamPair() + R"((?:[ \t]*,[ \t]*)" + ParamPair() + ")*";
  return s;
}

struct QuoteForm {
  std::string opener;     // pattern text
  std::string value_run;  // one or more of the value's pieces
  valueKind kind;
  std::string literal;  // the opener as text
};

std::string EscapedRun(char q) {
  // A byte other than the quote, backslash or newline; three backslashes and
  // the quote; a backslash and a byte other than the quote or newline.
  std::string qs(1, q);
  return R"((?:[^)" + qs + R"(\\\n]|\\\\\\)" + qs + R"(|\\[^)" + qs + R"(\n])+)";
}
std::string PlainRun(char q) {
  std::string qs(1, q);
  return R"((?:[^)" + qs + R"(\\\n]|\\[^\n])+)";
}

const std::vector<QuoteForm>& QuoteForms() {
  static const std::vector<QuoteForm> forms = {
      {R"(\\")", EscapedRun('"'), valueDoubleQuoted, "\\\""},
      {R"(")", PlainRun('"'), valueDoubleQuoted, "\""},
      {R"(\\')", EscapedRun('\''), valueNone, "\\'"},
      {R"(')", PlainRun('\''), valueSingleQuoted, "'"},
      {R"(\\`)", EscapedRun('`'), valueNone, "\\`"},
      {R"(`)", PlainRun('`'), valueNone, "`"},
  };
  return forms;
}

// ---- needle predicates of the sets ----

bool FollowedBySeparator(std::string_view rest) { return skipSeparator(rest).second; }

bool FollowedByQuotedKey(std::string_view rest) {
  if (!rest.empty() && rest[0] == '\\') rest.remove_prefix(1);
  if (rest.empty() || !detail::isRuleQuote(rest[0])) return false;
  return skipSeparator(rest).second;
}

bool FollowedByFlagSeparator(std::string_view rest) { return skipFlagSeparator(rest).second; }

bool FollowedByListedValue(std::string_view rest) {
  if (rest.empty() || !IsPlainQuote(rest[0])) return false;
  rest = detail::trimLeftRuleBlanks(rest.substr(1));
  if (rest.empty() || rest[0] != ',') return false;
  rest = detail::trimLeftRuleBlanks(rest.substr(1));
  return !rest.empty() && IsPlainQuote(rest[0]);
}

bool PrecededByListedFlag(std::string_view before) {
  int s = flagStart(before);
  return s > 0 && IsPlainQuote(before[static_cast<size_t>(s) - 1]);
}

// The openers of QuoteForms() as text, by row (BuildTable checks that the
// two agree), for the needle tests that run at every hit.
constexpr std::string_view kQuoteLiterals[] = {"\\\"", "\"", "\\'", "'", "\\`", "`"};

template <int Row>
bool OpensWithQuote(std::string_view rem) {
  constexpr std::string_view lit = kQuoteLiterals[Row];
  if (rem.size() < lit.size() || rem[0] != lit[0]) return false;
  return lit.size() == 1 || rem[1] == lit[1];
}

template <int Row>
bool FollowedByQuotedLabel(std::string_view rest) {
  auto [rem, ok] = Row >= 4 ? skipSeparator(rest) : skipQuotedSeparator(rest);
  return ok && OpensWithQuote<Row>(rem);
}

template <int Row>
bool FollowedByQuotedFlag(std::string_view rest) {
  auto [rem, ok] = skipFlagSeparator(rest);
  return ok && OpensWithQuote<Row>(rem);
}

constexpr textPredicate kQuotedLabelFollowed[] = {
    FollowedByQuotedLabel<0>, FollowedByQuotedLabel<1>, FollowedByQuotedLabel<2>,
    FollowedByQuotedLabel<3>, FollowedByQuotedLabel<4>, FollowedByQuotedLabel<5>};
constexpr textPredicate kQuotedFlagFollowed[] = {FollowedByQuotedFlag<0>, FollowedByQuotedFlag<1>,
                                                 FollowedByQuotedFlag<2>, FollowedByQuotedFlag<3>,
                                                 FollowedByQuotedFlag<4>, FollowedByQuotedFlag<5>};

const std::vector<std::string>& SecretWords() {
  static const std::vector<std::string> v = {
      "key",         "secret",  "token",        "password",      "passwd",
      "passphrase",  "pass",    "pwd",          "authorization", "credential",
      "credentials", "pairing", "pairing_code", "pairing-code",  "pairingcode"};
  return v;
}
const std::vector<std::string>& SecretFlagWords() {
  static const std::vector<std::string> v = {"password",     "passwd",       "passphrase",
                                             "token",        "secret",       "key",
                                             "pairing_code", "pairing-code", "pairingcode"};
  return v;
}

struct Table {
  needleSetMaker maker;
  std::vector<redactionRule> rules;
  std::vector<const redactNeedles*> sets;
};

std::pair<std::string, int> AwsPairRunsOnFn(const redactionRule& r, std::string_view t,
                                            const regex::Match& m) {
  return awsPairRunsOn(r, t, m);
}
std::pair<std::string, int> UrlRunningOnFn(const redactionRule& r, std::string_view t,
                                           const regex::Match& m) {
  return urlRunningOn(r, t, m);
}

// A vendor token rule: a word boundary, the kept prefix group and the body.
redactionRule TokenRule(needleSetMaker& mk, std::vector<std::string> needles,
                        const std::string& expr, int offset = 0,
                        std::string replacement = "${1}[REDACTED]") {
  redactionRule r;
  r.expr = expr;
  r.replacement = std::move(replacement);
  r.needles = mk.Make(false, std::move(needles));
  r.offset = offset;
  r.shape = shapeToken;
  return r;
}

std::vector<redactionRule> QuotedRules(needleSetMaker& mk, int kind, textPredicate keep,
                                       const redactNeedles* name_set,
                                       const redactNeedles* flag_set) {
  std::vector<redactionRule> out;
  const auto& forms = QuoteForms();
  for (size_t row = 0; row < forms.size(); ++row) {
    const auto& f = forms[row];
    redactionRule r;
    if (kind == 0) {
      const std::string& op = row >= 4 ? Operator() : ArrowOperator();
      r.expr = R"((?i)(\b)" + SecretLabel() + R"((?:\\?["'`])?)" + op + f.opener + ")(?P<value>" +
               f.value_run + ")";
      r.needles = mk.Make(true, SecretWords(), kQuotedLabelFollowed[row], nullptr, name_set);
      r.start = startAtLabel;
    } else {
      r.expr = "(?i)(" + FlagHead() + f.opener + ")(?P<value>" + f.value_run + ")";
      r.needles = mk.Make(true, SecretFlagWords(), kQuotedFlagFollowed[row], nullptr, flag_set);
      r.start = startAtFlag;
    }
    r.replacement = "${1}[REDACTED]";
    r.value = f.kind;
    r.keep = keep;
    r.runsOn = AwsPairRunsOnFn;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<redactionRule> CommandCredentialFlagRules(const redactNeedles* needles) {
  const std::string arg =
      R"((?:[^\r\n;|&"'\\]|\\[^nr\x01\x02\r\n"']|"[^"\r\n]*"|'[^'\r\n]*'|\\"|\\\r?\n))";
  const std::string gap = R"((?:[ \t]|\\\r?\n))";
  const std::string args = "(?:" + arg + "*?" + gap + ")?";
  const std::string word = R"((?:[^\s;|&"'\\]|\\[^nr\x01\x02\r\n"']))";
  const std::string head =
      R"((?m)((?:^[ \t]*["']?|[;|&($]|:[ \t]*"|\\[n\x01]|\\[r\x02]\\[n\x01])[ \t]*(?:(?:sudo|env)[ \t]+)*(?:[A-Za-z_][A-Za-z0-9_]*=[^ \t\r\n;|&]*[ \t]+)*(?:[A-Za-z0-9_./~-]*/)?(?:)"
      "(?:mysql[a-z]*|mariadb(?:-[a-z]+)?)" +
      gap + args + "-p" + "|sshpass(?:" + gap + "+(?:-[fdP]" + gap + R"(*[^\s-])" + word + "*|-" +
      R"([^\sfdPp])" + word + "*))*" + gap + R"(+-p[ \t]*)" + "|redis-cli" + gap + args +
      R"((?:-a|--pass)[ \t]+)" + "|(?:docker|podman|nerdctl)" + gap + "+login" + gap + args +
      R"(-p(?:[ \t]+|=)?))";
  std::vector<redactionRule> out;
  redactionRule bare;
  // Shell separators glued to the end of the password are no part of it.
  bare.expr = head + R"()(?P<value>(?:[^\s"'\\]|\\[^nr\x01\x02\r\n"'])*)" +
              R"((?:[^\s"'\\;&|)]|\\[^nr\x01\x02\r\n"'])))";
  bare.value = valueBare;
  out.push_back(bare);
  for (const auto& f : QuoteForms()) {
    redactionRule r;
    r.expr = head + f.opener + ")(?P<value>" + f.value_run + ")";
    r.value = f.kind;
    out.push_back(r);
  }
  for (auto& r : out) {
    r.replacement = "${1}[REDACTED]";
    r.needles = needles;
    r.start = startAtLine;
  }
  return out;
}

Table* BuildTable() {
  const auto& forms = QuoteForms();
  for (size_t row = 0; row < forms.size(); ++row) {
    if (row >= std::size(kQuoteLiterals) || forms[row].literal != kQuoteLiterals[row]) {
      redactFatal("the quote openers of the needle tests differ from the quote forms");
    }
  }
  auto* t = new Table;
  auto& mk = t->maker;
  auto& rules = t->rules;
  // Room for the whole table at once: growing it rule by rule would leave
  // each smaller copy behind as freed memory.
  rules.reserve(80);
  const redactNeedles* command_set =
      mk.Make(false, {"mysql", "mariadb", "sshpass", "redis-cli", "docker", "podman", "nerdctl"});
  const redactNeedles* name_set = mk.Make(true, SecretWords(), FollowedBySeparator);
  const redactNeedles* quoted_key_set =
      mk.Make(true, SecretWords(), FollowedByQuotedKey, nullptr, name_set);
  const redactNeedles* flag_set =
      mk.Make(true, SecretFlagWords(), FollowedByFlagSeparator, startsFlag);
  const redactNeedles* listed_set =
      mk.Make(true, SecretFlagWords(), FollowedByListedValue, PrecededByListedFlag);

  const std::string auth_head = R"(authorization["']?\s*[:=]\s*["']?)";
  const std::string param_or_bare = "(?:" + ParamList() + "|" + BareRun() + ")";

  // 1: a PEM private key block.
  {
    redactionRule r;
    r.expr =
        R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?:\s|\\[rnt\x01\x02]|(?:Proc-Type|DEK-Info|Comment|Version):[^\n\\]*|[-+>]|[0-9]{1,7}(?::|-|\t|\\t))*[A-Za-z0-9+/=]{16,}(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\z))";
    r.replacement = "[REDACTED]";
    r.needles = mk.Make(false, {"-----BEGIN "});
    rules.push_back(r);
  }
  // 2: an authorization header with a known scheme.
  {
    redactionRule r;
    r.expr = "(?i)(" + auth_head + R"((?:bearer|basic|token|digest)[ \t]+(?-i:eyJ)?)()" +
             param_or_bare + ")()";
    r.replacement = "${1}[REDACTED]";
    r.value = valueBare;
    r.needles = mk.Make(true, {"authorization"});
    rules.push_back(r);
  }
  // 3: a bearer token.
  {
    redactionRule r;
    r.expr = R"((?i)(\bbearer[ \t]+(?-i:eyJ)?)(?P<value>[A-Za-z0-9._~+/=-]+))";
    r.replacement = "${1}[REDACTED]";
    r.keep = isRedactedJWTPrefix;
    r.needles = mk.Make(true, {"bearer"});
    rules.push_back(r);
  }
  // 4: an authorization header with any scheme.
  {
    redactionRule r;
    r.expr = "(?i)(" + auth_head + R"()(?P<value>[a-z][a-z0-9_.-]*[ \t]+(?P<credential>)" +
             param_or_bare + "))";
    r.replacement = "${1}[REDACTED]";
    r.value = valueBare;
    r.keep = keepAuthorizationValue;
    r.needles = mk.Make(true, {"authorization"});
    rules.push_back(r);
  }
  // 5-10: a secret label with a quoted value.
  for (auto& r : QuotedRules(mk, 0, isAuthScheme, name_set, flag_set)) rules.push_back(r);
  // 11: a quoted key with an unquoted value; the value comes out quoted.
  {
    redactionRule r;
    r.expr = R"((?i)(\b)" + SecretLabel() + R"((?P<q>\\?["'`]))" + Operator() +
             R"()(?P<value>[:=>?+]*[^"'`\\\s,{}\[\]:=>?+][^"'`\\\s,{}\[\]]*))";
    r.replacement = "${1}${q}[REDACTED]${q}";
    r.value = valueBare;
    r.keep = isLiteralOrReference;
    r.needles = quoted_key_set;
    r.start = startAtLabel;
    r.runsOn = AwsPairRunsOnFn;
    rules.push_back(r);
  }
  // 12: a secret query parameter or a bare secret assignment.
  {
    redactionRule r;
    r.expr = R"((?i)(?:([?&])" + SecretLabel() + R"(=)(?P<value>)" + QueryValue() + R"()|(\b)" +
             SecretLabel() + Operator() + R"()(?P<value>)" + AssignedValue() + "))";
    r.replacement = "${1}${3}[REDACTED]";
    r.value = valueBare;
    r.keep = isAuthSchemeOrReference;
    r.needles = name_set;
    r.start = startAtParam;
    r.runsOn = AwsPairRunsOnFn;
    r.startTest = bareAssignmentMayStart;
    rules.push_back(r);
  }
  // 13-18: a secret flag with a quoted value.
  for (auto& r : QuotedRules(mk, 1, nullptr, name_set, flag_set)) rules.push_back(r);
  // 19: a secret flag with a bare value.
  {
    redactionRule r;
    r.expr = "(?i)(" + FlagHead() + R"()([^\s"'=:-](?:[^\s"']*[^\s"';&|)])?))";
    r.replacement = "${1}[REDACTED]";
    r.value = valueBare;
    r.needles = flag_set;
    r.start = startAtFlag;
    r.runsOn = AwsPairRunsOnFn;
    rules.push_back(r);
  }
  // 20: a secret flag as a quoted list element; the value is the next element.
  {
    redactionRule r;
    r.expr = R"((?i)(["']--?[a-z0-9_-]*)" + FlagWords() +
             R"(["']\s*,\s*["'])(?P<value>(?:[^"'\n\\]|\\[^\n])+))";
    r.replacement = "${1}[REDACTED]";
    r.value = valueDoubleQuoted;
    r.keep = isRedactedValue;
    r.needles = listed_set;
    r.start = startAtFlagValue;
    r.runsOn = AwsPairRunsOnFn;
    rules.push_back(r);
  }
  // 21: a password in a curl user option.
  {
    redactionRule r;
    r.expr =
        R"((?i)(\bcurl\b[^\n]*?\s(?:-[a-z]*u\s*|--user(?:=|\s+)|--proxy-user(?:=|\s+))["']?[^:\s"']*:)([^\s"']+))";
    r.replacement = "${1}[REDACTED]";
    r.value = valueBare;
    r.wholeLine = true;
    r.needles = mk.Make(true, {"curl"});
    rules.push_back(r);
  }
  // 22: a cookie given to curl; the quotes around it stay.
  {
    redactionRule r;
    r.expr =
        R"((?i)(\bcurl\b[^\n]*?\s(?:-[a-z]*b\s*|--cookie(?:=|\s+)))(?:(')[^'\n]*=[^'\n]*(')|(")[^"\n]*=[^"\n]*(")|[^\s"'=]+=[^\s"']+))";
    r.replacement = "${1}${2}${4}[REDACTED]${3}${5}";
    r.wholeLine = true;
    r.needles = mk.Make(true, {"curl"});
    rules.push_back(r);
  }
  // 23: a cookie or set-cookie header.
  {
    redactionRule r;
    r.expr =
        R"((?im)((?:^\s*|["']\s*|(?:-H|--header)(?:=|\s+)["']?)(?:set-)?cookie["']?\s*:\s*["']?)([^\n"'\\]+))";
    r.replacement = "${1}[REDACTED]";
    r.value = valueDoubleQuoted;
    r.keep = isRedactedValue;
    r.needles = mk.Make(true, {"cookie"});
    r.start = startAtLine;
    rules.push_back(r);
  }
  // 24-30: passwords on database and container login command lines.
  for (auto& r : CommandCredentialFlagRules(command_set)) rules.push_back(r);
  // 31: a storage account key in a connection string.
  {
    redactionRule r;
    r.expr = R"((?i)(\b[A-Za-z0-9_.-]*?(?:AccountKey|SharedAccessKey)=)(?P<value>[^;\s"'\\]+))";
    r.replacement = "${1}[REDACTED]";
    r.value = valueBare;
    r.needles = mk.Make(true, {"accountkey=", "sharedaccesskey="});
    r.start = startAtLabel;
    rules.push_back(r);
  }
  // 32: a shared access signature in a connection string.
  {
    redactionRule r;
    r.expr =
        R"((?i)(\b[A-Za-z0-9_.-]*?SharedAccessSignature=)(?P<value>(?:SharedAccessSignature[ \t]+)?(?:[^;\s"'\\]|\\u0026)+))";
    r.replacement = "${1}[REDACTED]";
    r.value = valueBare;
    r.needles = mk.Make(true, {"sharedaccesssignature="});
    r.start = startAtLabel;
    rules.push_back(r);
  }
  // 33: a Slack incoming-webhook or workflow URL.
  {
    redactionRule r;
    r.expr = R"((?i)(hooks\.slack\.com/(?:services|workflows|triggers)/)([A-Za-z0-9_/-]+))";
    r.replacement = "${1}[REDACTED]";
    r.needles = mk.Make(true, {"hooks.slack.com/"});
    rules.push_back(r);
  }
  // 34: the code of a desktop launcher pairing link.
  {
    redactionRule r;
    r.expr = R"((?i)(orca://pair[/?#]?(?:code=)?)()" + BareRun() + ")";
    r.replacement = "${1}[REDACTED]";
    r.value = valueBare;
    r.needles = mk.Make(true, {"orca://pair"});
    rules.push_back(r);
  }
  // 35: a password in URL user-info.
  {
    redactionRule r;
    r.expr =
        R"((?i)(\b[A-Za-z0-9_+.-]*?[A-Za-z][A-Za-z0-9+.-]*://[^/\s:@"'<>]*:)([^@/\s"'<>]+)(@))";
    r.replacement = "${1}[REDACTED]${3}";
    r.value = valueBare;
    r.needles = mk.Make(true, {"://"});
    r.start = startAtScheme;
    r.runsOn = UrlRunningOnFn;
    rules.push_back(r);
  }
  // 36-68: vendor tokens, each keeping its published prefix.
  rules.push_back(TokenRule(mk, {"sk-"}, R"(\b(sk-)[A-Za-z0-9_-]{20,})"));
  rules.push_back(TokenRule(
      mk, {"AKIA", "ASIA"},
      R"((\b(?:AKIA|ASIA))[A-Z0-9]{16}(\b[\s,:|"']{1,8})[A-Za-z0-9/+]{40}([^A-Za-z0-9/+=]|\z))", 0,
      "${1}[REDACTED]${2}[REDACTED]${3}"));
  rules.push_back(
      TokenRule(mk, {"AKIA", "ASIA", "ABIA", "ACCA"}, R"(\b(AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}\b)"));
  rules.push_back(
      TokenRule(mk, {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}, R"(\b(gh[pousr]_)[A-Za-z0-9]{30,})"));
  rules.push_back(TokenRule(mk, {"github_pat_"}, R"(\b(github_pat_)[A-Za-z0-9_]{22,})"));
  rules.push_back(TokenRule(mk, {"glpat-"}, R"(\b(glpat-)[A-Za-z0-9_-]{20,})"));
  rules.push_back(TokenRule(mk, {"xox", "xapp-"}, R"(\b(xox[abeposr]-|xapp-)[A-Za-z0-9-]{10,})"));
  rules.push_back(
      TokenRule(mk, {"k_live_", "k_test_"}, R"(\b([rs]k_(?:live|test)_)[A-Za-z0-9]{16,})", 1));
  rules.push_back(TokenRule(mk, {"whsec_"}, R"(\b(whsec_)[A-Za-z0-9]{32,})"));
  rules.push_back(TokenRule(mk, {"AIza"}, R"(\b(AIza)[A-Za-z0-9_-]{35})"));
  rules.push_back(TokenRule(mk, {"ya29."}, R"(\b(ya29\.)(?:c\.)?[A-Za-z0-9_-]{20,})"));
  rules.push_back(TokenRule(mk, {"npm_"}, R"(\b(npm_)[A-Za-z0-9]{36})"));
  rules.push_back(TokenRule(mk, {"hf_"}, R"(\b(hf_)[A-Za-z0-9]{30,})"));
  rules.push_back(TokenRule(mk, {"hvs.", "hvb.", "hvr."}, R"(\b(hv[sbr]\.)[A-Za-z0-9_-]{24,})"));
  rules.push_back(TokenRule(mk, {"gsk_"}, R"(\b(gsk_)[A-Za-z0-9]{52}\b)"));
  rules.push_back(TokenRule(mk, {"pplx-"}, R"(\b(pplx-)[A-Za-z0-9]{48}\b)"));
  rules.push_back(TokenRule(mk, {"r8_"}, R"(\b(r8_)[A-Za-z0-9_-]{37})"));
  rules.push_back(TokenRule(mk, {"xai-"}, R"(\b(xai-)[A-Za-z0-9_]{80}\b)"));
  rules.push_back(TokenRule(mk, {"lsv2_"}, R"(\b(lsv2_(?:pt|sk)_)[a-f0-9]{32}_[a-f0-9]{10}\b)"));
  rules.push_back(TokenRule(mk, {"pcsk_"}, R"(\b(pcsk_)[A-Za-z0-9]{5,6}_[A-Za-z0-9]{63}\b)"));
  rules.push_back(TokenRule(mk, {"_v1_"}, R"(\b(do[por]_v1_)[a-f0-9]{64}\b)", 3));
  rules.push_back(TokenRule(mk, {"dapi"}, R"(\b(dapi)[a-f0-9]{32}(?:-[0-9])?\b)"));
  rules.push_back(
      TokenRule(mk, {"pypi-AgEIcHlwaS5vcmc"}, R"(\b(pypi-)AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})"));
  rules.push_back(TokenRule(mk, {"shp"}, R"(\b(shp(?:at|ca|pa|ss)_)[a-fA-F0-9]{32}\b)"));
  rules.push_back(TokenRule(mk, {"lin_api_"}, R"(\b(lin_api_)[A-Za-z0-9]{40}\b)"));
  rules.push_back(TokenRule(mk, {"dp.pt."}, R"(\b(dp\.pt\.)[A-Za-z0-9]{43}\b)"));
  rules.push_back(TokenRule(mk, {"SG."}, R"(\b(SG\.)[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})"));
  rules.push_back(TokenRule(mk, {"PMAK-"}, R"(\b(PMAK-)[a-fA-F0-9]{24}-[a-fA-F0-9]{34}\b)"));
  rules.push_back(TokenRule(mk, {"dckr_"}, R"(\b(dckr_(?:pat|oat)_)[A-Za-z0-9_-]{27,})"));
  rules.push_back(TokenRule(mk, {"sbp_"}, R"(\b(sbp_)(?:(?:oauth|v0)_)?[a-f0-9]{40}\b)"));
  rules.push_back(
      TokenRule(mk, {"sb_secret_"}, R"(\b(sb_secret_)[A-Za-z0-9_-]{22}_[A-Za-z0-9_-]{8,})"));
  rules.push_back(TokenRule(mk, {"nfp_"}, R"(\b(nfp_)[A-Za-z0-9_]{36}\b)"));
  rules.push_back(TokenRule(
      mk, {"wsp_"},
      R"(\b(wsp_(?:api|device|mcprt|mcp|enfdev|cli|code|client|exchange)_)[A-Za-z0-9_-]{8,})"));
  // 69: JSON Web Tokens.
  {
    redactionRule r;
    r.expr = R"(\b(eyJ)[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})";
    r.replacement = "${1}[REDACTED]";
    r.needles = mk.Make(false, {"eyJ"});
    r.shape = shapeJWT;
    rules.push_back(r);
  }
  // 70: age secret keys: the fixed prefix and 58 upper-case bech32 characters.
  rules.push_back(TokenRule(mk, {"AGE-SECRET-KEY-1"},
                            R"(\b(AGE-SECRET-KEY-1)[02-9AC-HJ-NP-Z]{58}\b)"));
  // 71: the "auth" member of a container registry configuration, the base64
  // of a user name and its password, in plain or escaped JSON.
  {
    redactionRule r;
    r.expr =
        R"(("auth"[ \t]*:[ \t]*"|\\"auth\\"[ \t]*:[ \t]*\\")(?P<value>[A-Za-z0-9+/]{4,}={0,2})(\\?"))";
    r.replacement = "${1}[REDACTED]${3}";
    r.needles = mk.Make(false, {"\"auth\"", "\\\"auth\\\""});
    rules.push_back(r);
  }
  // 72: the signature of a shared access signature URL, its "sig" query
  // parameter (also with the ampersand JSON-escaped); the other parameters
  // (version, expiry, permissions) say what it grants and stay.
  {
    redactionRule r;
    r.expr =
        R"((?i)((?:\?|&|&amp;|\\u0026)sig=)(?P<value>(?:[A-Za-z0-9+/=_.~-]|%[0-9A-Fa-f]{2}){16,}))";
    r.replacement = "${1}[REDACTED]";
    r.value = valueBare;
    r.needles = mk.Make(true, {"?sig=", "&sig=", "&amp;sig=", "\\u0026sig="});
    rules.push_back(r);
  }
  // 73: a chat bot token in a URL path: "/bot", the bot's number, ':' and
  // 35 letters, digits, '_' or '-'; the rest of the path stays.
  {
    redactionRule r;
    r.expr = R"((/bot)[0-9]{5,16}:[A-Za-z0-9_-]{35}([^A-Za-z0-9_-]|\z))";
    r.replacement = "${1}[REDACTED]${2}";
    r.needles = mk.Make(false, {"/bot"});
    rules.push_back(r);
  }
  // 74: the password of a netrc entry ("machine HOST login USER password
  // VALUE", or a "default" entry), its tokens split by blanks, line breaks
  // or escaped line breaks; a login must come before the password, so prose
  // that names a machine and a password is left alone.
  {
    const std::string gap = R"((?:[ \t\r\n\f]|\\[nrt\x01\x02])+)";
    const std::string word = R"([^\s"'\\]+)";
    redactionRule r;
    r.expr = "((?:\\bmachine" + gap + word + "|\\bdefault)(?:" + gap +
             "(?:account|port)" + gap + word + ")*" + gap + "login" + gap + word + "(?:" + gap +
             "(?:account|port)" + gap + word + ")*" + gap + "password" + gap + ")(?P<value>" +
             word + ")";
    r.replacement = "${1}[REDACTED]";
    r.value = valueBare;
    r.keep = isRedactedValue;
    r.needles = mk.Make(false, {"machine", "default"});
    rules.push_back(r);
  }
  t->sets = mk.sets();
  return t;
}

const Table& TheTable() {
  static Table* table = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { table = BuildTable(); });
  return *table;
}

const regex::Regex& Lazy(std::once_flag& once, const regex::Regex*& slot, const std::string& p) {
  std::call_once(once, [&] { slot = &compiledPattern(p); });
  return *slot;
}

}  // namespace

redactNeedles* needleSetMaker::Make(bool folded, std::vector<std::string> needles,
                                    textPredicate followed, textPredicate preceded,
                                    const redactNeedles* within) {
  if (needles.empty()) redactFatal("a redaction rule needs at least one needle");
  if (sets_.size() >= 128) {
    redactFatal("more redaction needle sets than an idSet holds; lengthen idSet");
  }
  auto s = std::make_unique<redactNeedles>();
  s->id = static_cast<int>(sets_.size());
  s->folded = folded;
  s->needles = std::move(needles);
  s->followedBy = followed;
  s->precededBy = preceded;
  s->within = within;
  sets_.push_back(std::move(s));
  return sets_.back().get();
}

std::vector<const redactNeedles*> needleSetMaker::sets() const {
  std::vector<const redactNeedles*> out;
  for (const auto& s : sets_) out.push_back(s.get());
  return out;
}

const std::vector<redactionRule>& redactionRules() { return TheTable().rules; }
const std::vector<const redactNeedles*>& redactNeedleSets() { return TheTable().sets; }

const redactionRule& assignedRule() {
  static redactionRule* rule = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    auto* r = new redactionRule;
    std::string quoted;
    for (const auto& f : QuoteForms()) {
      if (!quoted.empty()) quoted += "|";
      quoted += f.opener + "(" + f.value_run + ")";
    }
    r->expr = R"((?i)(?:[?&])" + SecretLabel() + "=(" + QueryValue() + R"()|\b)" + SecretLabel() +
              R"((?:\\?["'`])?)" + Operator() + "(?:" + quoted + "|(" + AssignedValue() + ")))";
    // The needle set is the shared secret-name set (id 1).
    r->needles = TheTable().sets[1];
    r->start = startAtParam;
    rule = r;
  });
  return *rule;
}

const regex::Regex& compiledPattern(std::string_view expr) {
  static std::shared_mutex mu;
  static auto* cache = new std::map<std::string, std::unique_ptr<regex::Regex>, std::less<>>;
  {
    std::shared_lock lock(mu);
    auto it = cache->find(expr);
    if (it != cache->end()) return *it->second;
  }
  auto re = regex::Regex::Compile(expr);
  if (!re) redactFatal(fmt::format("invalid pattern {}: {}", expr, re.error().Message()));
  std::unique_lock lock(mu);
  auto [it, inserted] =
      cache->emplace(std::string(expr), std::make_unique<regex::Regex>(std::move(*re)));
  return *it->second;
}

std::function<const regex::Regex&()> lazyPattern(std::string expr) {
  struct State {
    std::string expr;
    std::once_flag once;
    const regex::Regex* re = nullptr;
  };
  auto st = std::make_shared<State>();
  st->expr = std::move(expr);
  return [st]() -> const regex::Regex& {
    std::call_once(st->once, [&] { st->re = &compiledPattern(st->expr); });
    return *st->re;
  };
}

namespace {

// What the match readers ask of a rule's pattern, worked out once per
// pattern instead of at every match: the pattern, its "value" groups in
// order, how many names it has and its "credential" group.
struct ruleGroups {
  const regex::Regex* re = nullptr;
  std::vector<int> values;
  size_t names = 0;
  int credential = -1;
};

ruleGroups GroupsOf(const regex::Regex& re) {
  ruleGroups g;
  g.re = &re;
  const auto& names = re.SubexpNames();
  g.names = names.size();
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i] == "value") g.values.push_back(static_cast<int>(i));
  }
  g.credential = re.SubexpIndex("credential");
  return g;
}

// The groups of the table's rows and of the assignment rule, each filled on
// its first use (a row compiled twice by two threads at once keeps the first
// answer; both are the same). A rule outside them (one a test builds) is
// looked up by its pattern text every time.
struct groupCache {
  size_t rows = 0;
  const redactionRule* assigned = nullptr;
  std::unique_ptr<std::atomic<const ruleGroups*>[]> groups;
};

const ruleGroups* CachedGroups(const redactionRule& rule) {
  static const groupCache* cache = [] {
    auto* c = new groupCache;
    c->rows = redactionRules().size() + 1;
    c->assigned = &assignedRule();
    c->groups = std::make_unique<std::atomic<const ruleGroups*>[]>(c->rows);
    for (size_t i = 0; i < c->rows; ++i) c->groups[i].store(nullptr);
    return c;
  }();
  const auto& rules = redactionRules();
  size_t row;
  if (&rule >= rules.data() && &rule < rules.data() + rules.size()) {
    row = static_cast<size_t>(&rule - rules.data());
  } else if (&rule == cache->assigned) {
    row = rules.size();
  } else {
    return nullptr;
  }
  auto& slot = cache->groups[row];
  const ruleGroups* g = slot.load(std::memory_order_acquire);
  if (g != nullptr) return g;
  auto* made = new ruleGroups(GroupsOf(compiledPattern(rule.expr)));
  const ruleGroups* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  delete made;
  return expected;
}

int ValueGroupOf(const ruleGroups& g, const regex::Match& m) {
  for (int i : g.values) {
    if (2 * static_cast<size_t>(i) < m.size() && m[2 * static_cast<size_t>(i)] >= 0) return i;
  }
  if (!g.values.empty()) return -1;
  if (g.names > 2 && m.size() > 5 && m[4] >= 0) return 2;
  return -1;
}

}  // namespace

const regex::Regex& redactionRule::pattern() const {
  const ruleGroups* g = CachedGroups(*this);
  return g != nullptr ? *g->re : compiledPattern(expr);
}

int redactionRule::valueGroup(const regex::Match& m) const {
  const ruleGroups* g = CachedGroups(*this);
  if (g != nullptr) return ValueGroupOf(*g, m);
  return ValueGroupOf(GroupsOf(compiledPattern(expr)), m);
}

int redactionRule::examinedGroup(const regex::Match& m) const {
  const ruleGroups* cached = CachedGroups(*this);
  ruleGroups own;
  if (cached == nullptr) own = GroupsOf(compiledPattern(expr));
  const ruleGroups& g = cached != nullptr ? *cached : own;
  int v = ValueGroupOf(g, m);
  if (v < 0) return -1;
  int c = g.credential;
  if (c > 0 && static_cast<size_t>(2 * c) < m.size() && m[static_cast<size_t>(2 * c)] >= 0) {
    return c;
  }
  return v;
}

bool IsSecretFlag(std::string_view text) {
  if (text.empty() || text[0] != '-') return false;
  return secretFlagPattern().MatchString(text);
}

const regex::Regex& awsSecretAfterID() {
  static std::once_flag once;
  static const regex::Regex* re = nullptr;
  return Lazy(once, re, R"(^[\s,:|"']{1,8}([A-Za-z0-9/+]{40})(?:[^A-Za-z0-9/+=]|\z))");
}

const regex::Regex& awsPairAnchored() {
  static std::once_flag once;
  static const regex::Regex* re = nullptr;
  return Lazy(
      once, re,
      R"(^(\b(?:AKIA|ASIA))[A-Z0-9]{16}(\b[\s,:|"']{1,8})[A-Za-z0-9/+]{40}([^A-Za-z0-9/+=]|\z))");
}

const regex::Regex& secretLabelAtEnd() {
  static std::once_flag once;
  static const regex::Regex* re = nullptr;
  return Lazy(once, re, "(?i)" + SecretLabel() + R"(\z)");
}

const regex::Regex& secretFlagPattern() {
  static std::once_flag once;
  static const regex::Regex* re = nullptr;
  return Lazy(once, re, "(?i)^--?[a-z0-9_-]*" + FlagWords() + R"(\z)");
}

}  // namespace wispen::morvellanobserve
