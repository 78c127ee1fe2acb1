#include "internal/endpoint/morvellan/forwarder_config.h"

#include <sys/stat.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "internal/endpoint/morvellan/morvellan.h"
#include "internal/endpoint/morvellan/morvellan_detail.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace fs = std::filesystem;

// The value at a dotted path of a decoded document, or null.
const json::Value* ConfigAt(const json::Value& doc, std::string_view dotted) {
  const json::Value* v = &doc;
  while (v && !dotted.empty()) {
    const size_t dot = dotted.find('.');
    v = v->is_object() ? v->Find(dotted.substr(0, dot)) : nullptr;
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  return v;
}

std::string TextAt(const json::Value& doc, std::string_view dotted) {
  const json::Value* v = ConfigAt(doc, dotted);
  return v && v->is_string() ? v->text() : "<missing " + std::string(dotted) + ">";
}

int64_t IntAt(const json::Value& doc, std::string_view dotted) {
  const json::Value* v = ConfigAt(doc, dotted);
  int64_t n = -1;
  if (!v || !toml::AsInteger(*v, n)) return -1;
  return n;
}

std::vector<std::string> TextsAt(const json::Value& doc, std::string_view dotted) {
  std::vector<std::string> out;
  if (const json::Value* v = ConfigAt(doc, dotted); v && v->is_array()) {
    for (const json::Value& item : v->items()) out.push_back(item.is_string() ? item.text() : "?");
  }
  return out;
}

json::Value Decode(const std::string& text) {
  auto doc = toml::Decode(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().Message()) << "\n" << text;
  return doc ? *doc : json::Value();
}

class ForwarderConfigTest : public testutil::TempHomeTest {
 protected:
  RenderOptions Standard() {
    return RenderOptions{"/var/log/x/runtime.jsonl", "http://127.0.0.1:9//", "/s/vector-secrets.json",
                         "/d/vector-data", "", "", ""};
  }
  // A well-formed key file in its own folder.
  fs::path KeyFile(const std::string& name = "metadata-hash-key") {
    const fs::path p = TempDir() / "keys" / name;
    testutil::WriteFileOrDie(p, std::string(64, 'a') + "\n");
    return p;
  }
};

TEST_F(ForwarderConfigTest, StandardRendering) {
  auto text = RenderVectorConfig(Standard());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->find("read_from = \"end\""), std::string::npos);
  EXPECT_NE(text->find("# Privacy mode: standard (byte-for-byte forwarding)"), std::string::npos);
  const json::Value doc = Decode(*text);

  EXPECT_EQ(TextAt(doc, "data_dir"), "/d/vector-data");
  EXPECT_EQ(TextAt(doc, "secret.wispen.type"), "file");
  EXPECT_EQ(TextAt(doc, "secret.wispen.path"), "/s/vector-secrets.json");
  EXPECT_EQ(ConfigAt(doc, "secret.wispen_metadata"), nullptr);

  const auto include = TextsAt(doc, "sources.wispen_runtime.include");
  ASSERT_EQ(include.size(), 51u);
  EXPECT_EQ(include.front(), "/var/log/x/runtime.jsonl");
  EXPECT_EQ(include[1], "/var/log/x/runtime.jsonl.1");
  EXPECT_EQ(include.back(), "/var/log/x/runtime.jsonl.50");
  EXPECT_EQ(TextAt(doc, "sources.wispen_runtime.read_from"), "beginning");
  EXPECT_EQ(TextsAt(doc, "sources.wispen_backfill.include"),
            std::vector<std::string>{"/var/log/x/cloud-backfill.jsonl"});
  EXPECT_EQ(TextAt(doc, "sources.wispen_backfill.read_from"), "beginning");
  EXPECT_EQ(TextAt(doc, "sources.wispen_backfill.fingerprint.strategy"), "device_and_inode");
  EXPECT_EQ(TextsAt(doc, "sources.wispen_inventory.include"),
            std::vector<std::string>{"/var/log/x/inventory_state.jsonl"});
  EXPECT_EQ(TextAt(doc, "sources.wispen_inventory.read_from"), "beginning");
  EXPECT_EQ(TextsAt(doc, "transforms.wispen_runtime_shippable.inputs"),
            (std::vector<std::string>{"wispen_runtime", "wispen_backfill"}));
  EXPECT_EQ(TextAt(doc, "transforms.wispen_runtime_shippable.type"), "filter");
  EXPECT_EQ(ConfigAt(doc, "transforms.wispen_runtime_metadata"), nullptr);

  const std::string rt = "sinks.morvellan_runtime.";
  EXPECT_EQ(TextAt(doc, rt + "type"), "http");
  EXPECT_EQ(TextAt(doc, rt + "uri"), "http://127.0.0.1:9/v1/ingest/runtime");
  EXPECT_EQ(TextsAt(doc, rt + "inputs"), std::vector<std::string>{"wispen_runtime_shippable"});
  EXPECT_EQ(TextAt(doc, rt + "method"), "post");
  EXPECT_EQ(TextAt(doc, rt + "compression"), "gzip");
  EXPECT_EQ(TextAt(doc, rt + "auth.strategy"), "bearer");
  EXPECT_EQ(TextAt(doc, rt + "auth.token"), "SECRET[wispen.device_key]");
  EXPECT_EQ(TextAt(doc, rt + "encoding.codec"), "text");
  EXPECT_EQ(TextAt(doc, rt + "framing.method"), "newline_delimited");
  EXPECT_EQ(TextAt(doc, rt + "request.headers.Content-Type"), "application/x-ndjson");
  EXPECT_EQ(IntAt(doc, rt + "batch.max_bytes"), 5000000);
  EXPECT_EQ(IntAt(doc, rt + "batch.max_events"), 5000);
  EXPECT_EQ(IntAt(doc, rt + "batch.timeout_secs"), 10);
  EXPECT_EQ(TextAt(doc, rt + "buffer.type"), "memory");
  EXPECT_EQ(IntAt(doc, rt + "buffer.max_events"), 2000);
  EXPECT_EQ(TextAt(doc, rt + "buffer.when_full"), "block");
  EXPECT_TRUE(ConfigAt(doc, rt + "acknowledgements.enabled")->AsBool());
  EXPECT_EQ(IntAt(doc, rt + "request.timeout_secs"), 30);
  EXPECT_EQ(IntAt(doc, rt + "request.retry_initial_backoff_secs"), 2);
  EXPECT_EQ(IntAt(doc, rt + "request.retry_max_duration_secs"), 300);
  EXPECT_EQ(IntAt(doc, rt + "request.rate_limit_num"), 1);
  EXPECT_EQ(IntAt(doc, rt + "request.rate_limit_duration_secs"), 1);
  EXPECT_EQ(TextAt(doc, rt + "healthcheck.uri"), "http://127.0.0.1:9/v1/ingest/health");

  const std::string inv = "sinks.morvellan_inventory.";
  EXPECT_EQ(TextAt(doc, inv + "uri"), "http://127.0.0.1:9/v1/ingest/inventory");
  EXPECT_EQ(TextsAt(doc, inv + "inputs"), std::vector<std::string>{"wispen_inventory"});
  EXPECT_EQ(TextAt(doc, inv + "auth.token"), "SECRET[wispen.device_key]");
  EXPECT_EQ(IntAt(doc, inv + "batch.timeout_secs"), 60);
  EXPECT_EQ(ConfigAt(doc, inv + "request.rate_limit_num"), nullptr);
  EXPECT_EQ(ConfigAt(doc, inv + "request.rate_limit_duration_secs"), nullptr);
  EXPECT_EQ(TextAt(doc, inv + "healthcheck.uri"), "http://127.0.0.1:9/v1/ingest/health");
}

