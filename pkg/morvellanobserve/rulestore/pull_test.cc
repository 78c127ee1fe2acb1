#include "pkg/morvellanobserve/rulestore/pull.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <thread>

#include "lib/crypto/crypto.h"
#include "lib/testutil/testutil.h"

namespace wispen::morvellanobserve::rulestore {
namespace {

// One entry of a tarball built by a test.
struct Entry {
  enum Type { kFile, kDir, kSymlink, kHardlink } type = kFile;
  std::string name;
  std::string data = {};
  std::string link = {};
  // Declared size when it should differ from the data (0: the data's size).
  int64_t size = -1;
};

la_ssize_t AppendCallback(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// A gzipped pax tarball of the entries, built with libarchive.
std::string Tarball(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, AppendCallback, nullptr), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, 0644);
    switch (e.type) {
      case Entry::kFile:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, e.size >= 0 ? e.size : static_cast<int64_t>(e.data.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, 0755);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
    }
    EXPECT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == Entry::kFile && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::string kRule = "id: demo\nspec: threat-rules/v2\n";

// Every file below `root`: "relative/path mode".
std::vector<std::string> Listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string kind = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
    out.push_back(fmt::format("{} {} {:o}", fs::relative(it->path(), root).string(), kind,
                              st.st_mode & 0777));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ParseRulesPullSHA256, Forms) {
  const std::string hex(64, 'a');
  struct Case {
    std::string in;
    std::string want;
    std::string error;
  } cases[] = {
      {"", "", ""},
      {"  ", "", ""},
      {"sha256:", "", ""},
      {" SHA256:" + std::string(64, 'A') + "\t", hex, ""},
      {hex, hex, ""},
      {std::string(63, 'a'), "", "--sha256 must be 64 hex digits"},
      {"sha256:" + std::string(65, 'a'), "", "--sha256 must be 64 hex digits"},
      {std::string(63, 'a') + "g", "", "--sha256 must be hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto r = ParseRulesPullSHA256(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.error) << c.in;
    }
  }
}

const char* const kHttpsOnly =
    "url must use https:// (plain http:// is accepted only for a loopback host such as 127.0.0.1)";

TEST(CheckRulesPullURL, Rules) {
  struct Case {
    const char* url;
    const char* error;  // "" for accepted
  } cases[] = {
      {"HTTPS://example.com/p.tgz", ""},
      {"http://127.0.0.1:8080/p.tgz", ""},
      {"http://[::1]:9/p.tgz", ""},
      {"http://LOCALHOST/p.tgz", ""},
      {"http://example.com/p.tgz", kHttpsOnly},
      {"http://127.0.0.1.example.com/p.tgz", kHttpsOnly},
      {"https:///p.tgz", "url \"https:///p.tgz\" has no host"},
      {"https://u:pw@/p.tgz?k=v", "url \"https://xxxxx@/p.tgz?k=xxxxx\" has no host"},
      {"ftp://example.com/p.tgz", "url must start with https://"},
      {"example.com/p.tgz", "url must start with https://"},
  };
  for (const auto& c : cases) {
    auto u = http::ParseUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    auto st = CheckRulesPullURL(*u);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Message(), c.error) << c.url;
    }
  }
}

TEST(RulesPullCheckRedirect, Policy) {
  auto parse = [](const char* text) {
    auto u = http::ParseUrl(text);
    EXPECT_TRUE(u) << text;
    return *u;
  };
  struct Case {
    std::vector<const char*> via;
    const char* next;
    std::string error;
  } cases[] = {
      {{"https://a.example/p.tgz"}, "https://b.example/p.tgz", ""},
      {{"http://127.0.0.1/p.tgz"}, "https://elsewhere.example/p.tgz", ""},
      {{"http://127.0.0.1/p.tgz"}, "http://localhost:81/p.tgz", ""},
      {{"https://a.example/p.tgz"},
       "http://127.0.0.1:81/p.tgz",
       "refusing redirect from https to http://127.0.0.1:81"},
      // Compared with the first request, not the previous one.
      {{"https://a.example/p.tgz", "http://127.0.0.1/p.tgz"},
       "http://127.0.0.1/q.tgz",
       "refusing redirect from https to http://127.0.0.1"},
      {{"http://127.0.0.1/p.tgz"},
       "http://u:pw@evil.example/p.tgz?sig=s",
       std::string("refusing redirect to http://xxxxx@evil.example/p.tgz?sig=xxxxx: ") +
           kHttpsOnly},
      {{"https://a.example/p.tgz"},
       "ftp://a.example/p.tgz",
       "refusing redirect from https to ftp://a.example"},
      {std::vector<const char*>(10, "https://a.example/p.tgz"), "https://a.example/p.tgz",
       "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    std::vector<http::Url> via;
    for (const char* v : c.via) via.push_back(parse(v));
    auto st = RulesPullCheckRedirect(parse(c.next), via);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.next << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.next;
      EXPECT_EQ(st.error().Message(), c.error) << c.next;
    }
  }
}

class TarballTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dest_ = TempDir() / "dest";
    fs::create_directories(dest_);
  }
  fs::path dest_;
};

TEST_F(TarballTest, WritesOnlyPackFilesOwnerOnly) {
  fs::create_directories(TempDir() / "outside");
  std::string tgz = Tarball({
      {.type = Entry::kDir, .name = "pack/"},
      {.name = "pack/demo.rule.yaml", .data = kRule},
      {.name = "pack/lib/egress.predicates.yaml", .data = "library: egress\n"},
      {.name = "pack/README.md", .data = "hello"},
      {.name = "__MACOSX/pack/._demo.rule.yaml", .data = "junk"},
      {.name = "pack/._other.rule.yaml", .data = "junk"},
      {.type = Entry::kSymlink, .name = "pack/link.rule.yaml", .link = "../../outside/x.rule.yaml"},
      {.type = Entry::kHardlink, .name = "pack/hard.rule.yaml", .link = "pack/demo.rule.yaml"},
  });
  auto st = ExtractRuleTarball(tgz, dest_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Listing(dest_), (std::vector<std::string>{
                                "pack dir 755",
                                "pack/demo.rule.yaml file 600",
                                "pack/lib dir 755",
                                "pack/lib/egress.predicates.yaml file 600",
                            }));
  EXPECT_EQ(testutil::ReadFileOrDie(dest_ / "pack/demo.rule.yaml"), kRule);
  EXPECT_TRUE(fs::is_empty(TempDir() / "outside"));
}

TEST_F(TarballTest, Refusals) {
  const std::string sfx = "(.rule.yaml, .catalog.yaml, .predicates.yaml)";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"climbs out", Tarball({{.name = "../x.rule.yaml", .data = kRule}}),
       "archive entry \"../x.rule.yaml\" contains a path traversal element"},
      {"climbs out and back in", Tarball({{.name = "a/../x.rule.yaml", .data = kRule}}),
       "archive entry \"a/../x.rule.yaml\" contains a path traversal element"},
      {"two dots in a name", Tarball({{.name = "a..b.rule.yaml", .data = kRule}}),
       "archive entry \"a..b.rule.yaml\" contains a path traversal element"},
      {"absolute", Tarball({{.name = "/etc/x.rule.yaml", .data = kRule}}),
       "archive entry \"/etc/x.rule.yaml\" is an absolute path"},
      {"too big",
       Tarball({{.name = "big.catalog.yaml", .data = std::string(kPullMaxFile + 1, 'x')}}),
       "archive entry \"big.catalog.yaml\" is 1048577 bytes, over the 1048576-byte limit for one "
       "definitions file"},
      {"only a link",
       Tarball({{.type = Entry::kSymlink, .name = "x.rule.yaml", .link = "/etc/passwd"}}),
       "tarball contained no rule or definitions files " + sfx},
      {"only readme",
       Tarball({{.name = "README", .data = "x"}, {.type = Entry::kDir, .name = "d/"}}),
       "tarball contained no rule or definitions files " + sfx},
      {"empty", Tarball({}), "tarball contained no rule or definitions files " + sfx},
      {"not gzip", "PK\x03\x04 not a gzip stream", "gzip: invalid header"},
      {"short", "\x1f\x8b", "gzip: unexpected EOF"},
      {"gzip of something else", Gzip(std::string(2000, 'z')), "tar: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto st = ExtractRuleTarball(c.bytes, dest_);
    ASSERT_FALSE(st) << c.what;
    if (c.error == "tar: ") {
      EXPECT_TRUE(st.error().Message().starts_with("tar: ")) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.error) << c.what;
    }
    // Nothing of a refused entry is written, nor anything outside.
    for (const auto& line : Listing(dest_))
      EXPECT_EQ(line.find("x.rule.yaml"), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(TempDir() / "x.rule.yaml")) << c.what;
  }
}

TEST_F(TarballTest, EntryLimitCountsEveryHeader) {
  std::vector<Entry> entries;
  for (int i = 0; i < kPullMaxTarEntries - 1; ++i)
    entries.push_back({.type = Entry::kDir, .name = fmt::format("d{}/", i)});
  entries.push_back({.name = "demo.rule.yaml", .data = kRule});
  auto st = ExtractRuleTarball(Tarball(entries), dest_);
  EXPECT_TRUE(st) << st.error().Message();

  entries.push_back({.type = Entry::kDir, .name = "one-more/"});
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  st = ExtractRuleTarball(Tarball(entries), dest_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "tarball has more than 10000 entries");
}

TEST_F(TarballTest, UncompressedLimitCoversTheWholeStream) {
  TarballLimits small{.entries = 100, .unpacked = 8192, .file = kPullMaxFile};
  // Two 512-byte headers, 1 KiB of data, end blocks: under 8 KiB in all.
  std::string fits = Tarball({{.name = "a.rule.yaml", .data = std::string(1000, 'a')}});
  EXPECT_TRUE(ExtractRuleTarball(fits, dest_, small));

  // The overrun surfaces while an entry's content is read...
  std::string in_content = Tarball({{.name = "a.rule.yaml", .data = std::string(9000, 'a')}});
  auto st = ExtractRuleTarball(in_content, dest_, small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "tarball exceeds the 8192-byte uncompressed limit for a rule pack");

  // ...or while a header of a passed-over entry is skipped or read.
  std::string in_header = Tarball({{.name = "README", .data = std::string(20000, 'r')},
                                   {.name = "a.rule.yaml", .data = kRule}});
  st = ExtractRuleTarball(in_header, dest_, small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "tarball exceeds the 8192-byte uncompressed limit for a rule pack");
}

// A plain-http server on 127.0.0.1 serving fixed bodies by path.
class LoopbackServer {
 public:
  ~LoopbackServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Serve(const std::string& path, std::string body) {
    server.Get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }
  void Start() {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string Url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }

  httplib::Server server;
  int port = 0;

 private:
  std::thread thread_;
};

class PullTest : public testutil::TempHomeTest {
 protected:
  // Runs a pull; the install step records what it was handed.
  Status Pull(const std::string& url, const std::string& sha256 = "") {
    printed_.clear();
    installed_.clear();
    install_calls_ = 0;
    PullOptions options{.url = url, .sha256 = sha256, .user_agent = "wispen-test"};
    auto st = PullRulePack(
        options, [&](std::string_view text) { printed_ += text; },
        [&](const fs::path& path) -> Status {
          ++install_calls_;
          installed_path_ = path;
          if (fs::is_directory(path)) {
            installed_ = Listing(path);
          } else {
            struct stat st {};
            ::stat(path.c_str(), &st);
            installed_ = {fmt::format("{} {:o} {}", path.filename().string(), st.st_mode & 0777,
                                      testutil::ReadFileOrDie(path))};
          }
          return install_result_;
        });
    // The temporary folder is gone on every path.
    for (const auto& e : fs::directory_iterator(TempDir()))
      EXPECT_FALSE(e.path().filename().string().starts_with("wispen-rules-pull-")) << e.path();
    return st;
  }

  std::string printed_;
  std::vector<std::string> installed_;
  fs::path installed_path_;
  int install_calls_ = 0;
  Status install_result_;
};

TEST_F(PullTest, ChecksumMatchHandsTheFolderToInstall) {
  LoopbackServer srv;
  std::string tgz = Tarball({{.name = "pack/demo.rule.yaml", .data = kRule},
                             {.name = "pack/egress.predicates.yaml", .data = "library: egress\n"}});
  srv.Serve("/pack.tgz", tgz);
  srv.Start();
  std::string digest = crypto::Sha256Hex(tgz);

  auto st = Pull(srv.Url("/pack.tgz"), "sha256:" + digest);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(install_calls_, 1);
  EXPECT_TRUE(installed_path_.filename().string().starts_with("wispen-rules-pull-"));
  EXPECT_EQ(installed_, (std::vector<std::string>{"pack dir 755", "pack/demo.rule.yaml file 600",
                                                  "pack/egress.predicates.yaml file 600"}));
  EXPECT_EQ(printed_, "Fetching " + srv.Url("/pack.tgz") + " (network)\u2026\nVerified sha256 " +
                          digest + "\n");

  // Without a checksum the digest is shown.
  st = Pull(srv.Url("/pack.tgz"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(install_calls_, 1);
  EXPECT_NE(printed_.find(fmt::format("Downloaded {} bytes, sha256 {} (pass --sha256 to verify)\n",
                                      tgz.size(), digest)),
            std::string::npos)
      << printed_;

  // The install step's error is the pull's, and the folder still goes.
  install_result_ = errors::New("store said no");
  st = Pull(srv.Url("/pack.tgz"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "store said no");
}

TEST_F(PullTest, SingleFiles) {
  LoopbackServer srv;
  srv.Serve("/r/demo.rule.yaml", kRule);
  srv.Serve("/r/egress.predicates.yaml", "library: egress\n");
  srv.Serve("/r/big.rule.yaml", std::string(kPullMaxFile + 1, '#'));
  srv.Start();

  auto st = Pull(srv.Url("/r/demo.rule.yaml?v=1"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(installed_, (std::vector<std::string>{"demo.rule.yaml 600 " + kRule}));

  st = Pull(srv.Url("/r/egress.predicates.yaml"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(installed_, (std::vector<std::string>{"egress.predicates.yaml 600 library: egress\n"}));

  st = Pull(srv.Url("/r/big.rule.yaml"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "big.rule.yaml file is 1048577 bytes, over the 1048576-byte limit for one rule");
  EXPECT_EQ(install_calls_, 0);
}

TEST_F(PullTest, RefusedWithNothingInstalled) {
  LoopbackServer srv;
  std::string good = Tarball({{.name = "demo.rule.yaml", .data = kRule}});
  srv.Serve("/good.tgz", good);
  srv.Serve("/climb.tar.gz", Tarball({{.name = "demo.rule.yaml", .data = kRule},
                                      {.name = "../../evil.rule.yaml", .data = kRule}}));
  srv.Serve("/abs.tgz", Tarball({{.name = "/tmp/evil.rule.yaml", .data = kRule}}));
  srv.Serve("/link.tgz",
            Tarball({{.type = Entry::kSymlink, .name = "evil.rule.yaml", .link = "/etc/passwd"}}));
  srv.Serve("/declared.rule.yaml", std::string(kPullMaxDownload + 1, 'x'));
  srv.server.Get("/streamed.tgz", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
          if (offset >= static_cast<size_t>(kPullMaxDownload) + 1) {
            sink.done();
            return true;
          }
          size_t n = std::min<size_t>(1 << 16, static_cast<size_t>(kPullMaxDownload) + 1 - offset);
          std::string chunk(n, 'y');
          return sink.write(chunk.data(), chunk.size());
        });
  });
  srv.server.Get("/hop.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://evil.example/pack.tgz", 302);
  });
  srv.server.Get("/local-hop.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://localhost:{}/good.tgz", srv.port), 302);
  });
  srv.Start();

  const std::string wrong(64, '0');
  struct Case {
    std::string url;
    std::string sha256;
    std::string error;
  } cases[] = {
      {srv.Url("/good.tgz"), wrong,
       "sha256 mismatch: downloaded " + crypto::Sha256Hex(good) + ", expected " + wrong +
           "; nothing was installed"},
      {srv.Url("/climb.tar.gz"), "",
       "archive entry \"../../evil.rule.yaml\" contains a path traversal element"},
      {srv.Url("/abs.tgz"), "", "archive entry \"/tmp/evil.rule.yaml\" is an absolute path"},
      {srv.Url("/link.tgz"), "",
       "tarball contained no rule or definitions files (.rule.yaml, .catalog.yaml, "
       ".predicates.yaml)"},
      {srv.Url("/declared.rule.yaml"), "",
       "download is 33554433 bytes, over the 33554432-byte limit for a rule pack"},
      {srv.Url("/streamed.tgz"), "", "download exceeds the 33554432-byte limit for a rule pack"},
      {srv.Url("/hop.tgz"), "",
       std::string("fetch: refusing redirect to http://evil.example/pack.tgz: ") + kHttpsOnly},
      {srv.Url("/missing.tgz"), "", "fetch " + srv.Url("/missing.tgz") + ": HTTP 404"},
      {srv.Url("/pack.zip"), "",
       "unsupported url: expected a .tar.gz/.tgz pack, or one file of a pack (.rule.yaml, "
       ".catalog.yaml or "
       ".predicates.yaml)"},
      {"http://example.com/pack.tgz", "", kHttpsOnly},
      {"http://[::1/pack.tgz", "", "parse url: invalid IPv6 host \"[::1\""},
      {srv.Url("/good.tgz"), "abc", "--sha256 must be 64 hex digits"},
  };
  for (const auto& c : cases) {
    auto st = Pull(c.url, c.sha256);
    ASSERT_FALSE(st) << c.url;
    EXPECT_EQ(st.error().Message(), c.error) << c.url;
    EXPECT_EQ(install_calls_, 0) << c.url;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil.rule.yaml"));

  // A loopback http redirect to another loopback host is followed.
  auto st = Pull(srv.Url("/local-hop.tgz"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(installed_, (std::vector<std::string>{"demo.rule.yaml file 600"}));
}

TEST_F(PullTest, AddressMaskedInEveryMessage) {
  LoopbackServer srv;
  srv.Start();
  std::string url =
      fmt::format("http://alice:hunter2@127.0.0.1:{}/gone.rule.yaml?token=s3cr3t#frag", srv.port);
  auto st = Pull(url);
  ASSERT_FALSE(st);
  std::string masked =
      fmt::format("http://xxxxx@127.0.0.1:{}/gone.rule.yaml?token=xxxxx#xxxxx", srv.port);
  EXPECT_EQ(st.error().Message(), "fetch " + masked + ": HTTP 404");
  EXPECT_EQ(printed_, "Fetching " + masked + " (network)\u2026\n");
  for (const char* secret : {"alice", "hunter2", "s3cr3t", "frag"}) {
    EXPECT_EQ(st.error().Message().find(secret), std::string::npos) << secret;
    EXPECT_EQ(printed_.find(secret), std::string::npos) << secret;
  }
}

TEST_F(PullTest, UsesTheLimitsOfAPull) {
  http::Request seen;
  testutil::Override guard{RulesPullGet, [&](const http::Request& r) -> Result<http::Response> {
                             seen = r;
                             return errors::New("no network in this test");
                           }};
  auto st = Pull("https://example.com/pack.tgz");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "fetch: no network in this test");
  EXPECT_EQ(seen.timeout, std::chrono::seconds(60));
  EXPECT_EQ(seen.max_requests, 10);
  EXPECT_EQ(seen.body_limit, 33554432u);
  EXPECT_EQ(seen.user_agent, "wispen-test");
  EXPECT_TRUE(seen.headers.empty());
  ASSERT_TRUE(seen.check_redirect);
  EXPECT_EQ(seen.url.host, "example.com");
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore
