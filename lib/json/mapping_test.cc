#include "lib/json/mapping.h"

#include <gtest/gtest.h>

namespace wispen::json::testing_records {

struct Inner {
  std::string id;
  std::optional<int64_t> code;
};
constexpr auto JsonFields(Tag<Inner>) {
  return std::tuple{Field{"id", &Inner::id, kOmitEmpty}, Field{"code", &Inner::code, kOmitEmpty}};
}

struct Outer {
  std::string name;
  std::string always;
  uint64_t seq = 0;
  bool flag = false;
  double ratio = 0;
  Inner inner;
  std::optional<Inner> maybe;
  std::vector<std::string> tags;
  std::map<std::string, Value> raw;
  Value any;
  std::string not_written;
};
constexpr auto JsonFields(Tag<Outer>) {
  return std::tuple{
      Field{"name", &Outer::name, kOmitEmpty},   Field{"always", &Outer::always},
      Field{"seq", &Outer::seq, kOmitEmpty},     Field{"flag", &Outer::flag, kOmitEmpty},
      Field{"ratio", &Outer::ratio, kOmitEmpty}, Field{"inner", &Outer::inner, kOmitEmpty},
      Field{"maybe", &Outer::maybe, kOmitEmpty}, Field{"tags", &Outer::tags, kOmitEmpty},
      Field{"raw", &Outer::raw, kOmitEmpty},     Field{"any", &Outer::any, kOmitEmpty},
  };
}

// Two members whose keys differ only in case.
struct Cased {
  std::string lower;
  std::string upper;
};
constexpr auto JsonFields(Tag<Cased>) {
  return std::tuple{Field{"key", &Cased::lower}, Field{"KEY", &Cased::upper}};
}

// Keys that are empty, prefixes of one another or of equal length, and
// a record with no members at all.
struct Keyed {
  std::string empty;
  std::string a;
  std::string ab;
  std::string ba;
  int64_t abc = 0;
  std::vector<Inner> rows;
};
constexpr auto JsonFields(Tag<Keyed>) {
  return std::tuple{Field{"", &Keyed::empty},  Field{"a", &Keyed::a},     Field{"ab", &Keyed::ab},
                    Field{"ba", &Keyed::ba},   Field{"abc", &Keyed::abc}, Field{"rows", &Keyed::rows}};
}
struct Bare {};
constexpr auto JsonFields(Tag<Bare>) { return std::tuple{}; }

// The same members mapped with a field List instead of a std::tuple: both
// forms must encode and decode alike.
struct OuterList : Outer {};
constexpr auto JsonFields(Tag<OuterList>) {
  return List{
      Field{"name", &Outer::name, kOmitEmpty},   Field{"always", &Outer::always},
      Field{"seq", &Outer::seq, kOmitEmpty},     Field{"flag", &Outer::flag, kOmitEmpty},
      Field{"ratio", &Outer::ratio, kOmitEmpty}, Field{"inner", &Outer::inner, kOmitEmpty},
      Field{"maybe", &Outer::maybe, kOmitEmpty}, Field{"tags", &Outer::tags, kOmitEmpty},
      Field{"raw", &Outer::raw, kOmitEmpty},     Field{"any", &Outer::any, kOmitEmpty},
  };
}
struct KeyedList : Keyed {};
constexpr auto JsonFields(Tag<KeyedList>) {
  return List{Field{"", &Keyed::empty}, Field{"a", &Keyed::a},     Field{"ab", &Keyed::ab},
              Field{"ba", &Keyed::ba},  Field{"abc", &Keyed::abc}, Field{"rows", &Keyed::rows}};
}
struct BareList {};
constexpr auto JsonFields(Tag<BareList>) { return List{}; }

}  // namespace wispen::json::testing_records

namespace wispen::json {
namespace {

using testing_records::Cased;
using testing_records::Inner;
using testing_records::Outer;

TEST(Mapping, EmptyRecordWritesOnlyWhatIsNeverOmitted) {
  Outer o;
  EXPECT_EQ(Marshal(o), R"({"always":"","inner":{}})");
  o.maybe.emplace();  // present but empty: written as {}
  o.maybe->code = 0;  // a present zero is written
  EXPECT_EQ(Marshal(o), R"({"always":"","inner":{},"maybe":{"code":0}})");
}

TEST(Mapping, MembersInDeclaredOrderAndMapsInByteOrder) {
  Outer o;
  o.any = *Parse(R"({"b":[1,{"d":1,"c":2}],"a":null})");
  o.raw["zz"] = Value::String("<x>");
  o.raw["Aa"] = Value::Int(1);
  o.raw["_"] = Value::Bool(false);
  o.tags = {"t1", "t2"};
  o.ratio = 0.25;
  o.flag = true;
  o.seq = 9;
  o.name = "n";
  o.not_written = "secret";
  EXPECT_EQ(Marshal(o), R"({"name":"n","always":"","seq":9,"flag":true,"ratio":0.25,"inner":{},)"
                        R"("tags":["t1","t2"],"raw":{"Aa":1,"_":false,"zz":"\u003cx\u003e"},)"
                        R"("any":{"a":null,"b":[1,{"c":2,"d":1}]}})");
}

TEST(Mapping, FieldListsMapLikeTuples) {
  using testing_records::Bare;
  using testing_records::BareList;
  using testing_records::Keyed;
  using testing_records::KeyedList;
  using testing_records::OuterList;
  static_assert(kFieldCount<decltype(JsonFields(Tag<OuterList>{}))> == 10);
  static_assert(kFieldCount<decltype(JsonFields(Tag<BareList>{}))> == 0);
  static_assert(FieldAt<2>(JsonFields(Tag<OuterList>{})).key == "seq");
  static_assert(FieldAt<2>(JsonFields(Tag<Outer>{})).key == "seq");
  static_assert(ApplyFields([](const auto&... f) { return sizeof...(f); },
                            JsonFields(Tag<KeyedList>{})) == 6);

  const char* texts[] = {
      "{}",
      (R"({"name":"n","always":"a","seq":18446744073709551615,"ratio":1e-7,"inner":{"id":"i"},)"
       R"("maybe":{"id":"m","code":-4},"raw":{"a":{"n":1.50},"b":[]},"any":"text"})"),
      R"({"NAME":"upper","Inner":{"ID":"x"},"unknown":{"deep":[1]},"tags":["a","b"]})",
      R"({"name":null,"maybe":null,"tags":null,"any":null,"flag":true})",
      R"({"name":5,"seq":"x","inner":{"code":"y"},"always":"still read"})",
      R"({"":"e","a":"1","ab":"2","BA":"3","abc":4,"rows":[{"id":"r"},{"code":2}]})",
      R"({"abc":"wrong","ab":"kept"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Outer tuple_mapped;
    OuterList list_mapped;
    Status a = Unmarshal(text, tuple_mapped);
    Status b = Unmarshal(text, list_mapped);
    ASSERT_EQ(bool(a), bool(b));
    if (!a) {
      EXPECT_EQ(a.error().Message(), b.error().Message());
    }
    EXPECT_EQ(Marshal(tuple_mapped), Marshal(list_mapped));
    // Moving decode, from a parsed value.
    auto v = Parse(text);
    ASSERT_TRUE(v);
    Value copy = *v;
    Outer moved_tuple;
    OuterList moved_list;
    EXPECT_EQ(bool(DecodeFrom(std::move(*v), moved_tuple)),
              bool(DecodeFrom(std::move(copy), moved_list)));
    EXPECT_EQ(Marshal(moved_tuple), Marshal(moved_list));

    Keyed keyed;
    KeyedList keyed_list;
    EXPECT_EQ(bool(Unmarshal(text, keyed)), bool(Unmarshal(text, keyed_list)));
    EXPECT_EQ(Marshal(keyed), Marshal(keyed_list));
  }
  EXPECT_EQ(Marshal(BareList{}), Marshal(Bare{}));
  BareList bare;
  EXPECT_TRUE(Unmarshal(R"({"x":1})", bare));
}

TEST(Mapping, RoundTripIsByteIdentical) {
  const std::string line =
      R"({"name":"n","always":"a","seq":18446744073709551615,"ratio":1e-7,"inner":{"id":"i"},)"
      R"("maybe":{"id":"m","code":-4},"raw":{"a":{"n":1.50},"b":[]},"any":"text"})";
  Outer o;
  ASSERT_TRUE(Unmarshal(line, o));
  EXPECT_EQ(Marshal(o), line);
}

TEST(Mapping, IndentedOutput) {
  Inner i{"x", 3};
  WriteOptions options;
  options.indent = true;
  EXPECT_EQ(Marshal(i, options), "{\n  \"id\": \"x\",\n  \"code\": 3\n}");
}

TEST(Mapping, DecodeMatchesExactlyFirstThenIgnoringCase) {
  Outer o;
  ASSERT_TRUE(Unmarshal(R"({"NAME":"upper","Inner":{"ID":"x"},"unknown":{"deep":[1]}})", o));
  EXPECT_EQ(o.name, "upper");
  EXPECT_EQ(o.inner.id, "x");

  Cased c;
  ASSERT_TRUE(Unmarshal(R"({"KEY":"U","key":"L"})", c));
  EXPECT_EQ(c.lower, "L");
  EXPECT_EQ(c.upper, "U");
  // The Kelvin sign folds to k, the long s to s.
  Cased kelvin;
  ASSERT_TRUE(
      Unmarshal("{\"\xE2\x84\xAA"
                "ey\":\"v\"}",
                kelvin));
  EXPECT_EQ(kelvin.lower, "v");
  Outer long_s;
  ASSERT_TRUE(
      Unmarshal("{\"\xC5\xBF"
                "eq\":5,\"na\xC3\xA9\":\"no\"}",
                long_s));
  EXPECT_EQ(long_s.seq, 5u);
  EXPECT_EQ(long_s.name, "");
  Cased folded;
  ASSERT_TRUE(Unmarshal(R"({"Key":"first match"})", folded));
  EXPECT_EQ(folded.lower, "first match");
  EXPECT_EQ(folded.upper, "");
}

TEST(Mapping, NullHandling) {
  Outer o;
  o.name = "kept";
  o.maybe = Inner{"x", 1};
  o.tags = {"a"};
  o.any = Value::Int(1);
  ASSERT_TRUE(Unmarshal(R"({"name":null,"maybe":null,"tags":null,"any":null})", o));
  EXPECT_EQ(o.name, "kept");
  EXPECT_FALSE(o.maybe.has_value());
  EXPECT_TRUE(o.tags.empty());
  EXPECT_TRUE(o.any.is_null());
}

TEST(Mapping, WrongTypeIsReportedAfterReadingTheRest) {
  struct Row {
    const char* text;
    const char* message;
  } rows[] = {
      {R"({"name":1,"always":"ok"})", "name: cannot decode JSON number into a string"},
      {R"({"seq":-1,"always":"ok"})", "seq: cannot decode JSON number into a unsigned integer"},
      {R"({"inner":{"code":1.5},"always":"ok"})",
       "inner: code: cannot decode JSON number into a integer"},
      {R"({"tags":["a",2],"always":"ok"})", "tags: cannot decode JSON number into a string"},
      {R"({"flag":"yes","always":"ok"})", "flag: cannot decode JSON string into a bool"},
      {R"({"maybe":[],"always":"ok"})", "maybe: cannot decode JSON array into a object"},
  };
  for (const Row& r : rows) {
    Outer o;
    Status s = Unmarshal(r.text, o);
    ASSERT_FALSE(s) << r.text;
    EXPECT_EQ(s.error().Message(), r.message);
    EXPECT_TRUE(errors::Is(s.error(), ErrType));
    EXPECT_EQ(o.always, "ok") << r.text;
  }
  Outer top;
  Status s = Unmarshal("[1]", top);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot decode JSON array into a object");
}

TEST(Mapping, UnmarshalReportsSyntaxAndTrailingData) {
  Inner i;
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"id":"x"} {})", i).error(), ErrTrailingData));
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"id":)", i).error(), ErrEndOfInput));
}

}  // namespace
}  // namespace wispen::json