TEST_F(ForwarderConfigTest, MetadataOnlyPlainKeepsHashesAndReadsNoKey) {
  RenderOptions o = Standard();
  o.PrivacyMode = "metadata-only";
  o.MetadataHash = "";
  o.MetadataHashKeyPath = "/no/such/key";
  auto text = RenderVectorConfig(o);
  ASSERT_TRUE(text) << text.error().Message();
  const json::Value doc = Decode(*text);
  EXPECT_EQ(ConfigAt(doc, "secret.wispen_metadata"), nullptr);
  EXPECT_EQ(TextAt(doc, "transforms.wispen_runtime_metadata.type"), "remap");
  EXPECT_EQ(TextsAt(doc, "transforms.wispen_runtime_metadata.inputs"),
            std::vector<std::string>{"wispen_runtime_shippable"});
  EXPECT_TRUE(ConfigAt(doc, "transforms.wispen_runtime_metadata.drop_on_abort")->AsBool());
  EXPECT_EQ(TextsAt(doc, "transforms.wispen_inventory_metadata.inputs"),
            std::vector<std::string>{"wispen_inventory"});
  EXPECT_EQ(TextsAt(doc, "sinks.morvellan_runtime.inputs"),
            std::vector<std::string>{"wispen_runtime_metadata"});
  EXPECT_EQ(TextsAt(doc, "sinks.morvellan_inventory.inputs"),
            std::vector<std::string>{"wispen_inventory_metadata"});
  const std::string runtime = TextAt(doc, "transforms.wispen_runtime_metadata.source");
  const std::string inventory = TextAt(doc, "transforms.wispen_inventory_metadata.source");
  for (const std::string* src : {&runtime, &inventory}) {
    EXPECT_NE(src->find("# Metadata hash plain: digests, sizes and ids as written."),
              std::string::npos);
    EXPECT_EQ(src->find("hmac("), std::string::npos);
    EXPECT_EQ(src->find("WISPEN_METADATA_HASH"), std::string::npos);
  }
  // What the runtime program removes, in its steps' order.
  for (std::string_view field :
       {"del(event.prompt.text)", "del(event.message)", "del(event.raw)",
        "del(event.command.output)", "del(event.file.diff)", "del(event.gen_ai.input)",
        "del(event.gen_ai.tool.call.arguments)", "del(event.gen_ai.request.stop_sequences)",
        "del(event.approval.reason)", "del(event.policy.reason)",
        "del(event.content.excerpt_scan)"}) {
    EXPECT_NE(runtime.find(field), std::string::npos) << field;
  }
  EXPECT_LT(runtime.find("del(event.gen_ai.tool.call)"), runtime.find("del(event.gen_ai.tool)"));
  EXPECT_LT(runtime.find("del(event.gen_ai.request)"), runtime.find("del(event.gen_ai)"));
  EXPECT_LT(runtime.find("Metadata hash plain"), runtime.find(".message = encode_json(event)"));
}

