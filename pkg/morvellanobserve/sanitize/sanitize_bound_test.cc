#include "pkg/morvellanobserve/sanitize/sanitize_bound.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/json/writer.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/sanitize/sanitize_event.h"

namespace wispen::morvellanobserve {

// Two text members, named apart from their keys.
struct BoundPair {
  std::string a;
  std::string bb;
};
constexpr auto JsonFields(json::Tag<BoundPair>) {
  return json::List{json::Field{"a", &BoundPair::a, json::kOmitEmpty},
                    json::Field{"bb", &BoundPair::bb}};
}

namespace {

constexpr int64_t kNoLimit = int64_t{1} << 40;

TEST(JsonSizeBound, Values) {
  EXPECT_EQ(jsonSizeBound(std::string(10, 'x'), kNoLimit), (std::pair<int64_t, bool>{62, true}));
  EXPECT_EQ(jsonSizeBound(json::Value::Object(), kNoLimit).first, 2);
  EXPECT_EQ(jsonSizeBound(json::Value(), kNoLimit).first, 4);
  EXPECT_EQ(jsonSizeBound(std::optional<std::string>(), kNoLimit).first, 4);
  EXPECT_EQ(jsonSizeBound(std::optional<BoundPair>(), kNoLimit).first, 4);
  // Omitted members count all the same: 2 + (5 + 2) + (6 + 2).
  EXPECT_EQ(jsonSizeBound(BoundPair{}, kNoLimit).first, 17);
  EXPECT_EQ(jsonSizeBound(std::map<std::string, int64_t>{{"ab", 1}}, kNoLimit).first,
            2 + 12 + 4 + 32);
  // A number keeps its digits, however many.
  EXPECT_EQ(jsonSizeBound(json::Value::Number(std::string(40, '1')), kNoLimit).first, 40);

  // Nesting past 100 levels cannot be bounded.
  json::Value deep;
  for (int i = 0; i < 150; ++i) deep = json::Value::Array({deep});
  EXPECT_FALSE(jsonSizeBound(deep, kNoLimit).second);
  // Past the limit: false, with a partial total already above it.
  auto [total, ok] = jsonSizeBound(std::vector<std::string>(1000, "abc"), 100);
  EXPECT_FALSE(ok);
  EXPECT_GT(total, 100);
  EXPECT_LT(total, 200);
  EXPECT_FALSE(jsonSizeBound(json::Value(), 0).second);
}

// The bound is never below the real encoding.
TEST(JsonSizeBound, NeverBelowTheEncoding) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> texts{"",       "plain",    "quote\"back\\slash", "<&>",
                                       "\n\t\r", "\x01\x1f", "caf\xC3\xA9",        "\xFF\xFE",
                                       "\xE2\x80\xA8"};
  auto text = [&] {
    std::string t;
    for (size_t n = rng() % 6; n > 0; --n) t += texts[rng() % texts.size()];
    return t;
  };
  std::function<json::Value(int)> any = [&](int depth) -> json::Value {
    switch (depth > 3 ? rng() % 4 : rng() % 6) {
      case 0:
        return json::Value();
      case 1:
        return json::Value::Bool(true);
      case 2:
        return json::Value::Double(static_cast<double>(rng() % 1000000) / 7.0);
      case 3:
        return json::Value::String(text());
      case 4: {
        json::Value a = json::Value::Array();
        for (size_t n = rng() % 4; n > 0; --n) a.Append(any(depth + 1));
        return a;
      }
      default: {
        json::Value o = json::Value::Object();
        for (size_t n = rng() % 4; n > 0; --n) o.Set(text(), any(depth + 1));
        return o;
      }
    }
  };
  for (int i = 0; i < 200; ++i) {
    Event e;
    e.timestamp = text();
    e.message = text();
    e.prompt = PromptInfo{text(), text()};
    e.raw[text()] = any(0);
    e.gen_ai = GenAIInfo{};
    e.gen_ai->tool = GenAIToolInfo{};
    e.gen_ai->tool->call = GenAIToolCallInfo{};
    e.gen_ai->tool->call->result = any(0);
    e.content = ContentInfo{.retention = text(), .excerpts = {ContentExcerpt{"f", 3, text(), true}}};
    auto [bound, ok] = jsonSizeBound(e, kNoLimit);
    ASSERT_TRUE(ok);
    EXPECT_GE(bound, static_cast<int64_t>(MarshalEvent(e).size())) << MarshalEvent(e);
  }
}

TEST(JsonSizeBound, SanitizerMarksOnlyWhatTheEncodingConfirms) {
  Event e;
  e.message = std::string(3000, 'a');
  // The bound (about 18 KB) exceeds 10000, the encoding does not.
  EXPECT_FALSE(jsonSizeBound(e, 10000).second);
  EXPECT_FALSE(SanitizeEventWith(e, 10000, false, 0, nullptr).truncated);
  EXPECT_FALSE(SanitizeEventWith(e, 100000, false, 0, nullptr).truncated);
  EXPECT_TRUE(SanitizeEventWith(e, 2000, false, 0, nullptr).truncated);
}

}  // namespace
}  // namespace wispen::morvellanobserve
