#include "pkg/morvellanobserve/lens/lens_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/value.h"

namespace wispen::morvellanobserve {
namespace {

const std::string kTag = "<script type=\"application/wispen-lens+json\">";

std::string Lens(const std::string& manifest_json, const std::string& extra = "") {
  return "<!doctype html><html><head>" + kTag + manifest_json + "</script>" + extra +
         "</head><body></body></html>";
}

const std::string kGood =
    R"({"id":"timeline","title":"Timeline","version":1,"api":"wispen.lens.v1"})";

LensManifestV1 Valid() {
  LensManifestV1 m;
  m.id = "timeline";
  m.title = "Timeline";
  m.version = 1;
  m.api = "wispen.lens.v1";
  return m;
}

std::string Message(const Status& s) { return s ? "" : s.error().Message(); }

TEST(LensManifest, ParseAndCheck) {
  auto m = ParseLensManifest(
      Lens(R"({"id":"timeline","title":"Timeline","description":"Events in order","icon":"clock",)"
           R"("version":3,"api":"wispen.lens.v1","author":"Wispen"})"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->id, "timeline");
  EXPECT_EQ(m->description, "Events in order");
  EXPECT_EQ(m->icon, "clock");
  EXPECT_EQ(m->version, 3);
  EXPECT_EQ(m->author, "Wispen");
  EXPECT_EQ(json::Marshal(*m),
            R"({"id":"timeline","title":"Timeline","description":"Events in order","icon":"clock",)"
            R"("version":3,"api":"wispen.lens.v1","author":"Wispen"})");
  EXPECT_EQ(json::Marshal(Valid()), kGood);

  struct Case {
    std::string name;
    std::string file;
    std::string want;  // the error message, empty for none
    bool manifest;
  };
  std::string exact = Lens(kGood);
  exact.append(kMaxLensBytes - exact.size(), ' ');
  std::string over = exact + " ";
  const Case cases[] = {
      {"valid", Lens(kGood), "", true},
      {"white space around", Lens("\n  " + kGood + "\n"), "", true},
      {"key case folded", Lens(R"({"ID":"a","Title":"T","version":1,"api":"wispen.lens.v1"})"), "",
       true},
      {"no manifest", "<html><script type='application/wispen-lens+json'>{}</script></html>",
       "lens has no <script type=\"application/wispen-lens+json\"> manifest", false},
      {"two manifests", Lens(kGood, "<!-- " + kTag + " -->"),
       "lens has more than one manifest element", false},
      {"not closed", "<html>" + kTag + kGood, "lens manifest element is not closed", false},
      {"unknown key",
       Lens(R"({"id":"a","title":"T","name":"x","version":1,"api":"wispen.lens.v1"})"),
       "lens manifest: unknown field \"name\"", false},
      {"two objects", Lens(kGood + " {}"), "lens manifest: trailing data after the JSON value",
       false},
      {"stray text", Lens(kGood + " x"), "lens manifest: trailing data after the JSON value",
       false},
      {"unknown key before trailing data", Lens(R"({"name":"x"} {})"),
       "lens manifest: unknown field \"name\"", false},
      {"syntax error", Lens(R"({"id" 1})"), "", false},
      {"not an object", Lens("[1]"), "lens manifest: cannot decode JSON array into a object",
       false},
      {"wrong type", Lens(R"({"id":"a","title":"T","version":"1","api":"wispen.lens.v1"})"),
       "lens manifest: version: cannot decode JSON string into a integer", false},
      {"exactly the limit", exact, "", true},
      {"over the limit", over, "lens is 16777217 bytes, over the 16777216-byte limit", false},
      {"invalid but returned",
       Lens(R"({"id":"Bad","title":"T","version":1,"api":"wispen.lens.v1"})"),
       "id \"Bad\" must be 1-63 lowercase letters, digits or hyphens, starting with a letter or "
       "digit",
       true},
  };
  for (const auto& c : cases) {
    LensFileCheck check = CheckLensFile(c.file);
    if (c.name == "syntax error") {
      ASSERT_TRUE(check.error);
      EXPECT_TRUE(check.error->Message().starts_with("lens manifest: ")) << check.error->Message();
      EXPECT_TRUE(errors::Is(*check.error, json::ErrSyntax)) << check.error->Message();
      EXPECT_FALSE(check.manifest);
      continue;
    }
    EXPECT_EQ(check.error ? check.error->Message() : "", c.want) << c.name;
    EXPECT_EQ(check.manifest.has_value(), c.manifest) << c.name;
  }
}

TEST(LensManifest, ValidationMessages) {
  struct Case {
    std::string name;
    void (*edit)(LensManifestV1&);
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](LensManifestV1&) {}, ""},
      {"id with a leading hyphen", [](LensManifestV1& m) { m.id = "-abc"; },
       "id \"-abc\" must be 1-63 lowercase letters, digits or hyphens, starting with a letter or "
       "digit"},
      {"id of 64", [](LensManifestV1& m) { m.id = std::string(64, 'a'); },
       "id \"" + std::string(64, 'a') +
           "\" must be 1-63 lowercase letters, digits or hyphens, starting with a letter or digit"},
      {"id of 63", [](LensManifestV1& m) { m.id = std::string(63, 'a'); }, ""},
      {"id of one digit", [](LensManifestV1& m) { m.id = "7"; }, ""},
      {"empty id", [](LensManifestV1& m) { m.id = ""; },
       "id \"\" must be 1-63 lowercase letters, digits or hyphens, starting with a letter or "
       "digit"},
      {"blank title", [](LensManifestV1& m) { m.title = " \t"; }, "title is required"},
      {"title of 60 two-byte characters",
       [](LensManifestV1& m) {
         m.title.clear();
         for (int i = 0; i < 60; ++i) m.title += "\xC3\xA9";
       },
       ""},
      {"title of 61", [](LensManifestV1& m) { m.title = std::string(61, 't'); },
       "title is longer than 60 characters"},
      {"title with a tab", [](LensManifestV1& m) { m.title = "a\tb"; },
       "title must be one line without control characters"},
      {"title with DEL", [](LensManifestV1& m) { m.title = "a\x7F"; },
       "title must be one line without control characters"},
      {"title not UTF-8", [](LensManifestV1& m) { m.title = "caf\xE9"; },
       "title is not valid UTF-8"},
      {"description of 281", [](LensManifestV1& m) { m.description = std::string(281, 'd'); },
       "description is longer than 280 characters"},
      {"description with a newline", [](LensManifestV1& m) { m.description = "one\ntwo"; },
       "description must be one line without control characters"},
      {"blank description", [](LensManifestV1& m) { m.description = "  "; }, ""},
      {"author of 101 with a newline",
       [](LensManifestV1& m) { m.author = std::string(100, 'x') + "\n"; },
       "author is longer than 100 characters\n"
       "author must be one line without control characters"},
      {"icon Chart", [](LensManifestV1& m) { m.icon = "Chart"; },
       "icon \"Chart\" must be one lowercase word (letters, digits, hyphens)"},
      {"icon 1chart", [](LensManifestV1& m) { m.icon = "1chart"; },
       "icon \"1chart\" must be one lowercase word (letters, digits, hyphens)"},
      {"icon of 33", [](LensManifestV1& m) { m.icon = std::string(33, 'i'); },
       "icon \"" + std::string(33, 'i') +
           "\" must be one lowercase word (letters, digits, hyphens)"},
      {"icon chart-2", [](LensManifestV1& m) { m.icon = "chart-2"; }, ""},
      {"version 0", [](LensManifestV1& m) { m.version = 0; }, "version must be a positive integer"},
      {"version -1", [](LensManifestV1& m) { m.version = -1; },
       "version must be a positive integer"},
      {"api", [](LensManifestV1& m) { m.api = "wispen.lens.v2"; },
       "api \"wispen.lens.v2\" is not supported (want \"wispen.lens.v1\")"},
      {"three problems in order",
       [](LensManifestV1& m) {
         m.title = "";
         m.version = 0;
         m.api = "x\n";
       },
       "title is required\nversion must be a positive integer\n"
       "api \"x\\n\" is not supported (want \"wispen.lens.v1\")"},
      {"every rule in order",
       [](LensManifestV1& m) {
         m = LensManifestV1{};
         m.description = std::string(300, 'd');
         m.author = "\x01";
         m.icon = "X";
       },
       "id \"\" must be 1-63 lowercase letters, digits or hyphens, starting with a letter or "
       "digit\n"
       "title is required\n"
       "description is longer than 280 characters\n"
       "author must be one line without control characters\n"
       "icon \"X\" must be one lowercase word (letters, digits, hyphens)\n"
       "version must be a positive integer\n"
       "api \"\" is not supported (want \"wispen.lens.v1\")"},
  };
  for (const auto& c : cases) {
    LensManifestV1 m = Valid();
    c.edit(m);
    EXPECT_EQ(Message(m.Validate()), c.want) << c.name;
  }
}

TEST(LensManifest, ValidLensID) {
  EXPECT_TRUE(ValidLensID("a"));
  EXPECT_TRUE(ValidLensID("a-1-"));
  EXPECT_FALSE(ValidLensID("A"));
  EXPECT_FALSE(ValidLensID("a_b"));
  EXPECT_FALSE(ValidLensID("../x"));
  EXPECT_FALSE(ValidLensID(""));
}

}  // namespace
}  // namespace wispen::morvellanobserve