namespace wispen::json {
namespace {

TEST(Mapping, LastOfRepeatedKeysWins) {
  struct Case {
    const char* text;
    std::string want_name;
  };
  const Case cases[] = {
      {R"({"name":"a","name":"b"})", "b"},
      {R"({"name":"a","NAME":"b","name":"c"})", "c"},
      {R"({"name":"a","Name":"b"})", "b"},
      {R"({"Name":"a","name":"b"})", "b"},
  };
  for (const Case& c : cases) {
    testing_records::Outer o;
    ASSERT_TRUE(UnmarshalLastWins(c.text, o)) << c.text;
    EXPECT_EQ(o.name, c.want_name) << c.text;
  }
  // The default reading folds a repeat into the first position: unchanged.
  testing_records::Outer folded;
  ASSERT_TRUE(Unmarshal(R"({"name":"a","NAME":"b","name":"c"})", folded));
  EXPECT_EQ(folded.name, "b");

  ParseOptions options;
  options.keep_duplicate_keys = true;
  auto v = Parse(R"({"a":1,"b":2,"a":3})", options);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[2].key, "a");
  EXPECT_EQ(v->members()[2].value.text(), "3");
}

}  // namespace
}  // namespace wispen::json

namespace wispen::json {
namespace {

TEST(Mapping, EveryKeyReachesItsOwnMember) {
  const char* text = R"({"rows":[{"id":"r","code":2}],"abc":7,"ba":"4","ab":"3","a":"2","":"1",)"
                     R"("abcd":"unknown","AB":"folded last"})";
  auto check = [](const testing_records::Keyed& k) {
    EXPECT_EQ(k.empty, "1");
    EXPECT_EQ(k.a, "2");
    EXPECT_EQ(k.ab, "folded last");
    EXPECT_EQ(k.ba, "4");
    EXPECT_EQ(k.abc, 7);
    ASSERT_EQ(k.rows.size(), 1u);
    EXPECT_EQ(k.rows[0].id, "r");
    EXPECT_EQ(k.rows[0].code, 2);
  };
  testing_records::Keyed moved;
  ASSERT_TRUE(UnmarshalLastWins(text, moved));
  check(moved);
  // The copying decoder reaches the same members.
  ParseOptions options;
  options.keep_duplicate_keys = true;
  auto v = Parse(text, options);
  ASSERT_TRUE(v);
  testing_records::Keyed copied;
  ASSERT_TRUE(DecodeFrom(*v, copied));
  check(copied);
  EXPECT_EQ(v->members()[0].value.items()[0].members()[0].value.text(), "r");
  // The error names the member that failed, the last one included.
  testing_records::Keyed bad;
  Status s = Unmarshal(R"({"rows":[{"code":"x"}],"":2})", bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "rows: code: cannot decode JSON string into a integer");

  testing_records::Bare bare;
  EXPECT_TRUE(Unmarshal(R"({"a":1})", bare));
  EXPECT_EQ(Marshal(bare), "{}");
}

}  // namespace
}  // namespace wispen::json
