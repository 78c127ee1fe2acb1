#include "pkg/morvellanobserve/event/metadata.h"

#include <gtest/gtest.h>

namespace wispen::morvellanobserve {
namespace {

// Expected keyed values were computed with Python's hmac and hashlib:
//   hmac.new(key, (prefix + value).encode(), hashlib.sha256).hexdigest()
constexpr std::string_view kKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(MetadataHash, NormalizeModes) {
  EXPECT_EQ(*NormalizeMetadataHash(" KEYED "), "keyed");
  EXPECT_EQ(*NormalizeMetadataHash(""), "plain");
  EXPECT_EQ(*NormalizeMetadataHash("Omit"), "omit");
  auto bad = NormalizeMetadataHash("hash");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "metadata hash mode must be plain, keyed or omit, not \"hash\"");
}

TEST(MetadataHash, ParseKey) {
  std::string key(kKey);
  EXPECT_EQ(*ParseMetadataHashKey(key + "\n"), key);
  EXPECT_EQ(*ParseMetadataHashKey(key + " \t\r\n"), key);
  for (std::string bad : std::vector<std::string>{key.substr(1), key + "a", " " + key,
                                                  key.substr(1) + "g", std::string()}) {
    auto r = ParseMetadataHashKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              "a metadata hash key is 64 hexadecimal digits on a line of its own");
  }
  auto d = NewMetadataDigest("keyed", "short");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(),
            "metadata hash mode keyed: a metadata hash key is 64 hexadecimal digits on a line of "
            "its own");
  EXPECT_TRUE(NewMetadataDigest("plain", "ignored"));
}

TEST(MetadataHash, NewKeyIsHex) {
  auto k = NewMetadataHashKey();
  ASSERT_TRUE(k);
  EXPECT_TRUE(ParseMetadataHashKey(*k));
  EXPECT_EQ(k->size(), 64u);
}

TEST(MetadataDigest, IdsDigestsAndSizes) {
  auto keyed = NewMetadataDigest("keyed", kKey);
  auto omit = NewMetadataDigest("omit", kKey);
  auto plain = NewMetadataDigest("plain", "");
  ASSERT_TRUE(keyed && omit && plain);
  const std::string kId = "5584c52f-6839-8bc3-a32b-62e93ff4381e";
  const std::string kDigest =
      "hmac:ffb7a0d131d99fa5c6784b6d86377f51a7349735a05119f54a5e6e1fd4e1a55e";
  struct Case {
    const MetadataDigest* d;
    std::string event_id, hash;
  } cases[] = {
      {&*keyed, kId, kDigest},
      {&*omit, kId, ""},
      {&*plain, "evt-1", "sha256:abc"},
      {nullptr, "evt-1", "sha256:abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Mode(c.d));
    EXPECT_EQ(EventID(c.d, "evt-1"), c.event_id);
    EXPECT_EQ(Hash(c.d, "sha256:abc"), c.hash);
    EXPECT_EQ(EventID(c.d, ""), "");
    EXPECT_EQ(Hash(c.d, ""), "");
  }
  EXPECT_EQ(DigestID(&*omit, "sha256:abc"), kDigest);
  EXPECT_EQ(kId[14], '8');
  EXPECT_EQ(kId[19], 'a');

  struct SizeCase {
    const MetadataDigest* d;
    int64_t in, want;
  } sizes[] = {
      {&*keyed, 1, 64},      {&*keyed, 64, 64},
      {&*keyed, 65, 128},    {&*keyed, 1000, 1024},
      {&*keyed, 1024, 1024}, {&*keyed, int64_t{1} << 62 | 1, int64_t{1} << 62},
      {&*keyed, 0, 0},       {&*omit, 100, 0},
      {&*omit, 0, 0},        {&*plain, 100, 100},
      {nullptr, 100, 100},   {&*keyed, -5, -5},
  };
  for (const auto& c : sizes) EXPECT_EQ(Size(c.d, c.in), c.want) << Mode(c.d) << " " << c.in;
}

Event RichEvent() {
  Event e;
  e.event.id = "evt-1";
  e.event.action = "tool.completed";
  e.message = "ran a tool";
  e.raw["tool_input"] = json::Value::String("{\"a\":1}");
  e.prompt = PromptInfo{"p1", "secret prompt"};
  e.command = CommandInfo{};
  e.command->command = "ls";
  e.command->exit_code = 0;
  e.command->output = "file list";
  e.file = FileInfo{"a.txt", "modify", "text", "sha256:abc", 1000, "+x"};
  e.approval = ApprovalInfo{false, "", "only a reason"};
  e.policy = PolicyInfo{"", "", "deny", "", "why"};
  e.gen_ai.emplace();
  e.gen_ai->input = GenAIInputInfo{json::Value::String("hi")};
  e.gen_ai->tool = GenAIToolInfo{};
  e.gen_ai->tool->call =
      GenAIToolCallInfo{json::Value::String("args"), "call-1", json::Value::String("res"), "", ""};
  e.gen_ai->tool->description = "desc";
  e.gen_ai->agent = GenAIAgentInfo{"agent desc", "", "", ""};
  e.gen_ai->usage = GenAIUsageInfo{};
  e.gen_ai->usage->input_tokens = 5;
  e.content = ContentInfo{};
  e.content->retention = "full";
  e.content->included = true;
  e.content->truncated = true;
  e.content->hash = "sha256:abc";
  e.content->bytes = 1000;
  e.content->excerpts.push_back(ContentExcerpt{"prompt.text", 0, "x", false});
  return e;
}

TEST(StripToMetadata, KeyedEvent) {
  auto keyed = NewMetadataDigest("keyed", kKey);
  ASSERT_TRUE(keyed);
  Event e = RichEvent();
  StripToMetadata(&e, &*keyed);
  EXPECT_EQ(e.event.id, "5584c52f-6839-8bc3-a32b-62e93ff4381e");
  EXPECT_EQ(e.message, "");
  EXPECT_TRUE(e.raw.empty());
  EXPECT_EQ(e.prompt, (PromptInfo{"p1", ""}));
  EXPECT_EQ(e.command->command, "ls");
  EXPECT_EQ(e.command->exit_code, 0);
  EXPECT_EQ(e.command->output, "");
  EXPECT_EQ(e.file->diff, "");
  EXPECT_EQ(e.file->diff_hash,
            "hmac:ffb7a0d131d99fa5c6784b6d86377f51a7349735a05119f54a5e6e1fd4e1a55e");
  EXPECT_EQ(e.file->diff_bytes, 1024);
  EXPECT_EQ(e.file->path, "a.txt");
  EXPECT_FALSE(e.approval);
  EXPECT_EQ(e.policy, (PolicyInfo{"", "", "deny", "", ""}));
  ASSERT_TRUE(e.gen_ai);
  EXPECT_FALSE(e.gen_ai->input);
  EXPECT_FALSE(e.gen_ai->agent);
  ASSERT_TRUE(e.gen_ai->tool && e.gen_ai->tool->call);
  EXPECT_EQ(e.gen_ai->tool->call->id, "call-1");
  EXPECT_TRUE(e.gen_ai->tool->call->arguments.is_null());
  EXPECT_TRUE(e.gen_ai->tool->call->result.is_null());
  EXPECT_EQ(e.gen_ai->tool->description, "");
  EXPECT_EQ(e.gen_ai->usage->input_tokens, 5);
  EXPECT_EQ(e.content->retention, "metadata");
  EXPECT_FALSE(e.content->included);
  EXPECT_TRUE(e.content->redacted);
  EXPECT_TRUE(e.content->truncated);
  EXPECT_TRUE(e.content->excerpts.empty());
  EXPECT_EQ(e.content->bytes, 1024);
}

TEST(StripToMetadata, AbsentDigestKeepsIdsAndEmptyRecordsGo) {
  Event e = RichEvent();
  e.gen_ai->usage.reset();
  e.gen_ai->tool->call->id.clear();
  e.prompt->id.clear();
  StripToMetadata(&e, nullptr);
  EXPECT_EQ(e.event.id, "evt-1");
  EXPECT_EQ(e.file->diff_hash, "sha256:abc");
  EXPECT_EQ(e.file->diff_bytes, 1000);
  EXPECT_EQ(e.content->hash, "sha256:abc");
  EXPECT_FALSE(e.prompt);
  // A tool left with nothing, then a gen_ai left with nothing, are removed.
  EXPECT_FALSE(e.gen_ai);
  StripToMetadata(nullptr, nullptr);
}

}  // namespace
}  // namespace wispen::morvellanobserve
