#include "pkg/morvellanobserve/capture/system_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/capture/system_context_detail.h"
#include "pkg/morvellanobserve/redact/redact.h"

namespace wispen::morvellanobserve {
namespace {

std::vector<std::string> Split(std::string_view text, size_t max = kContextPartBytes) {
  std::vector<std::string> parts;
  detail::SplitContextText(text, max, [&](std::string_view p) {
    parts.emplace_back(p);
    return true;
  });
  return parts;
}

std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

TEST(SystemContext, SplitsIntoParts) {
  // One long ASCII line: 1024 bytes, then the rest from byte 512.
  std::string line = Digits(1500);
  auto parts = Split(line);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], line.substr(0, 1024));
  EXPECT_EQ(parts[1], line.substr(512));

  struct Case {
    std::string name;
    std::string text;
    size_t max;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"short lines together", "a\nb\n\nc", 10, {"a\nb\n\nc"}},
      {"lines that overflow start a part", "aaaa\nbbbb\ncc", 9, {"aaaa\nbbbb", "cc"}},
      {"exactly the maximum", "aaaa\nbbbb", 9, {"aaaa\nbbbb"}},
      {"long line flushes the current part",
       "ab\n0123456789xy\ncd",
       8,
       {"ab", "01234567", "456789xy", "cd"}},
      {"remainder starts a new part", "0123456789\nz", 8, {"01234567", "456789\nz"}},
      {"cuts move back to a character start",
       "\xC3\xA9\xC3\xA9\xC3\xA9",
       5,
       {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"}},
      {"empty text", "", 8, {}},
      {"only newlines stay within a part", "\n\n", 8, {"\n\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.max), c.want) << c.name;

  // A long run of continuation bytes still ends.
  auto junk = Split(std::string(5000, '\x80'));
  EXPECT_FALSE(junk.empty());
  for (const auto& p : junk) EXPECT_LE(p.size(), kContextPartBytes);
  auto mostly = Split("a" + std::string(3000, '\x80'));
  EXPECT_FALSE(mostly.empty());

  // The callback can stop the split.
  int calls = 0;
  detail::SplitContextText(Digits(100000), 1024, [&](std::string_view) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

TEST(SystemContext, JSONStringLength) {
  EXPECT_EQ(detail::JSONStringLength("abc"), 5u);
  EXPECT_EQ(detail::JSONStringLength("a\"b"), 6u);
  EXPECT_EQ(detail::JSONStringLength("<\x01"), 14u);
  EXPECT_EQ(detail::JSONStringLength(std::string(1024, 'x')), 1026u);
}

TEST(SystemContext, SkillNameHash) {
  EXPECT_EQ(SkillNameHash(""), "");
  EXPECT_EQ(SkillNameHash("pdf"),
            "sha256:c35b21d6ca39aa7cc3b79a705d989f1a6e88b99ab43988d74048799e3db926a3");
}

TEST(SystemContext, ParseSkillListing) {
  const std::string listing =
      "Available skills:\r\n"
      "- pdf: Read PDF files\r\n"
      "  more about pdf\n"
      "- make a plan: first\n"
      "- review:\n"
      "  check the diff\n"
      "\n"
      "-nospace: x\n";
  SkillListing l = ParseSkillListing("transcript", listing, {});
  EXPECT_EQ(l.source, "transcript");
  std::vector<SkillListingEntry> want = {
      {"", "Available skills:"},
      {"pdf", "- pdf: Read PDF files\n  more about pdf\n- make a plan: first"},
      {"review", "- review:\n  check the diff\n\n-nospace: x"},
  };
  EXPECT_EQ(l.entries, want);
  EXPECT_EQ(l.Text(),
            "Available skills:\n- pdf: Read PDF files\n  more about pdf\n- make a plan: first\n"
            "- review:\n  check the diff\n\n-nospace: x");

  const std::vector<std::string> known = {"git", "git-commit", ""};
  SkillListing k = ParseSkillListing("transcript",
                                     "- git-commit: commit changes\n"
                                     "- git: plain git\n"
                                     "- git-commit: again\n"
                                     "- other: not known\n"
                                     "- gitx: no\n",
                                     known);
  std::vector<SkillListingEntry> want_known = {
      {"git-commit", "- git-commit: commit changes"},
      {"git", "- git: plain git\n- git-commit: again\n- other: not known\n- gitx: no"},
  };
  EXPECT_EQ(k.entries, want_known);

  EXPECT_TRUE(ParseSkillListing("t", "  \n\n", {}).entries.empty());
  EXPECT_EQ(ParseSkillListing("t", "", {}).Text(), "");
}

std::vector<std::string> PartTexts(const Event& e) {
  std::vector<std::string> out;
  if (!e.gen_ai) return out;
  for (const auto& part : e.gen_ai->system_instructions.items()) {
    EXPECT_EQ(part.members().size(), 2u);
    EXPECT_EQ(part.Find("type")->text(), "text");
    out.push_back(part.Find("content")->text());
  }
  return out;
}

TEST(SystemContext, ApplyContextAttachesPartsInOrder) {
  Event e;
  e.gen_ai.emplace();
  e.gen_ai->operation.emplace();
  e.gen_ai->operation->name = "chat";
  const std::vector<std::string> texts = {"first text", "  \n\t ", " second\n", "third"};
  ASSERT_TRUE(ApplyContext(e, "instructions", "transcript", texts));
  EXPECT_EQ(PartTexts(e), (std::vector<std::string>{"first text", " second\n", "third"}));
  EXPECT_EQ(e.gen_ai->operation->name, "chat");
  ASSERT_TRUE(e.system_context);
  EXPECT_EQ(e.system_context->kind, "instructions");
  EXPECT_EQ(e.system_context->source, "transcript");
  EXPECT_TRUE(e.system_context->skills.empty());
  ASSERT_TRUE(e.content);
  const std::string joined = "first text\n second\n\nthird";
  EXPECT_EQ(e.content->retention, "full");
  EXPECT_TRUE(e.content->included);
  EXPECT_FALSE(e.content->redacted);
  EXPECT_FALSE(e.content->truncated);
  EXPECT_EQ(e.content->hash, crypto::Sha256Hex(joined));
  EXPECT_EQ(e.content->bytes, static_cast<int64_t>(joined.size()));
  // Parts are free-form maps: written with keys in byte order.
  EXPECT_EQ(json::Encode(e.gen_ai->system_instructions),
            R"([{"content":"first text","type":"text"},{"content":" second\n","type":"text"},)"
            R"({"content":"third","type":"text"}])");

  Event blank;
  const std::vector<std::string> none = {"", " \n "};
  EXPECT_FALSE(ApplyContext(blank, "instructions", "transcript", none));
  EXPECT_EQ(blank, Event{});
}

TEST(SystemContext, ApplyContextBudget) {
  struct Case {
    std::string name;
    std::string line;  // repeated 49 times, one per line
    size_t want_parts;
  };
  const Case cases[] = {
      // 1026 encoded bytes each: the 48th part would pass 49152.
      {"plain ASCII lines", std::string(1024, 'a'), 47},
      // Quotes double in JSON: 2050 encoded bytes each.
      {"escaped characters", std::string(1024, '"'), 23},
      // A control character takes six bytes.
      {"control characters", std::string(1024, '\x01'), 7},
  };
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < 49; ++i) text += (i ? "\n" : "") + c.line;
    Event e;
    const std::vector<std::string> texts = {text, "never reached"};
    ASSERT_TRUE(ApplyContext(e, "attached_file", "transcript", texts)) << c.name;
    auto parts = PartTexts(e);
    EXPECT_EQ(parts.size(), c.want_parts) << c.name;
    size_t used = 0;
    for (const auto& p : parts) {
      EXPECT_EQ(p, c.line) << c.name;
      used += detail::JSONStringLength(p);
    }
    EXPECT_LE(used, kContextBudgetBytes) << c.name;
    ASSERT_TRUE(e.content) << c.name;
    EXPECT_TRUE(e.content->truncated) << c.name;
    EXPECT_EQ(e.content->bytes, static_cast<int64_t>(text.size() + 1 + 13)) << c.name;
  }
}

TEST(SystemContext, ApplyContextRedactsEachText) {
  Event e;
  const std::string secret = "password=hunter2";
  const std::string masked = redactString(secret);
  ASSERT_EQ(masked.find("hunter2"), std::string::npos);
  const std::vector<std::string> texts = {secret, "plain"};
  ASSERT_TRUE(ApplyContext(e, "instructions", "transcript", texts));
  EXPECT_EQ(PartTexts(e), (std::vector<std::string>{masked, "plain"}));
  ASSERT_TRUE(e.content);
  EXPECT_TRUE(e.content->redacted);
  EXPECT_EQ(e.content->hash, crypto::Sha256Hex(masked + "\nplain"));
  EXPECT_EQ(e.content->bytes, 22);
}

TEST(SystemContext, SkillListingApply) {
  const std::string text = "Skills:\n- pdf: Read PDF files\n- review: " + std::string(3000, 'r');
  SkillListing listing = ParseSkillListing("transcript", text, {});
  ASSERT_EQ(listing.entries.size(), 3u);

  SystemContextInfo ctx = listing.SystemContext();
  EXPECT_EQ(ctx.kind, "skill_listing");
  EXPECT_EQ(ctx.source, "transcript");
  ASSERT_EQ(ctx.skills.size(), 2u);
  EXPECT_EQ(ctx.skills[0].skill_name, "pdf");
  EXPECT_EQ(ctx.skills[0].skill_name_hash, SkillNameHash("pdf"));
  EXPECT_EQ(ctx.skills[1].skill_name, "review");

  Event e;
  listing.Apply(e, 2048);
  EXPECT_EQ(PartTexts(e), (std::vector<std::string>{"Skills:", "- pdf: Read PDF files",
                                                    "- review: " + std::string(3000, 'r')}));
  EXPECT_EQ(e.system_context, ctx);
  ASSERT_TRUE(e.content);
  EXPECT_TRUE(e.content->truncated);
  EXPECT_EQ(e.content->hash, crypto::Sha256Hex(listing.Text()));

  auto not_cut = listing.Content(0);
  ASSERT_TRUE(not_cut);
  EXPECT_FALSE(not_cut->truncated);
  auto fits = ParseSkillListing("t", "- a: b", {}).Content(2048);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->truncated);

  SkillListing empty = ParseSkillListing("transcript", " \n ", {});
  EXPECT_FALSE(empty.Content(2048));
  Event untouched;
  empty.Apply(untouched, 2048);
  EXPECT_EQ(untouched, Event{});
}

}  // namespace
}  // namespace wispen::morvellanobserve
