#include "pkg/morvellanobserve/redact/redact.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/regex/syntax.h"
#include "pkg/morvellanobserve/redact/redact_chains.h"
#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < s.size() + 0 && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

struct Case {
  std::string name, in, out;
};

std::vector<Case> ReadCases(const std::string& path) {
  std::ifstream f(path);
  std::vector<Case> cases;
  Case c;
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("name: ")) {
      c = Case{line.substr(6), "", ""};
    } else if (line.starts_with("in: ")) {
      c.in = Unescape(line.substr(4));
    } else if (line.starts_with("out: ")) {
      std::string out = line.substr(5);
      c.out = out == "=" ? c.in : Unescape(out);
      cases.push_back(c);
    }
  }
  return cases;
}

// The pass order over every kind of secret the passes know, from the case
// file: headers, URLs, curl and mysql options, assignments, JSON members, PEM
// blocks, key pairs, web tokens, glued tokens and recurring values.
TEST(RedactString, Cases) {
  auto cases =
      ReadCases(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/redact/testdata/redact_string.txt");
  ASSERT_GE(cases.size(), 25u);
  for (const auto& c : cases) {
    EXPECT_EQ(redactString(c.in), c.out) << c.name;
    // Redacting the result again changes nothing.
    EXPECT_EQ(redactString(c.out), c.out) << c.name << " (again)";
  }
}

TEST(RedactString, UngatedAgreesOnCases) {
  for (const auto& c :
       ReadCases(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/redact/testdata/redact_string.txt")) {
    EXPECT_EQ(redactString(c.in, false), c.out) << c.name;
  }
}

// The shared tables are built once by whichever call comes first; calls on
// many threads at once agree with the single-threaded results.
TEST(RedactString, ConcurrentCallsAgree) {
  auto cases =
      ReadCases(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/redact/testdata/redact_string.txt");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (const auto& c : cases) wrong[static_cast<size_t>(t)] += redactString(c.in) != c.out;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(RedactString, EmptyAndNulBytes) {
  EXPECT_EQ(redactString(""), "");
  std::string nul("a\0b password=hunter2hunter2 \0 hunter2hunter2", 44);
  std::string out = redactString(nul);
  EXPECT_EQ(out.find("hunter2hunter2"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\0'), 2);
}

TEST(RedactPass, NoNeedleNeedsNoFurtherPass) {
  auto [out, again] = redactPass("plain words only", true);
  EXPECT_EQ(out, "plain words only");
  EXPECT_FALSE(again);
}

TEST(RedactMarkers, AfterMarkerPass) {
  struct {
    std::string in, out;
  } cases[] = {
      {"no marker here", "no marker here"},
      {"[REDACTED] ghp_x [REDACTED].", "[REDACTED] ghp_x [REDACTED]."},
      {"[REDACTED]", "[REDACTED]"},
      // A token glued directly to a marker gets its own replacement.
      {"a[REDACTED]ghp_abcdefghijklmnopqrstuvwxyz0123456789 b", "a[REDACTED]ghp_[REDACTED] b"},
      // The replacement ends in "]" and is glued to the next token.
      {"a[REDACTED]npm_abcdefghijklmnopqrstuvwxyz0123456789ghp_"
       "abcdefghijklmnopqrstuvwxyz0123456789",
       "a[REDACTED]npm_[REDACTED]ghp_[REDACTED]"},
      // Followers glued to a marker: a keyword and its value, a URL with a
      // password, and a URL whose kept scheme part opens with a token.
      {"x[REDACTED]bearer abcdef123456", "x[REDACTED]bearer [REDACTED]"},
      {"x[REDACTED]https://u:pw12345@h/", "x[REDACTED]https://u:[REDACTED]@h/"},
      {"x[REDACTED]ghp_abcdefghijklmnopqrstuvwxyz0123456789s://user:pw99@h",
       "x[REDACTED]ghp_[REDACTED]s://user:[REDACTED]@h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactAfterMarkers(c.in).first, c.out) << c.in;
  }
}

TEST(RedactMarkers, LinePassAfterMarker) {
  std::string in = "x[REDACTED]curl -u bob:hunter22 https://h\ncurl --user a:pw2secret https://h";
  std::string out = redactLinesAfterMarkers(in);
  EXPECT_EQ(out, "x[REDACTED]curl -u bob:[REDACTED] https://h\ncurl --user a:[REDACTED] https://h");
  EXPECT_EQ(redactLinesAfterMarkers("[REDACTED]curlew"), "[REDACTED]curlew");
}

TEST(RedactMarkers, MarkerBeforeWord) {
  EXPECT_EQ(markerBeforeWord("[REDACTED] [REDACTED]x", 0), 21);
  EXPECT_EQ(markerBeforeWord("[REDACTED]", 0), -1);
  EXPECT_EQ(markerBeforeWord("[REDACTED]_", 0), 10);
  EXPECT_EQ(markerBeforeWord("[REDACTED]-", 0), -1);
}

TEST(RedactUserinfo, AfterMarkers) {
  struct {
    std::string in, out;
  } cases[] = {
      {"[REDACTED]://u:pw@h", "[REDACTED]://u:[REDACTED]@h"},
      {"[REDACTED]://u:@h", "[REDACTED]://u:@h"},
      {"[REDACTED]://u:pw/h", "[REDACTED]://u:pw/h"},
      {"[REDACTED]://u@h", "[REDACTED]://u@h"},
      {"[REDACTED]://a:b@c [REDACTED]://d:e@f",
       "[REDACTED]://a:[REDACTED]@c [REDACTED]://d:[REDACTED]@f"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUserinfoAfterMarkers(c.in), c.out) << c.in;
}

TEST(RedactHelpers, CommandLineEnd) {
  EXPECT_EQ(commandLineEnd("abc", 0), 3u);
  EXPECT_EQ(commandLineEnd("a\nb", 0), 3u);
  EXPECT_EQ(commandLineEnd("a\nb\nc\nd", 0), 5u);
  EXPECT_EQ(commandLineEnd("a\nb\n\n  c\nd", 0), 8u);
}

TEST(RedactHelpers, ReplaceAssignedMarked) {
  std::set<std::string> values = {"hunter2hunter2", "hunter2hunter2x"};
  auto [out, glued] = replaceAssignedMarked("a hunter2hunter2x b xhunter2hunter2", values);
  EXPECT_EQ(out, "a [REDACTED] b x[REDACTED]");
  EXPECT_TRUE(glued);
  auto [same, none] = replaceAssignedMarked("nothing", values);
  EXPECT_EQ(same, "nothing");
  EXPECT_FALSE(none);
  // A copy right after another follows a marker, not a word byte; one at the
  // start follows nothing.
  auto [twice, apart] = replaceAssignedMarked("hunter2hunter2hunter2hunter2 -hunter2hunter2", values);
  EXPECT_EQ(twice, "[REDACTED][REDACTED] -[REDACTED]");
  EXPECT_FALSE(apart);
  // With a NUL in the text the markers are counted instead.
  auto [nul, after] = replaceAssignedMarked(std::string("\0 xhunter2hunter2", 18), values);
  EXPECT_EQ(nul, std::string("\0 x[REDACTED]", 14));
  EXPECT_TRUE(after);
  // ... so a copy that takes the place of a marker already glued adds none;
  // the spans are known all the same.
  const std::string glued_before("\0a[REDACTED]x1234567 yy", 23);
  auto [kept, counted] = replaceAssignedMarked(glued_before, {"[REDACTED]x1234567"});
  EXPECT_EQ(kept, std::string("\0a[REDACTED] yy", 15));
  EXPECT_FALSE(counted);
  std::vector<redactEdit> edits;
  bool known = false;
  auto [spanned, spanned_glued] =
      detail::replaceAssignedEdits(glued_before, {"[REDACTED]x1234567"}, edits, known);
  EXPECT_TRUE(known);
  EXPECT_EQ(spanned, kept);
  EXPECT_FALSE(spanned_glued);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].from, 2u);
  EXPECT_EQ(edits[0].to, 20u);
  EXPECT_EQ(edits[0].at, 2u);
  EXPECT_EQ(edits[0].length, 10u);
  EXPECT_TRUE(copyHidesMatch({"abc/def12"}, false));
  EXPECT_FALSE(copyHidesMatch({"abc-def.12"}, false));
  EXPECT_TRUE(copyHidesMatch({"abc-def.12"}, true));
}

TEST(RedactChains, TablesBuild) {
  const redactAdjacency& adj = adjacency();
  EXPECT_FALSE(adj.shapes.empty());
  EXPECT_FALSE(adj.lineFollowers().empty());
  for (const auto& sh : adj.shapes) EXPECT_TRUE(sh.hasTail || sh.bound > 0) << sh.rule;
}

// Secrets of every kind planted at random places in random text (ASCII
// words, multi-byte characters and invalid bytes around them) never survive,
// and the same text without the secrets comes back unchanged.
TEST(RedactString, PlantedSecretsNeverSurvive) {
  struct Planted {
    std::string text;    // what is planted
    std::string secret;  // what must not appear afterwards
  };
  const std::vector<Planted> secrets = {
      {"Authorization: Bearer Zq9xW2vB7nM4kL1pR8tY", "Zq9xW2vB7nM4kL1pR8tY"},
      {"https://alice:Pw9qZx7Lm2Vb@example.com/", "Pw9qZx7Lm2Vb"},
      {"curl -u bob:Cu7rLpw9QzX https://x", "Cu7rLpw9QzX"},
      {"curl https://x --proxy-user p:Px8yQw3Ez", "Px8yQw3Ez"},
      {"\nmysql -u root -pMy5qlSecr3t db", "My5qlSecr3t"},
      {"PASSWORD=\"Qu0tedS3cret!\"", "Qu0tedS3cret!"},
      {"export API_TOKEN=Unqu0tedT0ken99", "Unqu0tedT0ken99"},
      {"{\"client_secret\": \"J5onMemberSecr3t\"}", "J5onMemberSecr3t"},
      {"\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE "
       "KEY-----\n",
       "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"},
      {"AKIAZ7XQ2V4B6N8M0L1K wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLE12", "wJalrXUtnFEMI/K7MDENG"},
      {"ghp_Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2", "Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2"},
      {"glpat-Zy9Xw8Vu7Ts6Rq5Po4Nm", "Zy9Xw8Vu7Ts6Rq5Po4Nm"},
      {"sk-proj-Aa1Bb2Cc3Dd4Ee5Ff6Gg7Hh8", "Aa1Bb2Cc3Dd4Ee5Ff6Gg7Hh8"},
      {"xoxb-123456789012-Abcdefghij", "123456789012-Abcdefghij"},
      {"npm_Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wxy", "Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wxy"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w",
       "eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
      {"ghp_Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2glpat-Zy9Xw8Vu7Ts6Rq5Po4Nm",
       "Zy9Xw8Vu7Ts6Rq5Po4Nm"},
  };
  const std::vector<std::string> fillers = {
      "lorem",    "ipsum", "dolor",  "café", "naïve", "日本語", "emoji 😀",      "\xff",   "\xc3",
      "\xe2\x82", "tab\t", "line\n", "x=1",  "(ok)",  "a, b",   "path/to/file", "--flag",
  };
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> words;
    size_t n = 3 + pick(12);
    for (size_t i = 0; i < n; ++i) words.push_back(fillers[pick(fillers.size())]);
    std::string plain;
    for (const auto& w : words) plain += w + " ";
    ASSERT_EQ(redactString(plain), plain) << plain;
    const Planted& p = secrets[pick(secrets.size())];
    size_t at = pick(words.size() + 1);
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i == at) {
        // Glued right after a multi-byte or invalid byte half the time.
        if (!text.empty() && static_cast<unsigned char>(text[text.size() - 2]) >= 0x80 &&
            pick(2) == 0) {
          text.pop_back();
        }
        text += p.text;
        text += pick(2) == 0 ? " " : "\n";
      }
      text += words[i] + " ";
    }
    if (at == words.size()) text += p.text;
    std::string out = redactString(text);
    EXPECT_EQ(out.find(p.secret), std::string::npos)
        << "planted: " << p.text << "\nin: " << text << "\nout: " << out;
  }
}

// A random text that the parsed pattern matches (ASCII only; assertions
// produce nothing, so the caller checks the result against the pattern).
void Generate(const regex::syntax::Regexp& re, std::mt19937& rng, std::string& out) {
  using regex::syntax::Op;
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto times = [&](int lo, int hi) {
    int n = hi < 0 ? lo + below(16) : lo + below(std::min(hi - lo, 16) + 1);
    for (int i = 0; i < n; ++i) Generate(*re.sub[0], rng, out);
  };
  switch (re.op) {
    case Op::kLiteral:
      for (char32_t r : re.rune) out += static_cast<char>(r < 128 ? r : '?');
      break;
    case Op::kCharClass: {
      // Letters and digits where the class has them, else blanks or
      // punctuation; never a line feed.
      std::vector<char> alnum, other;
      for (size_t i = 0; i + 1 < re.rune.size(); i += 2) {
        for (char32_t c = re.rune[i]; c <= re.rune[i + 1] && c < 127; ++c) {
          if (std::isalnum(static_cast<int>(c))) {
            alnum.push_back(static_cast<char>(c));
          } else if (c == ' ' || c == '\t' || c > ' ') {
            other.push_back(static_cast<char>(c));
          }
        }
      }
      const auto& from = !alnum.empty() && (other.empty() || below(10) != 0) ? alnum : other;
      if (!from.empty()) out += from[static_cast<size_t>(below(static_cast<int>(from.size())))];
      break;
    }
    case Op::kAnyChar:
    case Op::kAnyCharNotNL:
      out += 'x';
      break;
    case Op::kCapture:
      Generate(*re.sub[0], rng, out);
      break;
    case Op::kQuest:
      times(0, 1);
      break;
    case Op::kStar:
      times(0, -1);
      break;
    case Op::kPlus:
      times(1, -1);
      break;
    case Op::kRepeat:
      times(re.min, re.max);
      break;
    case Op::kConcat:
      for (const auto& sub : re.sub) Generate(*sub, rng, out);
      break;
    case Op::kAlternate:
      Generate(*re.sub[static_cast<size_t>(below(static_cast<int>(re.sub.size())))], rng, out);
      break;
    default:
      break;
  }
}

// Every vendor token rule: a random token of its shape planted in random
// text loses everything after its kept prefix.
TEST(RedactString, GeneratedTokensOfEveryShapeRuleNeverSurvive) {
  const auto& rules = redactionRules();
  const std::vector<std::string> fillers = {"lorem", "café", "日本語", "\xff",
                                            "x=1",   "(ok)", "line\n", "a, b"};
  std::mt19937 rng(7);
  int planted = 0;
  for (const auto& sh : adjacency().shapes) {
    const redactionRule& rule = rules[static_cast<size_t>(sh.rule)];
    const regex::Regex& re = rule.pattern();
    for (int round = 0; round < 20; ++round) {
      std::string token;
      Generate(re.Tree(), rng, token);
      regex::Match m;
      if (!re.FindAt(token, 0, &m, regex::Anchor::kAnchorStart) || m.size() < 4 ||
          m[1] != static_cast<int>(token.size())) {
        continue;
      }
      std::string secret = token.substr(static_cast<size_t>(m[3]));
      std::string text =
          fillers[rng() % fillers.size()] + " " + token + " " + fillers[rng() % fillers.size()];
      std::string out = redactString(text);
      ++planted;
      EXPECT_EQ(out.find(secret), std::string::npos)
          << "rule " << sh.rule + 1 << "\nin: " << text << "\nout: " << out;
    }
  }
  EXPECT_GT(planted, 200);
}

// Every other rule: a random text its pattern matches, planted on a line of
// its own between random lines, loses its value when the rule does not keep
// it.
TEST(RedactString, GeneratedMatchesOfEveryRuleLoseTheirValue) {
  const auto& rules = redactionRules();
  std::mt19937 rng(3);
  std::vector<int> covered(rules.size(), 0);
  for (size_t row = 0; row < rules.size(); ++row) {
    const redactionRule& rule = rules[row];
    if (rule.shape != shapeNone) continue;
    const regex::Regex& re = rule.pattern();
    for (int round = 0; round < 200 && covered[row] < 10; ++round) {
      std::string text;
      Generate(re.Tree(), rng, text);
      regex::Match m;
      if (!re.FindAt(text, 0, &m, regex::Anchor::kAnchorStart) || keeps(rule, text, re, m)) {
        continue;
      }
      text.resize(static_cast<size_t>(m[1]));
      int g = rule.valueGroup(m);
      if (g < 0 || m[static_cast<size_t>(2 * g)] < 0) continue;
      std::string value = text.substr(
          static_cast<size_t>(m[static_cast<size_t>(2 * g)]),
          static_cast<size_t>(m[static_cast<size_t>(2 * g + 1)] - m[static_cast<size_t>(2 * g)]));
      // Only values that cannot occur by chance in the rest of the text.
      bool plain = value.size() >= 10;
      for (unsigned char c : value) {
        plain = plain && c > ' ' && c < 127 && c != '"' && c != '\'' && c != '\\' && c != '`';
      }
      if (!plain) continue;
      std::string planted = "lorem café\n" + text + "\n日本語 ok";
      std::string out = redactString(planted);
      ++covered[row];
      EXPECT_EQ(out.find(value), std::string::npos)
          << "rule " << row + 1 << "\nin: " << planted << "\nout: " << out;
    }
  }
  int rules_covered = 0;
  for (int c : covered) rules_covered += c > 0;
  EXPECT_GE(rules_covered, 8);
}

// Two tokens of any two shape rules glued together with no separator: the
// secret parts of both are hidden.
TEST(RedactString, GluedGeneratedTokensNeverSurvive) {
  const auto& rules = redactionRules();
  const auto& shapes = adjacency().shapes;
  std::mt19937 rng(11);
  auto token_of = [&](const redactShape& sh, std::string& secret) -> std::string {
    const regex::Regex& re = rules[static_cast<size_t>(sh.rule)].pattern();
    for (int tries = 0; tries < 20; ++tries) {
      std::string token;
      Generate(re.Tree(), rng, token);
      regex::Match m;
      if (re.FindAt(token, 0, &m, regex::Anchor::kAnchorStart) && m.size() >= 4 &&
          m[1] == static_cast<int>(token.size())) {
        secret = token.substr(static_cast<size_t>(m[3]));
        return token;
      }
    }
    return "";
  };
  int planted = 0;
  for (int round = 0; round < 600; ++round) {
    const redactShape& a = shapes[rng() % shapes.size()];
    const redactShape& b = shapes[rng() % shapes.size()];
    std::string sa, sb;
    std::string ta = token_of(a, sa), tb = token_of(b, sb);
    if (ta.empty() || tb.empty()) continue;
    std::string text = "see " + ta + tb + " end";
    std::string out = redactString(text);
    ++planted;
    EXPECT_EQ(out.find(sa), std::string::npos)
        << "rules " << a.rule + 1 << "+" << b.rule + 1 << "\nin: " << text << "\nout: " << out;
    // The second token's body may only survive where the two tokens formed
    // one word the first rule reads as its own; the glued text must at least
    // not keep the second secret whole after a kept prefix of its own.
    EXPECT_EQ(out.find(sb), std::string::npos)
        << "rules " << a.rule + 1 << "+" << b.rule + 1 << "\nin: " << text << "\nout: " << out;
  }
  EXPECT_GT(planted, 300);
}

// Long texts run each pass's rules part by part, around their needle hits;
// the answer must be that of the rules run one after the other over the
// whole text, byte for byte. The texts mix every case of the case file,
// generated matches of every rule, tokens of many kinds, and the constructs
// that read far (key blocks with and without their end line, long curl
// lines, continued command lines, values that recur far from their label,
// slashed key pairs with and without a URL elsewhere, folded letters, NUL
// bytes), at distances around the parts' margins, between prose, JSON-escaped
// text, blank runs and one long line.
TEST(RedactString, PartsAgreeWithTheWholeTextLoop) {
  std::mt19937 rng(33);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto word = [&](size_t n) {
    static const std::string alnum =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string w;
    for (size_t i = 0; i < n; ++i) w += alnum[below(alnum.size())];
    return w;
  };
  std::vector<std::string> snippets;
  for (const auto& c :
       ReadCases(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/redact/testdata/redact_string.txt"))
    snippets.push_back(c.in);
  for (const auto& rule : redactionRules()) {
    for (int k = 0; k < 3; ++k) {
      std::string t;
      Generate(rule.pattern().Tree(), rng, t);
      snippets.push_back(t);
    }
  }
  std::string padding(2600, 'x');
  std::string long_args;
  for (int i = 0; i < 120; ++i) long_args += " --opt" + std::to_string(i) + "=v";
  bool folded = false;
  auto make = [&]() -> std::string {
    switch (below(20)) {
      case 0: return "Authorization: Bearer " + word(32);
      case 1: return "git clone https://alice:" + word(14) + "@git.example.com/r.git";
      case 2: return "export API_TOKEN=" + word(24);
      case 3: return "{\"client_secret\": \"" + word(20) + "\"}";
      case 4: return "AKIAZ7XQ2V4B6N8M0L1K " + word(10) + "/" + word(29);
      case 5: return "ghp_" + word(36);
      case 6: return "-----BEGIN RSA PRIVATE KEY-----\n" + word(64) + "\n" + word(64) +
                     "\n-----END RSA PRIVATE KEY-----";
      case 7: return "-----BEGIN PRIVATE KEY-----\n" + word(64) + "\n" + padding;
      case 8: return "curl" + long_args + " -u deploy:" + word(12) + " https://ci.example.com";
      case 9: return "mysql \\\n  -h db \\\n  -u root \\\n  -p" + word(12) + " app";
      case 10: return "password = \"" + word(16) + "\"";
      case 11: return "DATABASE_URL=postgres://app:" + word(16) + "@db:5432/app";
      case 12: return "{\"t\":\"x\\nSMTP_PASS=" + word(12) + "\\ny\"}";
      case 13:  // a folded letter sends the whole text to the whole-text loop
        return folded ? "toKen=" + word(20) + " \xC5\xBF" "ecret=" + word(12) : "toKen=" + word(20);
      case 14: return std::string("pass\0word=", 10) + word(12);
      // Markers already in the text, glued to a token, a command or a URL.
      case 16: return "[REDACTED]ghp_" + word(36);
      case 17: return "[REDACTED]://bob:" + word(10) + "@db.example.com/x";
      case 18: return "[REDACTED]curl -u ops:" + word(9) + " https://ci.example.com";
      default: return "sshpass -p '" + word(12) + "' ssh admin@bastion";
    }
  };
  auto filler = [&](size_t n) {
    std::string f;
    switch (below(5)) {
      case 0:  // prose lines
        while (f.size() < n) f += "the build ran and the review is due on " + word(1 + below(9)) + ".\n";
        break;
      case 1:  // escaped JSON text on one line
        while (f.size() < n) f += "line of output " + word(6) + "\\n";
        break;
      case 2:  // blank runs
        while (f.size() < n) f += below(3) == 0 ? "\n\n\n   \n" : "word " + word(5) + "\n";
        break;
      case 3:  // one long line
        while (f.size() < n) f += "segment " + word(8) + " ";
        break;
      default:  // code
        while (f.size() < n) f += "  if (x) { return f(" + word(4) + "); }\n";
        break;
    }
    f.resize(n);
    return f;
  };
  const size_t gaps[] = {0, 40, 400, 1100, 1300, 2200, 2600, 3000, 4000, 6000, 9000};
  size_t parted = detail::passesByParts();
  std::vector<std::string> recurring;
  // Long texts run part by part; short ones (the later rounds) over the
  // whole text, both carrying the needle scan from step to step.
  for (int round = 0; round < 60; ++round) {
    folded = round % 6 == 5;
    std::string text;
    size_t size = round < 36 ? (40 << 10) + below(160 << 10) : 200 + below(30 << 10);
    while (text.size() < size) {
      text += filler(gaps[below(std::size(gaps))] + below(64));
      text += below(2) == 0 ? "\n" : " ";
      std::string s = below(3) == 0 ? snippets[below(snippets.size())] : make();
      // A captured value again, far from its label.
      if (!recurring.empty() && below(6) == 0) s = recurring[below(recurring.size())];
      // ... and glued to a word before it, which sends the pass round again.
      if (!recurring.empty() && below(12) == 0) s = "id" + recurring[below(recurring.size())];
      if (s.starts_with("export API_TOKEN=")) recurring.push_back(s.substr(17));
      text += s;
      text += below(2) == 0 ? "\n" : " ";
    }
    ASSERT_EQ(redactString(text), detail::redactStringWhole(text)) << "round " << round;
  }
  // The part-by-part loop ran, not only the whole-text one.
  EXPECT_GT(detail::passesByParts(), parted + 20);
}

}  // namespace
}  // namespace wispen::morvellanobserve
