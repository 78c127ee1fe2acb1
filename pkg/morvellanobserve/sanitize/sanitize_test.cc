#include "pkg/morvellanobserve/sanitize/sanitize.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/event/subrecord_json.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/sanitize/sanitize_event.h"

namespace wispen::morvellanobserve {
namespace {

TEST(SecretNames, KeyNames) {
  struct {
    std::string name;
    bool secret, harmless;
  } cases[] = {
      {"api_key", true, false},
      {"apiKey", true, false},
      {"DB_PASSWORD", true, false},
      {"session_token", true, false},
      {"x-auth", true, false},
      {"APIKey", true, false},
      {"max_tokens", true, true},
      {"token_count", true, true},
      {"usage_tokens", true, true},
      {"tokenizer", false, false},
      {"keyboard", false, false},
      {"author", false, false},
      {"pwd", false, false},
      {"MYSQL_PWD", true, false},
      {"redispwd", true, false},
      {"userpwd", false, false},
      {"token", true, false},
      {"clientSecret", true, false},
      {"remotePairingCode", true, false},
      {"cookie", true, false},
      {"name", false, false},
      {"token_usage", true, true},
      {"tokenName", true, false},
      // Where a count came from is no credential.
      {"token_source", false, false},
      {"tokenSource", false, false},
      {"token_origin", false, false},
      {"auth_token_source", true, false},
      {"source_token", true, false},
      // Names longer than the judge keeps on its stack read the same.
      {std::string(70, 'a') + "_password", true, false},
      {std::string(70, 'x') + "Token", true, false},
      {std::string(63, 'n') + "_name", false, false},
      {"max_" + std::string(66, 'q') + "_tokens", true, true},
      {std::string(64, 'k') + "Cookie", true, false},
      {"ABCToken", true, false},
      {"HTTPHeaders", false, false},
      {"userAPIKey", true, false},
      {"my-remote.pairing_code", true, false},
  };
  for (const auto& c : cases) {
    auto [secret, harmless] = secretKeyName(c.name);
    EXPECT_EQ(secret, c.secret) << c.name;
    EXPECT_EQ(harmless, c.harmless) << c.name;
  }
}

// What a thread remembers of a name is what judging it afresh gives: each
// name's first judgement in a new thread is made afresh, and later calls in
// any order, with other names sharing the remembered slots, agree with it,
// both before the thread has judged enough names to keep a table and after.
TEST(SecretNames, RememberedNamesJudgeAsAfresh) {
  std::vector<std::string> names = {"", "api_key", "apiKey", "max_tokens", "token", "tokenName",
                                    "content", "type", "role", "parts", "DB_PASSWORD", "x-auth",
                                    std::string(48, 'k'), std::string(47, 'a') + "Key",
                                    std::string(49, 'a'), "secret_" + std::string(60, 'x')};
  std::mt19937 rng(7);
  const std::string letters = "aekyntoAKT_-0";
  for (int i = 0; i < 400; ++i) {
    std::string name;
    for (size_t n = 1 + rng() % 12; n > 0; --n) name += letters[rng() % letters.size()];
    names.push_back(name);
  }
  std::vector<std::pair<bool, bool>> afresh(names.size());
  std::thread([&] {
    for (size_t i = 0; i < names.size(); ++i) afresh[i] = secretKeyName(names[i]);
  }).join();
  for (int round = 0; round < 5000; ++round) {
    const size_t i = rng() % names.size();
    ASSERT_EQ(secretKeyName(names[i]), afresh[i]) << names[i];
  }
}

TEST(SecretNames, FieldsAndTexts) {
  EXPECT_TRUE(isSecretText("password", "hunter2"));
  EXPECT_FALSE(isSecretText("max_tokens", "4096"));
  EXPECT_FALSE(isSecretText("max_tokens", "-1.5"));
  EXPECT_TRUE(isSecretText("max_tokens", "1.2.3"));
  EXPECT_TRUE(isSecretText("api_key", "12345"));
  EXPECT_FALSE(isSecretText("authorization", "Bearer"));
  EXPECT_FALSE(isSecretText("authorization", "Bearer [REDACTED]"));
  EXPECT_FALSE(isSecretText("name", "hunter2"));
  json::Value n = json::Value::Int(5);
  json::Value b = json::Value::Bool(true);
  EXPECT_FALSE(IsSecretField("max_tokens", &n));
  EXPECT_TRUE(IsSecretField("api_key", &n));
  EXPECT_TRUE(IsSecretField("max_tokens", &b));
  EXPECT_TRUE(IsSecretField("max_tokens", nullptr));
  EXPECT_FALSE(IsSecretField("name", nullptr));
  EXPECT_FALSE(IsSecretField("usage_tokens", 12));
  EXPECT_TRUE(IsSecretField("password", 12));
}

TEST(SecretNames, Flags) {
  for (std::string f : {"--password", "-p-password", "--api-key", "--API_KEY", "--secretkey",
                        "--private-key", "--pairing_code", "--auth-token", "-passphrase"}) {
    EXPECT_TRUE(IsSecretFlag(f)) << f;
  }
  for (std::string f : {"password", "--user", "--key", "--password=x", "--tokens", ""}) {
    EXPECT_FALSE(IsSecretFlag(f)) << f;
  }
}

TEST(Truncate, CapRules) {
  std::string a40(40, 'a');
  struct {
    std::string in;
    int max;
    std::string out;
  } cases[] = {
      {"short", 10, "short"},
      {"exact", 5, "exact"},
      {a40, 40, a40},
      {a40, 39, std::string(24, 'a') + "...[truncated]"},
      {a40, 32, std::string(17, 'a') + "...[truncated]"},
      {a40, 31, std::string(31, 'a')},
      {a40, 1, "a"},
      {a40, 0, ""},
      {a40, -5, ""},
      {"", 0, ""},
      // Cuts never split a character: "é" is 2 bytes, "日" 3.
      {"aé" + std::string(40, 'b'), 2, "a"},
      {"日本語", 4, "日"},
      {"日本語", 5, "日"},
      {"日本語", 6, "日本"},
      {std::string(16, 'x') + "日本語" + std::string(20, 'y'), 33,
       std::string(16, 'x') + "...[truncated]"},
      {std::string(16, 'x') + "日本語" + std::string(20, 'y'), 35,
       std::string(16, 'x') + "日...[truncated]"},
      {std::string(16, 'x') + "日本語" + std::string(20, 'y'), 37,
       std::string(16, 'x') + "日本...[truncated]"},
  };
  for (const auto& c : cases) {
    std::string got = TruncateString(c.in, c.max);
    EXPECT_EQ(got, c.out) << c.max << " " << c.in;
    std::string in_place = c.in;
    TruncateStringInPlace(in_place, c.max);
    EXPECT_EQ(in_place, c.out) << c.max << " " << c.in;
    if (c.max > 31 && c.in.size() > static_cast<size_t>(c.max)) {
      EXPECT_LT(got.size(), static_cast<size_t>(c.max));
    }
  }
}

TEST(Truncate, CleanStringAndBytes) {
  EXPECT_EQ(CleanString("password=hunter2hunter2 " + std::string(100, 'z'), 40, true),
            "password=[REDACTED] zzzzz...[truncated]");
  EXPECT_EQ(CleanString("password=hunter2hunter2", 100, false), "password=hunter2hunter2");
  // A long text is redacted in a prefix that still covers what is kept.
  std::string long_text = "token=abcd1234efgh5678 " + std::string(20000, 'q');
  std::string cleaned = CleanString(long_text, 100, true);
  EXPECT_EQ(cleaned.find("abcd1234efgh5678"), std::string::npos);
  EXPECT_EQ(cleaned.size(), 99u);
  // Bytes that are not UTF-8 are cut without a marker.
  auto bytes = cleanBytes(std::string("\xff\xfe password=hunter2hunter2 tail"), 20, true);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::string("\xff\xfe password=[REDACTE"));
  EXPECT_EQ(cleanBytes(std::string("\xff\xfe"), -1, true), std::string());
  EXPECT_EQ(cleanBytes(std::nullopt, 10, true), std::nullopt);
  EXPECT_EQ(*cleanBytes(std::string("plain text that is long enough to cut here"), 33, true),
            "plain text that is...[truncated]");
}

// Short texts are remembered once scrubbed: cleaning the same texts again,
// many more of them than are remembered, secrets among them, at the cap's
// edge and just past the remembered length, gives what the scrubber gives.
TEST(Truncate, CleanStringOfRepeatedShortTextsAgreesWithTheScrubber) {
  std::vector<std::string> texts;
  for (int i = 0; i < 700; ++i) {
    texts.push_back("Claude Code tool invocation observed " + std::to_string(i));
    texts.push_back("password=hunter2hunter2x" + std::to_string(i));
    texts.push_back(std::string(120 + i % 12, 'a' + i % 26));
  }
  texts.push_back("token=abcd1234efgh5678ijkl");
  texts.push_back("");
  for (int round = 0; round < 3; ++round) {
    for (const std::string& t : texts) {
      for (int cap : {4096, 40, 20}) {
        std::string want = redactString(t, true);
        if (want.size() > static_cast<size_t>(cap)) want = TruncateString(want, cap);
        ASSERT_EQ(CleanString(t, cap, true), want) << round << " " << cap << " " << t;
      }
    }
  }
}

TEST(Sanitize, MapAndList) {
  struct {
    std::string in, out;
  } maps[] = {
      {R"({"api_key":"abc","max_tokens":5,"token_count":"12","n":1.50,"ok":true,"z":null})",
       R"({"api_key":"[REDACTED]","max_tokens":5,"n":1.50,"ok":true,"token_count":"12","z":null})"},
      {R"({"password":"","auth":"Bearer"})", R"({"auth":"Bearer","password":""})"},
      {R"({"note":"export API_TOKEN=abcd1234efgh5678"})",
       R"({"note":"export API_TOKEN=[REDACTED]"})"},
      {R"({"tokens":["a","",{"x":"y"},3],"args":["--password","pw","--user","bob"]})",
       R"({"args":["--password","[REDACTED]","--user","bob"],"tokens":["[REDACTED]","",{"x":"y"},3]})"},
      {R"({"outer":{"secret":"s","list":[{"token":"t"}]}})",
       R"({"outer":{"list":[{"token":"[REDACTED]"}],"secret":"[REDACTED]"}})"},
  };
  for (const auto& c : maps) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(json::Encode(SanitizeMap(*v, true, 0)), c.out) << c.in;
  }
  auto list = json::Parse(R"(["--api-key","v","-p","x",["--token","t"],"--secret",""])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(json::Encode(SanitizeSlice(*list, true, 0)),
            R"(["--api-key","[REDACTED]","-p","x",["--token","[REDACTED]"],"--secret",""])");
  // Without redaction only the caps apply.
  auto capped =
      json::Parse(R"({"password":"hunter2","text":"0123456789abcdefghijklmnopqrstuvwxyz"})");
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(json::Encode(SanitizeMap(*capped, false, 32)),
            R"({"password":"hunter2","text":"0123456789abcdefg...[truncated]"})");
}

