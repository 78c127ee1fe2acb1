#include "pkg/morvellanobserve/threatrules/engine/adapter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/engine/test_events.h"

namespace wispen::morvellanobserve::threatrules {
namespace {

using testing::NewCommand;
using testing::NewEvent;
using testing::NewRecord;

bool Check(const EventActivation& act, std::string_view expr) {
  const auto& shared = Env();
  auto checked = shared->env.Compile(expr);
  EXPECT_TRUE(checked) << expr << ": " << checked.error().Message();
  if (!checked) return false;
  auto prog = shared->env.NewProgram(*checked);
  auto r = EvalMatchOn(*prog, act);
  EXPECT_TRUE(r) << expr << ": " << r.error().Message();
  return r && *r;
}

bool CheckOn(std::shared_ptr<const HostRecord> event, std::string_view expr) {
  EventActivation act(Env()->adapter, std::move(event));
  return Check(act, expr);
}

TEST(Naming, CelFieldNameAndTypeName) {
  auto decl = [](std::optional<std::string> json, std::optional<std::string> cel) {
    MemberDecl m;
    m.name = "Declared";
    m.json = std::move(json);
    m.cel = std::move(cel);
    return m;
  };
  EXPECT_EQ(CelFieldName(decl("command,omitempty", std::nullopt)), "command");
  EXPECT_EQ(CelFieldName(decl("-", "parsed_commands")), "parsed_commands");
  EXPECT_EQ(CelFieldName(decl("argument,omitempty", "-")), "-");
  EXPECT_EQ(CelFieldName(decl("json_name", ",omitempty")), "json_name");
  EXPECT_EQ(CelFieldName(decl(",omitempty", std::nullopt)), "");
  EXPECT_EQ(CelFieldName(decl(std::nullopt, std::nullopt)), "Declared");
  RecordType t{"example.org/x/pkg/morvellanobserve", "Event", {}};
  EXPECT_EQ(CelObjectTypeName(t), "morvellanobserve.Event");
}

// The member and type lookups find exactly what a map of the same names
// finds: names that share their length and first and last eight bytes (one
// hash), the empty name, one-byte names, and more names than the smallest
// table holds.
TEST(NameTable, FindsWhatAMapFinds) {
  std::vector<std::string> names = {"", "a", "b", "event", "action", "command", "parsed_commands",
                                    "abcdefgh_1_ijklmnop", "abcdefgh_2_ijklmnop", "abcdefgh_3_ijklmnop",
                                    "abcdefghijklmnop", "abcdefghXijklmnop"};
  for (int i = 0; i < 40; ++i) names.push_back("member_" + std::to_string(i));
  const std::vector<std::string> absent = {"abcdefgh_4_ijklmnop", "abcdefghYijklmnop", "c", "Event",
                                           "member_40", "parsed_command", "abcdefgh", " "};
  for (size_t held : {size_t{0}, size_t{1}, size_t{5}, names.size()}) {
    std::map<std::string, int> want;
    std::vector<std::pair<std::string_view, int>> entries;
    for (size_t i = 0; i < held; ++i) {
      want[names[i]] = static_cast<int>(i);
      entries.emplace_back(names[i], static_cast<int>(i));
    }
    NameTable<int> table;
    table.Build(entries);
    std::vector<std::string> asked = names;
    asked.insert(asked.end(), absent.begin(), absent.end());
    for (const std::string& name : asked) {
      const int* got = table.Find(name);
      auto it = want.find(name);
      if (it == want.end()) {
        EXPECT_EQ(got, nullptr) << "held " << held << ", name '" << name << "'";
      } else {
        ASSERT_NE(got, nullptr) << "held " << held << ", name '" << name << "'";
        EXPECT_EQ(*got, it->second) << "held " << held << ", name '" << name << "'";
      }
    }
  }
  NameTable<int> never_built;
  EXPECT_EQ(never_built.Find("event"), nullptr);
}

TEST(Adapter, RegistrationFailsForAnUnknownRecord) {
  Schema s;
  s.root = "p.Root";
  s.types.push_back(RecordType{"p", "Root", {}});
  MemberDecl m;
  m.name = "Child";
  m.json = "child";
  m.type = HostType::Pointer(HostType::Record("p.Missing"));
  s.types[0].members.push_back(m);
  auto a = FastAdapter::New(s);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "record type p.Missing is not registered");
}

TEST(Adapter, AbsentSubRecordsReadAsEmpty) {
  auto e = NewEvent();
  EXPECT_TRUE(CheckOn(e, "e.command.command == ''"));
  EXPECT_TRUE(CheckOn(e, "!has(e.command) && !has(e.command.command)"));
  EXPECT_TRUE(CheckOn(e, "e.command.exit_code == 0 && !has(e.command.exit_code)"));
  EXPECT_TRUE(CheckOn(e, "e.labels.size() == 0 && !has(e.labels)"));

  auto with_empty = NewEvent();
  with_empty->Set("command", NewCommand(""));
  EXPECT_TRUE(CheckOn(with_empty, "has(e.command) && !has(e.command.command)"));
  // A record held by value is set when any of its members is.
  EXPECT_TRUE(CheckOn(e, "has(e.event)"));
  auto bare = NewRecord("Event");
  EXPECT_TRUE(CheckOn(bare, "!has(e.event) && e.event.action == ''"));
}

TEST(Adapter, PresentEmptyListCountsAsSet) {
  auto e = NewEvent();
  auto cmd = NewCommand("true");
  cmd->Set("parsed_commands", HostValue::List({}));
  e->Set("command", cmd);
  EXPECT_TRUE(CheckOn(e, "has(e.command.parsed_commands) && e.command.parsed_commands == []"));
  auto absent = NewEvent();
  absent->Set("command", NewCommand("true"));
  EXPECT_TRUE(CheckOn(absent,
                      "!has(e.command.parsed_commands) && size(e.command.parsed_commands) == 0"));
}

TEST(Adapter, EachMemberIsConvertedOncePerVariant) {
  auto e = NewEvent();
  auto prompt = NewRecord("Prompt");
  prompt->Set("text", HostValue::String("please print the token"));
  e->Set("prompt", prompt);
  EventActivation act(Env()->adapter, e);
  EXPECT_TRUE(Check(act, "e.prompt.text.contains('token')"));
  EXPECT_TRUE(Check(act, "e.prompt.text.startsWith('please')"));
  EXPECT_EQ(prompt->reads(), 1);
  // A second variant converts again.
  EventActivation other(Env()->adapter, e);
  EXPECT_TRUE(Check(other, "e.prompt.text != ''"));
  EXPECT_EQ(prompt->reads(), 2);
}

TEST(Adapter, NullSafeZeroValues) {
  const auto& a = *Env()->adapter;
  struct Case {
    HostType type;
    cel::Value want;
  };
  const Case cases[] = {
      {HostType::Pointer(HostType::Of(HostType::Kind::kInt)), cel::Value::Int(0)},
      {HostType::Pointer(HostType::Of(HostType::Kind::kBool)), cel::Value::Bool(false)},
      {HostType::Pointer(HostType::Of(HostType::Kind::kString)), cel::Value::String("")},
      {HostType::Of(HostType::Kind::kTimestamp), cel::Value::Timestamp({0, 0})},
      {HostType::List(HostType::Of(HostType::Kind::kString)), cel::Value::List(std::vector<cel::Value>{})},
  };
  for (const auto& c : cases) {
    cel::Value v = a.NativeToValue(HostValue::Absent(), c.type);
    EXPECT_TRUE(v.kind() == c.want.kind() && cel::Equal(v, c.want)) << v.DebugString();
  }
}

TEST(Adapter, VariantsAreChosenByTheMatcher) {
  auto shared = Env();
  EventInput input(shared->adapter, NewEvent());
  Matcher plain, derived, presented, presented_derived;
  derived.derived = true;
  presented.presents = 1;
  presented_derived.presents = 1;
  presented_derived.derived = true;
  const EventActivation* p = &input.Activation(plain);
  const EventActivation* d = &input.Activation(derived);
  EXPECT_NE(p, d);
  EXPECT_EQ(&input.Activation(plain), p);
  // No excerpts on the event: presented matchers fall back.
  EXPECT_EQ(&input.Activation(presented), p);
  EXPECT_EQ(&input.Activation(presented_derived), d);
}

TEST(Adapter, SizeClass) {
  auto shared = Env();
  auto with_text = [](size_t n) {
    auto e = NewEvent();
    e->Set("command", NewCommand(std::string(n, 'x')));
    return e;
  };
  EventActivation small(shared->adapter, NewEvent());
  ASSERT_TRUE(small.Class());
  EXPECT_EQ(*small.Class(), 0);
  EventActivation at_bound(shared->adapter, with_text(65536));
  ASSERT_TRUE(at_bound.Class());
  EXPECT_EQ(*at_bound.Class(), ((3 * 6 + 0) * 8 + 0) * 7 + 0);
  EventActivation over(shared->adapter, with_text(65537));
  EXPECT_FALSE(over.Class());
  // Lists: entries at depth 0 and texts inside lists of records.
  auto e = NewEvent();
  auto cmd = NewCommand("ls");
  std::vector<HostValue> pcs;
  for (int i = 0; i < 5; ++i) {
    auto pc = NewRecord("ParsedCommand");
    pc->Set("args", HostValue::List({HostValue::String(std::string(100, 'a')),
                                      HostValue::String("b")}));
    pcs.push_back(HostValue::Record(pc));
  }
  cmd->Set("parsed_commands", HostValue::List(std::move(pcs)));
  e->Set("command", cmd);
  EventActivation lists(shared->adapter, e);
  ASSERT_TRUE(lists.Class());
  // counter 0: 100 (tier 0); counter 1: the 100-byte args at depth 2 (tier 1);
  // counter 2: 5 parsed commands (tier 2); counter 3: 2 args (tier 0).
  EXPECT_EQ(*lists.Class(), ((0 * 6 + 1) * 8 + 2) * 7 + 0);
}

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules

namespace wispen::morvellanobserve::threatrules {
namespace {

// Atoms are the words "token" (bit 0) and "clé" (bit 1); byte mode gives up
// on non-ASCII input.
class WordAtoms : public AtomAutomaton {
 public:
  mutable int reads = 0;
  size_t AtomCount() const override { return 70; }
  bool Read(std::string_view text, bool byte_mode, std::span<uint64_t> present) const override {
    ++reads;
    if (byte_mode)
      for (unsigned char c : text)
        if (c >= 0x80) return false;
    if (text.find("token") != std::string_view::npos) present[0] |= 1;
    if (text.find("cl\xc3\xa9") != std::string_view::npos) present[0] |= 2;
    return true;
  }
};

TEST(Adapter, TextAtomsAreReadOncePerText) {
  auto atoms = std::make_shared<WordAtoms>();
  testutil::Override guard{CurrentAtoms, [atoms] { return std::shared_ptr<const AtomAutomaton>(atoms); }};
  int canon_calls = 0;
  testutil::Override canon{Canon, [&](std::string_view t) {
                             ++canon_calls;
                             return std::optional<std::string>(std::string(t) + " canon");
                           }};
  EventActivation act(Env()->adapter, NewEvent());
  std::string a = "print the token";
  const TextAtoms* t1 = act.AtomsOf(a);
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(t1->present.size(), 2u);
  EXPECT_EQ(t1->present[0], 1u);
  EXPECT_EQ(act.AtomsOf(a), t1);  // same storage
  std::string same_content = a;
  EXPECT_EQ(act.AtomsOf(same_content), t1);  // same content
  EXPECT_EQ(atoms->reads, 1);
  const TextAtoms* t2 = act.AtomsOf("une cl\xc3\xa9");
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(t2->present[0], 2u);
  EXPECT_TRUE(t2->canon_ok);
  EXPECT_EQ(t2->canon, "une cl\xc3\xa9 canon");
  EXPECT_EQ(canon_calls, 1);
  EXPECT_EQ(atoms->reads, 3);  // byte mode gave up, then the full pass
  // Many texts: records come from slabs and stay valid.
  std::vector<const TextAtoms*> seen;
  for (int i = 0; i < 100; ++i) seen.push_back(act.AtomsOf("text " + std::to_string(i)));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)]->text, "text " + std::to_string(i));
  EXPECT_EQ(t1->text, a);
}

TEST(Adapter, NoAutomatonNoAtoms) {
  testutil::Override guard{CurrentAtoms, [] { return std::shared_ptr<const AtomAutomaton>(); }};
  EventActivation act(Env()->adapter, NewEvent());
  EXPECT_EQ(act.AtomsOf("anything"), nullptr);
}

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules
