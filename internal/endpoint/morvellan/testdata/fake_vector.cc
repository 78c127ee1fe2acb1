// A stand-in for Vector, the outside log shipper, for tests. Never installed
// and never built beside wispen: it lives in build/testbin/fake-vector/vector.
// It reads configurations with toml++, posts with libcurl and compresses with
// zlib, and does only what the forwarding code relies on.
//
// vector --version
//   Prints FAKE_VECTOR_VERSION (default "vector 0.51.2 (x86_64-unknown-linux-gnu)")
//   and a newline. FAKE_VECTOR_VERSION_STATUS=N exits with status N instead of 0.
//
// vector validate --skip-healthchecks FILE
//   Reads FILE, expands ${NAME} and ${NAME:-default} from the environment,
//   parses it with toml++ and checks the graph: every `inputs` entry of a
//   transform or sink names a source or transform, every SECRET[b.k] names a
//   defined [secret.b], every secret of type "file" has an existing `path` and
//   every one of type "directory" an existing folder. On success prints
//   "Validated" and exits 0. A refusal prints its reason and exits 78; so does
//   FAKE_VECTOR_REFUSE=TEXT, with TEXT as the reason, after the checks pass.
//   FAKE_VECTOR_RECORD=DIR: each validation writes the file's text (as read,
//   before expansion) to DIR/validate-N.toml and the validated path to
//   DIR/validate-N.path, N = 1, 2, ... the first free number.
//
// vector --config FILE [more arguments, ignored]
//   Ships. Secrets are read from the file backend (a JSON object of texts) and
//   the directory backend (one secret per file, trailing white space removed
//   when remove_trailing_whitespace is true) and SECRET[b.k] references are
//   replaced in the text before it is parsed. Every `file` source tails its
//   `include` paths (no globs). A file is known by its fingerprint: the CRC-64
//   (ECMA-182) of its first line with the newline ("first_lines_checksum"),
//   or with fingerprint.strategy "device_and_inode" its st_dev and st_ino
//   ("dev_inode": [dev, ino]); a file without a complete first line waits. Read
//   positions come from <data_dir>/<source>/checkpoints.json
//   ({"version":"1","checkpoints":[{"fingerprint":...,"position":N,"modified":T}]});
//   a file without a checkpoint starts at 0 for read_from "beginning" and at
//   its size for "end". `filter` and `remap` transforms pass lines through
//   unchanged. Each `http` sink gets the new complete lines of the sources it
//   reaches, at most batch.max_events (default 1000) per request, as a POST to
//   `uri` with gzip-compressed newline-delimited text, Content-Encoding gzip,
//   the sink's request.headers and, with auth.strategy "bearer",
//   "Authorization: Bearer <auth.token>". A checkpoint moves past lines only
//   after every sink fed by the source answered 2xx for them, and is then
//   written to the checkpoints file (other entries kept). Health checks are
//   not run. CURL_CA_BUNDLE names the certificate file to trust.
//   Passes run every FAKE_VECTOR_INTERVAL_MS milliseconds (default 200) until
//   SIGTERM or SIGINT; FAKE_VECTOR_ONCE=1 runs one pass and exits (status 1
//   when a request failed). Problems are reported on standard error.
//
// FAKE_VECTOR_ARGS_LOG=FILE: every run appends its arguments to FILE, one
// line, separated by blanks.
#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <toml++/toml.h>

namespace {

namespace fs = std::filesystem;

constexpr int kExitConfig = 78;
volatile sig_atomic_t g_stop = 0;

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::optional<std::string> ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ConfigError {
  std::string reason;
};

// ${NAME} and ${NAME:-default}; a missing NAME without a default is an error.
std::string ExpandEnv(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "${") != 0) {
      out += text[i++];
      continue;
    }
    const size_t close = text.find('}', i);
    if (close == std::string::npos) throw ConfigError{"unclosed ${ in the configuration"};
    std::string inner = text.substr(i + 2, close - i - 2);
    std::optional<std::string> fallback;
    if (size_t d = inner.find(":-"); d != std::string::npos) {
      fallback = inner.substr(d + 2);
      inner = inner.substr(0, d);
    }
    const char* v = std::getenv(inner.c_str());
    if (v && *v) {
      out += v;
    } else if (fallback) {
      out += *fallback;
    } else {
      throw ConfigError{"environment variable not found: " + inner};
    }
    i = close + 1;
  }
  return out;
}