TEST(Sanitize, ScalarsAndCleanAll) {
  EXPECT_TRUE(isJSONNumber("0"));
  EXPECT_TRUE(isJSONNumber("-1.5e+10"));
  for (std::string bad : {"", "01", "1.", ".5", "1e", "+1", "NaN", "1.5x"}) {
    EXPECT_FALSE(isJSONNumber(bad)) << bad;
  }
  EXPECT_EQ(*jsonScalar(json::Value::Number("1.50")), json::Value::Number("1.50"));
  EXPECT_EQ(*jsonScalar(json::Value::Number("bogus")), json::Value());
  EXPECT_EQ(*jsonScalar(json::Value::Number("")), json::Value::Number(""));
  EXPECT_FALSE(jsonScalar(json::Value::String("x")).has_value());
  auto v = json::Parse(
      R"({"password":"hunter2","note":["key ghp_abcdefghijklmnopqrstuvwxyz0123456789"]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::Encode(cleanAll(*v, 100)),
            R"({"note":["key ghp_[REDACTED]"],"password":"hunter2"})");
}

// A cleaned list keeps its longer texts through the writer's sanitising, but
// not under a secret-looking name, and a parsed value never reads as cleaned.
TEST(Sanitize, CleanedValueKeptBySanitizeMap) {
  const std::string long_text(600, 'a');
  json::Value list = json::Value::Array({json::Value::String(long_text)});
  json::Value inner = json::Value::Object(
      {{"configs", CleanedValue(list)}, {"plain", list}, {"api_token", CleanedValue(list)}});
  json::Value out = SanitizeMap(json::Value::Object({{"inventory", inner}}), true, 100);
  const json::Value* got = out.Find("inventory");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(json::Encode(*got->Find("configs")), "[\"" + long_text + "\"]");
  EXPECT_EQ(got->Find("plain")->items()[0].text().size(), 99u);
  EXPECT_EQ(json::Encode(*got->Find("api_token")), "[\"[REDACTED]\"]");
  EXPECT_EQ(json::Encode(CleanedValue(list)), json::Encode(list));

  json::ParseOptions keep;
  keep.keep_raw = true;
  auto parsed = json::Parse(R"({"configs":["x"]})", keep);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(IsCleanedValue(*parsed->Find("configs")));
  EXPECT_FALSE(IsCleanedValue(cleanAll(CleanedValue(list), 10)));
}