TEST_F(ForwarderConfigTest, MetadataOnlyKeyedNamesTheKeyAsASecret) {
  const fs::path key = KeyFile();
  for (std::string mode : {"keyed", "OMIT"}) {
    RenderOptions o = Standard();
    o.PrivacyMode = "metadata_only";
    o.MetadataHash = mode;
    o.MetadataHashKeyPath = key.string();
    auto text = RenderVectorConfig(o);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(text->find(std::string(64, 'a')), std::string::npos) << "the key itself leaked";
    EXPECT_NE(text->find("# The metadata hash key: 64 hex digits on a line of its own, read by "
                         "name from its directory.\n[secret.wispen_metadata]"),
              std::string::npos);
    const json::Value doc = Decode(*text);
    EXPECT_EQ(TextAt(doc, "secret.wispen_metadata.type"), "directory");
    EXPECT_EQ(TextAt(doc, "secret.wispen_metadata.path"), key.parent_path().string());
    EXPECT_TRUE(ConfigAt(doc, "secret.wispen_metadata.remove_trailing_whitespace")->AsBool());
    const bool keyed = mode == "keyed";
    for (std::string_view t : {"wispen_runtime_metadata", "wispen_inventory_metadata"}) {
      const std::string src = TextAt(doc, "transforms." + std::string(t) + ".source");
      EXPECT_NE(src.find("key = \"SECRET[wispen_metadata.metadata-hash-key]\"\n"),
                std::string::npos)
          << src;
      EXPECT_NE(src.find(keyed ? "# Metadata hash keyed:" : "# Metadata hash omit:"),
                std::string::npos);
      EXPECT_NE(src.find("\"event.id:\""), std::string::npos);
      // The key and id programs run before the event is written back.
      EXPECT_LT(src.find("key = "), src.find(".message = encode_json(event)"));
      EXPECT_EQ(src.find("{{"), std::string::npos);
    }
    const std::string runtime = TextAt(doc, "transforms.wispen_runtime_metadata.source");
    EXPECT_EQ(runtime.find("del(event.content.hash)") != std::string::npos, !keyed);
    EXPECT_EQ(runtime.find("\"hmac:\" + encode_base16(hmac(content_hash, key))") !=
                  std::string::npos,
              keyed);
    const std::string inventory = TextAt(doc, "transforms.wispen_inventory_metadata.source");
    // Snapshot digests are keyed in both modes.
    EXPECT_NE(inventory.find("hmac(snapshot_digest, key)"), std::string::npos);
    EXPECT_EQ(inventory.find("remove!(item, [\"definition_hash\"])") != std::string::npos, !keyed);
  }

  // Standard privacy with "keyed" reads no key and adds nothing.
  RenderOptions o = Standard();
  o.MetadataHash = "keyed";
  o.MetadataHashKeyPath = "/no/such/key";
  auto text = RenderVectorConfig(o);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->find("wispen_metadata"), std::string::npos);
}

// The size ladder of the keyed runtime program, read back and evaluated: the
// first `size <= N` branch that holds gives its value.
int64_t LadderValue(const std::string& program, int64_t size) {
  size_t at = program.find("-> |size| {");
  EXPECT_NE(at, std::string::npos);
  if (size <= 0) return size;
  for (at = program.find("size <= ", at); at != std::string::npos;
       at = program.find("size <= ", at + 1)) {
    const int64_t bound = std::stoll(program.substr(at + 8));
    const size_t value_at = program.find_first_of("0123456789", program.find('\n', at));
    const int64_t value = std::stoll(program.substr(value_at));
    if (bound > 0 && size <= bound) return value;
  }
  const size_t last = program.find("} else {", program.find("-> |size| {"));
  return std::stoll(program.substr(program.find_first_of("0123456789", last)));
}

TEST_F(ForwarderConfigTest, KeyedRuntimeProgramRoundsSizesUpToPowersOfTwo) {
  auto program = siempack::StoredTree(detail::PackFiles()).Read("pack/metadata-hash-runtime-keyed.vrl");
  ASSERT_TRUE(program);
  const int64_t p62 = int64_t{1} << 62;
  const std::pair<int64_t, int64_t> cases[] = {
      {1, 64},       {64, 64},           {65, 128}, {4096, 4096}, {4097, 8192}, {0, 0},
      {-5, -5},      {p62 - 1, p62},     {p62, p62}, {p62 + 1, p62}, {INT64_MAX, p62},
  };
  for (auto [in, want] : cases) EXPECT_EQ(LadderValue(*program, in), want) << in;
  // The same rounding as the event model's keyed sizes, around every power of two.
  auto digest = morvellanobserve::NewMetadataDigest("keyed", std::string(64, 'c'));
  ASSERT_TRUE(digest);
  for (int bit = 0; bit < 63; ++bit) {
    for (int64_t delta : {-1, 0, 1}) {
      const int64_t n = (int64_t{1} << bit) + delta;
      EXPECT_EQ(LadderValue(*program, n), morvellanobserve::Size(&*digest, n)) << n;
    }
  }
  // Only positive integers change, for both sizes.
  EXPECT_NE(program->find("if content_bytes > 0 { event.content.bytes = rounded[0] }"),
            std::string::npos);
  EXPECT_NE(program->find("if diff_bytes > 0 { event.file.diff_bytes = rounded[1] }"),
            std::string::npos);
}

// The key program's id line, evaluated: its slices of the HMAC and its
// literals, joined, against the event model's keyed event id.
TEST_F(ForwarderConfigTest, KeyProgramDerivesTheEventModelsKeyedId) {
  auto program = siempack::StoredTree(detail::PackFiles()).Read("pack/metadata-hash-key.vrl");
  ASSERT_TRUE(program);
  EXPECT_NE(program->find("id_mac = encode_base16(hmac(\"event.id:\" + event_id, key))"),
            std::string::npos);
  const size_t at = program->find("  event.id = ");
  ASSERT_NE(at, std::string::npos);
  const std::string line = program->substr(at + 13, program->find('\n', at) - at - 13);
  auto digest = morvellanobserve::NewMetadataDigest("keyed", std::string(64, '7'));
  ASSERT_TRUE(digest);
  for (std::string id : {"0f9c2d1e-0000-4000-8000-000000000001", "x"}) {
    const std::string mac = digest->Mac("event.id:", id);
    std::string built;
    size_t pos = 0;
    while (pos < line.size()) {
      const size_t plus = line.find(" + ", pos);
      const std::string term = line.substr(pos, plus == std::string::npos ? plus : plus - pos);
      if (term.starts_with("slice!(id_mac, ")) {
        const int from = std::stoi(term.substr(15));
        const int to = std::stoi(term.substr(term.find(", ", 15) + 2));
        built += mac.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
      } else {
        ASSERT_TRUE(term.size() >= 2 && term.front() == '"' && term.back() == '"') << term;
        built += term.substr(1, term.size() - 2);
      }
      pos = plus == std::string::npos ? line.size() : plus + 3;
    }
    EXPECT_EQ(built, morvellanobserve::EventID(&*digest, id)) << line;
  }
}

TEST_F(ForwarderConfigTest, RenderFailures) {
  testutil::WriteFileOrDie(TempDir() / "bad" / "metadata-hash-key", "not a key\n");
  struct Case {
    std::string name;
    RenderOptions options;
    std::string want;
  };
  auto with = [&](auto change) {
    RenderOptions o = Standard();
    change(o);
    return o;
  };
  const std::string https =
      "morvellan ingest URL must use https:// (plain http is allowed only for a loopback "
      "development server)";
  const std::string needs = "morvellan forwarder render needs ingest URL, secrets file and data dir";
  const std::string bad_key = (TempDir() / "bad" / "metadata-hash-key").string();
  const Case cases[] = {
      {"plain http elsewhere", with([](RenderOptions& o) { o.IngestURL = "http://ingest.example"; }), https},
      {"no url", with([](RenderOptions& o) { o.IngestURL = ""; }), https},
      {"empty secrets", with([](RenderOptions& o) { o.SecretsFile = ""; }), needs},
      {"empty data dir", with([](RenderOptions& o) { o.DataDir = ""; }), needs},
      {"privacy", with([](RenderOptions& o) { o.PrivacyMode = "full"; }),
       "privacy mode must be \"standard\" or \"metadata_only\""},
      {"hash", with([](RenderOptions& o) {
         o.PrivacyMode = "metadata_only";
         o.MetadataHash = "salted";
       }),
       "metadata hash mode must be plain, keyed or omit, not \"salted\""},
      {"dotted key name", with([](RenderOptions& o) {
         o.PrivacyMode = "metadata_only";
         o.MetadataHash = "keyed";
         o.MetadataHashKeyPath = "/no/such/hash.key";
       }),
       "metadata hash keyed needs a key file whose name Vector can read as a secret, not "
       "\"/no/such/hash.key\""},
      {"empty key path", with([](RenderOptions& o) {
         o.PrivacyMode = "metadata_only";
         o.MetadataHash = "omit";
       }),
       "metadata hash omit needs a key file whose name Vector can read as a secret, not \"\""},
      {"missing key", with([](RenderOptions& o) {
         o.PrivacyMode = "metadata_only";
         o.MetadataHash = "keyed";
         o.MetadataHashKeyPath = "/no/such/metadata-hash-key";
       }),
       // A read failure comes unchanged from the key reader; it names the path.
       "metadata hash keyed needs its key: open /no/such/metadata-hash-key: No such file or "
       "directory"},
      {"malformed key", with([&](RenderOptions& o) {
         o.PrivacyMode = "metadata_only";
         o.MetadataHash = "keyed";
         o.MetadataHashKeyPath = bad_key;
       }),
       "metadata hash keyed needs its key: " + bad_key +
           ": a metadata hash key is 64 hexadecimal digits on a line of its own"},
  };
  for (const Case& c : cases) {
    auto text = RenderVectorConfig(c.options);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().Message(), c.want) << c.name;
  }
}

// The cloud pack with its template replaced by `edit` of it.
struct EditedPack {
  std::vector<std::string> texts;
  std::vector<siempack::StoredFile> files;
  siempack::Pack pack;
};

std::unique_ptr<EditedPack> EditTemplate(std::string (*edit)(std::string)) {
  auto out = std::make_unique<EditedPack>();
  const auto stored = detail::PackFiles();
  out->texts.reserve(stored.size());
  for (const siempack::StoredFile& f : stored) {
    out->texts.push_back(f.path == "pack/vector.toml.tmpl" ? edit(std::string(f.data))
                                                           : std::string(f.data));
  }
  for (size_t i = 0; i < stored.size(); ++i) out->files.push_back({stored[i].path, out->texts[i]});
  out->pack = CloudPack();
  out->pack.FS = siempack::StoredTree(out->files);
  return out;
}

TEST_F(ForwarderConfigTest, TemplateFaultsFailTheRender) {
  std::string (*const edits[])(std::string) = {
      [](std::string t) { return t + "\n[sources.more]\nread_from = \"end\"\n"; },
      [](std::string t) {
        t.replace(t.find("\nread_from = \"end\"\n"), 19, "\n");
        return t;
      },
      [](std::string t) { return t + "\n# WISPEN_PRIVACY_TRANSFORMS\n"; },
      [](std::string t) { return t + "\n# x = \"${WISPEN_MORVELLAN_DATA_DIR}\"\n"; },
  };
  for (auto edit : edits) {
    auto edited = EditTemplate(edit);
    for (const char* privacy : {"standard", "metadata_only"}) {
      RenderOptions o = Standard();
      o.PrivacyMode = privacy;
      auto text = detail::renderVectorConfig(edited->pack, o);
      ASSERT_FALSE(text);
      EXPECT_TRUE(errors::Is(text.error(), ErrRenderIncomplete)) << text.error().Message();
      EXPECT_EQ(text.error().Message(),
                "morvellan forwarder render needs ingest URL, secrets file and data dir");
    }
  }
  // Metadata-only sinks that cannot be rewired.
  auto edited = EditTemplate([](std::string t) {
    t.replace(t.find("inputs = [\"wispen_inventory\"]"), 29, "inputs = [ \"wispen_inventory\" ]");
    return t;
  });
  RenderOptions o = Standard();
  EXPECT_TRUE(detail::renderVectorConfig(edited->pack, o));
  o.PrivacyMode = "metadata_only";
  auto text = detail::renderVectorConfig(edited->pack, o);
  ASSERT_FALSE(text);
  EXPECT_TRUE(errors::Is(text.error(), ErrRenderIncomplete));
}

TEST_F(ForwarderConfigTest, SecureURLs) {
  const std::pair<const char*, bool> cases[] = {
      {"https://ingest.example", true},     {" HTTPS://ingest.example/ ", true},
      {"http://localhost:8080", true},      {"http://127.0.0.1", true},
      {"http://[::1]:9", true},             {"http://ingest.example", false},
      {"http://127.0.0.2", false},          {"ftp://localhost", false},
      {"https://", false},                  {"", false},
      {"localhost:80", false},
  };
  for (auto [url, want] : cases) EXPECT_EQ(IsSecureURL(url), want) << url;
}

TEST(ForwarderConfigText, TomlStringRoundTrips) {
  EXPECT_EQ(tomlString("C:\\ProgramData\\Wispen"), "\"C:\\\\ProgramData\\\\Wispen\"");
  const std::string odd = "/data/a\\b\"c\td\ne";
  auto doc = toml::Decode("data_dir = " + tomlString(odd) + "\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Find("data_dir")->text(), odd);

  RenderOptions o{"/l/runtime.jsonl", "https://ingest.example/", "/s", odd, "", "", ""};
  auto text = RenderVectorConfig(o);
  ASSERT_TRUE(text) << text.error().Message();
  auto rendered = toml::Decode(*text);
  ASSERT_TRUE(rendered) << rendered.error().Message();
  EXPECT_EQ(rendered->Find("data_dir")->text(), odd);
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ForwarderConfigTest, InstallPackWritesTheHandRunCopy) {
  ASSERT_TRUE(InstallPack("", ""));
  const fs::path dir = fs::current_path() / "wispen-morvellan-pack";
  const std::string log = CloudPack().DefaultLogPath;
  EXPECT_EQ(ModeOf(dir / "morvellan-ingest-smoke-test.sh"), 0755u);
  EXPECT_EQ(ModeOf(dir / "vector.toml"), 0644u);
  EXPECT_EQ(ModeOf(dir / "README.md"), 0644u);
  const std::string script = testutil::ReadFileOrDie(dir / "morvellan-ingest-smoke-test.sh");
  EXPECT_NE(script.find("log=\"${WISPEN_LOG:-" + log + "}\""), std::string::npos) << script;
  const std::string vector = testutil::ReadFileOrDie(dir / "vector.toml");
  EXPECT_NE(vector.find("\nread_from = \"end\"\n"), std::string::npos);
  EXPECT_NE(vector.find("\"${WISPEN_MORVELLAN_INGEST_URL}/v1/ingest/runtime\""), std::string::npos);
  EXPECT_NE(vector.find("# WISPEN_PRIVACY_TRANSFORMS"), std::string::npos);
  const json::Value doc = Decode(vector);
  EXPECT_EQ(TextsAt(doc, "sources.wispen_runtime.include").size(), 51u);
  EXPECT_EQ(TextsAt(doc, "sources.wispen_runtime.include").front(), log);

  // The README and the sample events are copied as stored.
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "README.md"), *CloudPack().Read("pack/README.md"));
  const std::string samples = testutil::ReadFileOrDie(dir / "sample-event.jsonl");
  std::vector<std::string> actions;
  size_t start = 0;
  for (size_t nl = samples.find('\n'); nl != std::string::npos; nl = samples.find('\n', start)) {
    auto line = json::Reader(std::string_view(samples).substr(start, nl - start)).Next();
    ASSERT_TRUE(line);
    actions.push_back(line->Find("event")->Find("action")->text());
    if (actions.size() == 1) {
      EXPECT_EQ(line->Find("event")->Find("category")->text(), "validation");
      EXPECT_EQ(line->Find("destination")->Find("type")->text(), "morvellan");
      EXPECT_EQ(line->Find("destination")->Find("mode")->text(), "morvellan_managed_http");
    }
    start = nl + 1;
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"agent.detected", "command.executed", "token.usage",
                                               "session.context"}));

  const fs::path other = TempDir() / "pack";
  ASSERT_TRUE(InstallPack(other, "/var/log/x/runtime.jsonl"));
  EXPECT_NE(testutil::ReadFileOrDie(other / "morvellan-ingest-smoke-test.sh")
                .find("inventory_log=\"${WISPEN_INVENTORY_LOG:-/var/log/x/inventory_state.jsonl}\""),
            std::string::npos);
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