// Every SECRET[backend.key] in the text.
std::vector<std::pair<std::string, std::string>> SecretRefs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t at = text.find("SECRET["); at != std::string::npos;
       at = text.find("SECRET[", at + 1)) {
    const size_t close = text.find(']', at);
    if (close == std::string::npos) break;
    const std::string inner = text.substr(at + 7, close - at - 7);
    const size_t dot = inner.find('.');
    if (dot == std::string::npos) throw ConfigError{"secret reference without a key: " + inner};
    out.emplace_back(inner.substr(0, dot), inner.substr(dot + 1));
  }
  return out;
}

toml::table Parse(const std::string& text, const std::string& path) {
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "failed to parse " << path << ": " << e.description() << " (line "
        << e.source().begin.line << ")";
    throw ConfigError{msg.str()};
  }
}

const toml::table* Section(const toml::table& root, const char* name) {
  return root[name].as_table();
}

std::vector<std::string> Inputs(const toml::table& component) {
  std::vector<std::string> out;
  if (const toml::array* a = component["inputs"].as_array()) {
    for (const auto& v : *a) {
      if (auto s = v.value<std::string>()) out.push_back(*s);
    }
  }
  return out;
}

template <class View>
std::string Str(const View& v, const std::string& fallback = "") {
  return v.template value<std::string>().value_or(fallback);
}

void CheckGraph(const toml::table& root, const std::string& raw_text) {
  std::set<std::string> producers;
  for (const char* kind : {"sources", "transforms"}) {
    if (const toml::table* t = Section(root, kind)) {
      for (const auto& [name, _] : *t) producers.insert(std::string(name.str()));
    }
  }
  for (const char* kind : {"transforms", "sinks"}) {
    const toml::table* t = Section(root, kind);
    if (!t) continue;
    for (const auto& [name, node] : *t) {
      const toml::table* component = node.as_table();
      if (!component) continue;
      for (const std::string& in : Inputs(*component)) {
        if (!producers.count(in)) {
          throw ConfigError{"Input \"" + in + "\" for " + std::string(kind).substr(0, std::strlen(kind) - 1) +
                            " \"" + std::string(name.str()) + "\" doesn't match any components."};
        }
      }
    }
  }
  const toml::table* secrets = Section(root, "secret");
  for (const auto& [backend, key] : SecretRefs(raw_text)) {
    if (!secrets || !(*secrets)[backend].as_table()) {
      throw ConfigError{"secret backend \"" + backend + "\" for SECRET[" + backend + "." + key +
                        "] is not defined"};
    }
  }
  if (secrets) {
    for (const auto& [name, node] : *secrets) {
      const toml::table* s = node.as_table();
      if (!s) continue;
      const std::string type = Str((*s)["type"]);
      const std::string path = Str((*s)["path"]);
      std::error_code ec;
      if (type == "file" && !fs::is_regular_file(path, ec)) {
        throw ConfigError{"secret backend \"" + std::string(name.str()) + "\": file " + path +
                          " does not exist"};
      }
      if (type == "directory" && !fs::is_directory(path, ec)) {
        throw ConfigError{"secret backend \"" + std::string(name.str()) + "\": directory " +
                          path + " does not exist"};
      }
    }
  }
}

void Record(const std::string& dir, const std::string& text, const std::string& path) {
  if (dir.empty()) return;
  for (int n = 1;; ++n) {
    const fs::path file = fs::path(dir) / ("validate-" + std::to_string(n) + ".toml");
    std::error_code ec;
    if (fs::exists(file, ec)) continue;
    std::ofstream(file, std::ios::binary) << text;
    std::ofstream(fs::path(dir) / ("validate-" + std::to_string(n) + ".path")) << path;
    return;
  }
}

int Validate(const std::string& path) {
  auto text = ReadText(path);
  if (!text) {
    std::cout << "could not read " << path << "\n";
    return kExitConfig;
  }
  Record(Env("FAKE_VECTOR_RECORD"), *text, path);
  try {
    const std::string expanded = ExpandEnv(*text);
    const toml::table root = Parse(expanded, path);
    CheckGraph(root, expanded);
  } catch (const ConfigError& e) {
    std::cout << "x " << e.reason << "\n";
    return kExitConfig;
  }
  const std::string refuse = Env("FAKE_VECTOR_REFUSE");
  if (!refuse.empty()) {
    std::cout << refuse << "\n";
    return kExitConfig;
  }
  std::cout << "Validated\n";
  return 0;
}

// ---- shipping ----

std::array<uint64_t, 256> MakeCrcTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t crc = i << 56;
    for (int k = 0; k < 8; ++k) {
      crc = (crc & (1ULL << 63)) ? (crc << 1) ^ 0x42F0E1EBA9EA3693ULL : crc << 1;
    }
    t[i] = crc;
  }
  return t;
}

uint64_t Crc64(std::string_view bytes) {
  static const std::array<uint64_t, 256> table = MakeCrcTable();
  uint64_t crc = 0;
  for (unsigned char b : bytes) crc = table[((crc >> 56) ^ b) & 0xFF] ^ (crc << 8);
  return crc;
}

struct Fingerprint {
  bool dev_inode = false;
  uint64_t checksum = 0;
  uint64_t dev = 0, ino = 0;
  bool operator<(const Fingerprint& o) const {
    return std::tie(dev_inode, checksum, dev, ino) < std::tie(o.dev_inode, o.checksum, o.dev, o.ino);
  }
  std::string Json() const {
    if (dev_inode) return "{\"dev_inode\":[" + std::to_string(dev) + "," + std::to_string(ino) + "]}";
    return "{\"first_lines_checksum\":" + std::to_string(checksum) + "}";
  }
};

std::optional<Fingerprint> FingerprintOf(const std::string& path, bool dev_inode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fingerprint fp;
  if (dev_inode) {
    fp.dev_inode = true;
    fp.dev = static_cast<uint64_t>(st.st_dev);
    fp.ino = static_cast<uint64_t>(st.st_ino);
    return fp;
  }
  std::ifstream in(path, std::ios::binary);
  std::string head(66560, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  const size_t nl = head.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  fp.checksum = Crc64(std::string_view(head).substr(0, nl + 1));
  return fp;
}

struct CheckpointEntry {
  std::string fingerprint_json;  // kept as written
  std::optional<Fingerprint> fp;
  int64_t position = 0;
  std::string modified;
};

// A small reader for the checkpoints file: the format is fixed and flat.
std::vector<CheckpointEntry> ReadCheckpoints(const fs::path& file) {
  std::vector<CheckpointEntry> out;
  auto text = ReadText(file);
  if (!text) return out;
  size_t at = 0;
  while ((at = text->find("\"fingerprint\":", at)) != std::string::npos) {
    at += 14;
    while (at < text->size() && (*text)[at] == ' ') ++at;
    if (at >= text->size() || (*text)[at] != '{') break;
    const size_t close = text->find('}', at);
    if (close == std::string::npos) break;
    CheckpointEntry e;
    e.fingerprint_json = text->substr(at, close - at + 1);
    Fingerprint fp;
    if (size_t c = e.fingerprint_json.find("\"first_lines_checksum\":"); c != std::string::npos) {
      fp.checksum = std::strtoull(e.fingerprint_json.c_str() + c + 23, nullptr, 10);
      e.fp = fp;
    } else if (size_t d = e.fingerprint_json.find("\"dev_inode\":"); d != std::string::npos) {
      const char* p = std::strchr(e.fingerprint_json.c_str() + d, '[');
      if (p) {
        char* endp = nullptr;
        fp.dev_inode = true;
        fp.dev = std::strtoull(p + 1, &endp, 10);
        if (endp && *endp == ',') fp.ino = std::strtoull(endp + 1, nullptr, 10);
        e.fp = fp;
      }
    }
    const size_t pos = text->find("\"position\":", close);
    if (pos != std::string::npos) e.position = std::strtoll(text->c_str() + pos + 11, nullptr, 10);
    const size_t mod = text->find("\"modified\":\"", close);
    const size_t next = text->find("\"fingerprint\":", close);
    if (mod != std::string::npos && (next == std::string::npos || mod < next)) {
      const size_t end = text->find('"', mod + 12);
      e.modified = text->substr(mod + 12, end - mod - 12);
    }
    out.push_back(std::move(e));
    at = close;
  }
  return out;
}

std::string NowRFC3339() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void WriteCheckpoints(const fs::path& file, const std::vector<CheckpointEntry>& entries) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::string out = "{\"version\":\"1\",\"checkpoints\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ",";
    out += "{\"fingerprint\":" + entries[i].fingerprint_json +
           ",\"position\":" + std::to_string(entries[i].position) + ",\"modified\":\"" +
           entries[i].modified + "\"}";
  }
  out += "]}";
  const fs::path tmp = file.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << out;
  fs::rename(tmp, file, ec);
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  return out;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Sink {
  std::string name;
  std::string uri;
  std::string token;
  std::vector<std::string> headers;
  size_t max_events = 1000;
};

bool Post(const Sink& sink, const std::string& body) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  const std::string gz = Gzip(body);
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Content-Encoding: gzip");
  for (const std::string& line : sink.headers) h = curl_slist_append(h, line.c_str());
  if (!sink.token.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + sink.token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, sink.uri.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, gz.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(gz.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  const std::string ca = Env("CURL_CA_BUNDLE");
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    std::cerr << "sink " << sink.name << ": " << curl_easy_strerror(rc) << "\n";
    return false;
  }
  if (status < 200 || status > 299) {
    std::cerr << "sink " << sink.name << ": HTTP " << status << "\n";
    return false;
  }
  return true;
}

struct Source {
  std::string name;
  std::vector<std::string> include;
  bool from_end = false;
  bool dev_inode = false;
  std::vector<const Sink*> sinks;
};

// The sources a component reaches through its inputs.
void Reach(const toml::table& root, const std::string& name, std::set<std::string>& out,
           int depth = 0) {
  if (depth > 64) return;
  const toml::table* sources = Section(root, "sources");
  if (sources && (*sources)[name].as_table()) {
    out.insert(name);
    return;
  }
  const toml::table* transforms = Section(root, "transforms");
  const toml::table* t = transforms ? (*transforms)[name].as_table() : nullptr;
  if (!t) return;
  for (const std::string& in : Inputs(*t)) Reach(root, in, out, depth + 1);
}

std::string SecretValue(const toml::table& backend, const std::string& key) {
  const std::string type = Str(backend["type"]);
  const std::string path = Str(backend["path"]);
  if (type == "file") {
    auto text = ReadText(path);
    if (!text) throw ConfigError{"cannot read secret file " + path};
    const std::string needle = "\"" + key + "\"";
    const size_t at = text->find(needle);
    if (at == std::string::npos) throw ConfigError{"secret " + key + " not in " + path};
    const size_t open = text->find('"', text->find(':', at + needle.size()) + 1);
    const size_t close = text->find('"', open + 1);
    return text->substr(open + 1, close - open - 1);
  }
  if (type == "directory") {
    auto text = ReadText(fs::path(path) / key);
    if (!text) throw ConfigError{"cannot read secret " + key + " in " + path};
    if (backend["remove_trailing_whitespace"].value_or(false)) {
      while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
    }
    return *text;
  }
  throw ConfigError{"unsupported secret backend type " + type};
}

int Ship(const std::string& path) {
  auto raw = ReadText(path);
  if (!raw) {
    std::cerr << "could not read " << path << "\n";
    return kExitConfig;
  }
  std::vector<Sink> sinks;
  std::vector<Source> sources;
  std::string data_dir;
  toml::table root;
  try {
    std::string text = ExpandEnv(*raw);
    const toml::table first = Parse(text, path);
    const toml::table* secrets = Section(first, "secret");
    for (const auto& [backend, key] : SecretRefs(text)) {
      const toml::table* b = secrets ? (*secrets)[backend].as_table() : nullptr;
      if (!b) throw ConfigError{"secret backend " + backend + " is not defined"};
      const std::string ref = "SECRET[" + backend + "." + key + "]";
      const std::string value = SecretValue(*b, key);
      for (size_t at = text.find(ref); at != std::string::npos; at = text.find(ref, at + value.size())) {
        text.replace(at, ref.size(), value);
      }
    }
    root = Parse(text, path);
    data_dir = Str(root["data_dir"]);
    if (data_dir.empty()) throw ConfigError{"data_dir is not set"};
    if (const toml::table* t = Section(root, "sinks")) {
      sinks.reserve(t->size());
      for (const auto& [name, node] : *t) {
        const toml::table* s = node.as_table();
        if (!s || Str((*s)["type"]) != "http") continue;
        Sink sink;
        sink.name = std::string(name.str());
        sink.uri = Str((*s)["uri"]);
        if (Str((*s)["auth"]["strategy"]) == "bearer") sink.token = Str((*s)["auth"]["token"]);
        if (const toml::table* h = (*s)["request"]["headers"].as_table()) {
          for (const auto& [hk, hv] : *h) {
            sink.headers.push_back(std::string(hk.str()) + ": " + hv.value_or(std::string()));
          }
        }
        if (auto n = (*s)["batch"]["max_events"].value<int64_t>(); n && *n > 0) {
          sink.max_events = static_cast<size_t>(*n);
        }
        sinks.push_back(std::move(sink));
      }
    }
    if (const toml::table* t = Section(root, "sources")) {
      for (const auto& [name, node] : *t) {
        const toml::table* s = node.as_table();
        if (!s || Str((*s)["type"]) != "file") continue;
        Source src;
        src.name = std::string(name.str());
        if (const toml::array* a = (*s)["include"].as_array()) {
          for (const auto& v : *a) src.include.push_back(v.value_or(std::string()));
        }
        src.from_end = Str((*s)["read_from"], "beginning") == "end";
        src.dev_inode = Str((*s)["fingerprint"]["strategy"]) == "device_and_inode";
        sources.push_back(std::move(src));
      }
    }
    const toml::table* sink_table = Section(root, "sinks");
    for (const Sink& sink : sinks) {
      std::set<std::string> reached;
      for (const std::string& in : Inputs(*(*sink_table)[sink.name].as_table())) {
        Reach(root, in, reached);
      }
      for (Source& src : sources) {
        if (reached.count(src.name)) src.sinks.push_back(&sink);
      }
    }
  } catch (const ConfigError& e) {
    std::cerr << e.reason << "\n";
    return kExitConfig;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bool once = Env("FAKE_VECTOR_ONCE") == "1";
  const int interval = std::atoi(Env("FAKE_VECTOR_INTERVAL_MS", "200").c_str());
  bool failed = false;
  while (!g_stop) {
    for (const Source& src : sources) {
      const fs::path cp_file = fs::path(data_dir) / src.name / "checkpoints.json";
      std::vector<CheckpointEntry> entries = ReadCheckpoints(cp_file);
      bool changed = false;
      for (const std::string& file : src.include) {
        auto fp = FingerprintOf(file, src.dev_inode);
        if (!fp) continue;
        CheckpointEntry* entry = nullptr;
        for (CheckpointEntry& e : entries) {
          if (e.fp && !(*e.fp < *fp) && !(*fp < *e.fp)) entry = &e;
        }
        auto text = ReadText(file);
        if (!text) continue;
        if (!entry) {
          entries.push_back(CheckpointEntry{fp->Json(), fp,
                                            src.from_end ? static_cast<int64_t>(text->size()) : 0,
                                            NowRFC3339()});
          entry = &entries.back();
          changed = true;
        }
        int64_t pos = entry->position;
        while (pos < static_cast<int64_t>(text->size())) {
          // New complete lines, at most one batch.
          size_t end = static_cast<size_t>(pos);
          size_t count = 0;
          size_t max_events = 1000;
          for (const Sink* s : src.sinks) max_events = std::min(max_events, s->max_events);
          while (count < max_events) {
            const size_t nl = text->find('\n', end);
            if (nl == std::string::npos) break;
            end = nl + 1;
            ++count;
          }
          if (count == 0) break;
          const std::string body = text->substr(static_cast<size_t>(pos), end - static_cast<size_t>(pos));
          bool ok = true;
          for (const Sink* s : src.sinks) ok = Post(*s, body) && ok;
          if (!ok) {
            failed = true;
            break;
          }
          pos = static_cast<int64_t>(end);
          entry->position = pos;
          entry->modified = NowRFC3339();
          changed = true;
        }
      }
      if (changed) WriteCheckpoints(cp_file, entries);
    }
    if (once) break;
    for (int waited = 0; waited < interval && !g_stop; waited += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  curl_global_cleanup();
  return once && failed ? 1 : 0;
}

void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::string log = Env("FAKE_VECTOR_ARGS_LOG"); !log.empty()) {
    std::ofstream out(log, std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) out << (i ? " " : "") << args[i];
    out << "\n";
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << Env("FAKE_VECTOR_VERSION", "vector 0.51.2 (x86_64-unknown-linux-gnu)") << "\n";
    return std::atoi(Env("FAKE_VECTOR_VERSION_STATUS", "0").c_str());
  }
  if (args.size() == 3 && args[0] == "validate" && args[1] == "--skip-healthchecks") {
    return Validate(args[2]);
  }
  if (args.size() >= 2 && args[0] == "--config") {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return Ship(args[1]);
  }
  std::cerr << "fake vector: unsupported arguments\n";
  return 2;
}