// Random values of the kinds the sanitiser meets, for the in-place forms.
class RandomValues {
 public:
  explicit RandomValues(uint32_t seed) : rng_(seed) {}

  std::string Text() {
    static const std::vector<std::string> texts = {
        "", "plain text", "--password", "--api-key", "-p", "hunter2",
        "export API_TOKEN=abcd1234efgh5678", "key ghp_abcdefghijklmnopqrstuvwxyz0123456789",
        "Bearer", "caf\xc3\xa9", "bad \xff\xfe byte", std::string(300, 'x'),
        std::string(5000, 'y') + " password=hunter2hunter2", "12", "[REDACTED]"};
    return texts[rng_() % texts.size()];
  }
  std::string Key() {
    static const std::vector<std::string> keys = {"note",   "api_key", "password", "tokens",
                                                  "args",   "secret",  "n",        "configs",
                                                  "token_count", "max_tokens", "auth"};
    return keys[rng_() % keys.size()];
  }
  json::Value Value(int depth = 0) {
    switch (rng_() % (depth > 3 ? 5 : 8)) {
      case 0:
        return json::Value();
      case 1:
        return json::Value::Bool(rng_() % 2 == 0);
      case 2: {
        static const std::vector<std::string> numbers = {"1.50", "-3", "bogus", "", "1e400"};
        return json::Value::Number(numbers[rng_() % numbers.size()]);
      }
      case 3:
      case 4:
        return Marked(json::Value::String(Text()));
      case 5: {
        std::vector<json::Value> items;
        for (int n = static_cast<int>(rng_() % 5); n > 0; --n) items.push_back(Value(depth + 1));
        return Marked(json::Value::Array(std::move(items)));
      }
      default: {
        std::vector<json::Member> members;
        for (int n = static_cast<int>(rng_() % 5); n > 0; --n) {
          members.push_back({Key(), Value(depth + 1)});
        }
        return Marked(json::Value::Object(std::move(members)));
      }
    }
  }

 private:
  json::Value Marked(json::Value v) { return rng_() % 6 == 0 ? CleanedValue(std::move(v)) : v; }
  std::mt19937 rng_;
};

// Equal values with the same CleanedValue marks at every level.
void ExpectSameTree(const json::Value& got, const json::Value& want) {
  ASSERT_EQ(got, want) << json::Encode(got) << "\n" << json::Encode(want);
  ASSERT_EQ(IsCleanedValue(got), IsCleanedValue(want)) << json::Encode(want);
  ASSERT_EQ(got.raw(), want.raw().empty() ? std::string() : want.raw());
  for (size_t i = 0; i < got.items().size(); ++i) ExpectSameTree(got.items()[i], want.items()[i]);
  for (size_t i = 0; i < got.members().size(); ++i) {
    ExpectSameTree(got.members()[i].value, want.members()[i].value);
  }
}

TEST(Sanitize, InPlaceFormsAgreeWithTheCopies) {
  RandomValues random(31);
  for (int i = 0; i < 3000; ++i) {
    const bool redact = i % 5 != 0;
    const int maximum = i % 3 == 0 ? 0 : (i % 3 == 1 ? 40 : 4096);
    json::Value v = random.Value();
    json::Value object = v.is_object() ? v : json::Value::Object({{random.Key(), v}});
    json::Value list = v.is_array() ? v : json::Value::Array({json::Value::String("--token"), v});
    json::Value in_place = object;
    SanitizeMapInPlace(in_place, redact, maximum);
    ExpectSameTree(in_place, SanitizeMap(object, redact, maximum));
    in_place = list;
    SanitizeSliceInPlace(in_place, redact, maximum);
    ExpectSameTree(in_place, SanitizeSlice(list, redact, maximum));
    std::map<std::string, json::Value> map;
    for (const auto& m : object.members()) map.emplace(m.key, m.value);
    auto map_in_place = map;
    SanitizeMapInPlace(map_in_place, redact, maximum);
    auto map_copy = SanitizeMap(map, redact, maximum);
    ASSERT_EQ(map_in_place.size(), map_copy.size());
    for (const auto& [key, value] : map_copy) ExpectSameTree(map_in_place.at(key), value);
    std::string text = random.Text();
    std::string cleaned = text;
    CleanStringInPlace(cleaned, maximum == 0 ? -1 : maximum, redact);
    ASSERT_EQ(cleaned, CleanString(text, maximum == 0 ? -1 : maximum, redact));
    if (HasFailure()) return;
  }
  // Short texts the scrubber changes, to a text that fits or one cut to the
  // cap, twice each (afresh, then as remembered), and texts it keeps.
  for (const std::string text :
       {"password=hunter2", "token: ghp_abcdefghijklmnopqrstuvwxyz0123456789", "plain words",
        "AKIAABCDEFGHIJKLMNOP", "a"}) {
    for (int maximum : {1, 12, 20, 128, 4096}) {
      for (int round = 0; round < 2; ++round) {
        std::string cleaned = text;
        CleanStringInPlace(cleaned, maximum, true);
        EXPECT_EQ(cleaned, CleanString(text, maximum, true)) << text << " " << maximum;
      }
    }
  }
}

TEST(Sanitize, GenAIInPlaceAgreesWithTheCopy) {
  RandomValues random(131);
  for (int i = 0; i < 400; ++i) {
    GenAIInfo g;
    auto t = [&] { return random.Text(); };
    auto some = [&] { return i % 4 != 0; };
    if (some()) g.agent = GenAIAgentInfo{t(), t(), t(), t()};
    if (some()) g.context = GenAIContextInfo{int64_t{1} << 60, 5};
    if (some()) g.conversation = GenAIConversationInfo{t()};
    if (some()) g.data_source = GenAIDataSourceInfo{t()};
    if (some()) g.embeddings = GenAIEmbeddingsInfo{-(int64_t{1} << 62) - 3};
    if (some()) {
      g.evaluation = GenAIEvaluationInfo{t(), t(), std::nullopt};
      if (i % 2) g.evaluation->score = GenAIEvaluationScoreInfo{t(), 1.0 / 0.0};
    }
    if (some()) g.input = GenAIInputInfo{random.Value()};
    if (some()) g.operation = GenAIOperationInfo{t()};
    if (some()) g.output = GenAIOutputInfo{random.Value(), t()};
    if (some()) g.prompt = GenAIPromptInfo{t()};
    if (some()) g.provider = GenAIProviderInfo{t()};
    if (some()) {
      g.request.emplace();
      g.request->encoding_formats = {t(), "--password", t()};
      g.request->model = t();
      g.request->stop_sequences = {t()};
      g.request->temperature = 0.0 / 0.0;
      g.request->top_p = 0.5;
      g.request->stream = true;
      g.request->seed = (int64_t{1} << 53) + 1;
    }
    if (some()) g.response = GenAIResponseInfo{{t(), t()}, t(), t(), 1.5};
    if (some()) g.retrieval = GenAIRetrievalInfo{random.Value(), t()};
    g.system_instructions = random.Value();
    g.system_instructions_text = t();
    if (some()) g.token = GenAITokenInfo{t()};
    if (some()) {
      g.tool.emplace();
      g.tool->definitions = random.Value();
      g.tool->description = t();
      g.tool->name = t();
      g.tool->type = t();
      if (i % 3) {
        g.tool->call = GenAIToolCallInfo{random.Value(), t(), random.Value(), t(), t()};
      }
    }
    if (some()) {
      g.usage.emplace();
      g.usage->cache_creation = GenAIUsageCacheCreationInfo{(int64_t{1} << 55) + 1, 7};
      g.usage->cache_read = GenAIUsageCacheReadInfo{3};
      g.usage->cost_usd = 1.0 / 0.0;
      g.usage->input_tokens = 10;
      g.usage->reasoning = GenAIUsageReasoningInfo{(int64_t{1} << 54) + 1};
    }
    if (some()) g.workflow = GenAIWorkflowInfo{t()};
    for (bool redact : {true, false}) {
      for (int cap : {0, 40, 2048}) {
        Boxed<GenAIInfo> want = SanitizeGenAI(Boxed<GenAIInfo>(g), redact, cap);
        GenAIInfo got = g;
        SanitizeGenAIInPlace(got, redact, cap);
        ASSERT_EQ(got, *want) << i << " " << redact << " " << cap;
        ASSERT_EQ(MarshalSubRecord(got), MarshalSubRecord(*want));
        ASSERT_TRUE(got.system_instructions_text.empty());
        if (got.tool && got.tool->call) {
          ASSERT_TRUE(got.tool->call->result_text.empty());
          ASSERT_TRUE(got.tool->call->arguments_text.empty());
          ExpectSameTree(got.tool->call->arguments, want->tool->call->arguments);
          ExpectSameTree(got.tool->call->result, want->tool->call->result);
        }
        if (got.output) ExpectSameTree(got.output->messages, want->output->messages);
        ExpectSameTree(got.system_instructions, want->system_instructions);
      }
    }
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve
