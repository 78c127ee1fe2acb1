#include "internal/endpoint/siempack/packtest/packtest.h"

#include <expat.h>
#include <fmt/core.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/shell/quote.h"
#include "lib/sys/spawn.h"

namespace wispen::endpoint::siempack::packtest {

namespace fs = std::filesystem;

namespace {

// The real programs the pack scripts use.
constexpr std::string_view kTools[] = {"sh",    "cat",   "curl", "gzip", "sed",   "head",
                                       "mktemp", "rm",   "tr",   "grep", "mkdir", "env"};

void WriteText(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ScriptBox::ScriptBox(fs::path root)
    : root_(std::move(root)), bin_(root_ / "bin"), calls_(root_ / "calls"), tmp_(root_ / "tmp") {
  fs::create_directories(bin_);
  fs::create_directories(calls_);
  fs::create_directories(tmp_);
  sys::LookPathOptions system_path;
  system_path.path_default = "/usr/bin:/bin";
  for (std::string_view tool : kTools) {
    auto found = sys::LookPath(tool, system_path);
    if (!found) found = "/usr/bin/" + std::string(tool);
    std::error_code ec;
    fs::create_symlink(*found, bin_ / std::string(tool), ec);
  }
  auto real_date = sys::LookPath("date");
  WriteText(bin_ / "date",
            fmt::format("#!/bin/sh\nexec {} -u -d @{} \"$@\"\n",
                        shell::SingleQuote(real_date ? *real_date : "/usr/bin/date"), kFixedUnixTime),
            fs::perms(0755));
}

void ScriptBox::Fake(const std::string& name, const std::string& output, int status) {
  const fs::path record = calls_ / name;
  const fs::path out = calls_ / (name + ".out");
  WriteText(out, output, fs::perms(0644));
  Remove(name);
  WriteText(bin_ / name,
            fmt::format("#!/bin/sh\n"
                        "{{ for a in \"$@\"; do printf '%s\\000' \"$a\"; done; printf '\\036'; }} "
                        ">> {}\n"
                        "cat {}\n"
                        "exit {}\n",
                        shell::SingleQuote(record.string()), shell::SingleQuote(out.string()), status),
            fs::perms(0755));
}

void ScriptBox::Record(const std::string& name) {
  std::error_code ec;
  const fs::path real = fs::read_symlink(bin_ / name, ec);
  if (ec) return;
  Remove(name);
  WriteText(bin_ / name,
            fmt::format("#!/bin/sh\n"
                        "{{ for a in \"$@\"; do printf '%s\\000' \"$a\"; done; printf '\\036'; }} "
                        ">> {}\n"
                        "exec {} \"$@\"\n",
                        shell::SingleQuote((calls_ / name).string()), shell::SingleQuote(real.string())),
            fs::perms(0755));
}

void ScriptBox::Remove(const std::string& name) {
  std::error_code ec;
  fs::remove(bin_ / name, ec);
}

std::vector<std::vector<std::string>> ScriptBox::Calls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  const std::string text = ReadText(calls_ / name);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\036', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> args;
    std::string_view call(text.data() + start, end - start);
    size_t a = 0;
    while (a < call.size()) {
      size_t nul = call.find('\0', a);
      if (nul == std::string_view::npos) nul = call.size();
      args.emplace_back(call.substr(a, nul - a));
      a = nul + 1;
    }
    calls.push_back(std::move(args));
    start = end + 1;
  }
  return calls;
}

namespace {

std::vector<std::string> BoxEnv(std::vector<std::string> env, const fs::path& bin,
                                const fs::path& root, const fs::path& tmp) {
  env.push_back("PATH=" + bin.string());
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("TMPDIR=" + tmp.string());
  return env;
}

}  // namespace

Result<int> ScriptBox::Start(const std::vector<std::string>& argv,
                             std::vector<std::string> env) const {
  sys::SpawnOptions o;
  o.argv = argv;
  o.env = BoxEnv(std::move(env), bin_, root_, tmp_);
  auto pid = sys::Spawn(o);
  if (!pid) return pid.error();
  return static_cast<int>(*pid);
}

sys::RunResult ScriptBox::Run(const std::vector<std::string>& argv, std::vector<std::string> env,
                              std::string_view input) const {
  sys::RunOptions o;
  o.argv = argv;
  o.env = BoxEnv(std::move(env), bin_, root_, tmp_);
  if (!input.empty()) o.input = input;
  o.stderr_to = sys::RunOptions::Stderr::kCapture;
  o.deadline = std::chrono::seconds(60);
  return sys::RunProgram(o);
}

std::string Request::Header(std::string_view name) const {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

struct Intake::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable released;
  bool held = false;
  int status = 200;
  std::string body = "{\"text\":\"Success\",\"code\":0}";
  std::vector<Request> requests;
};

Intake::Intake() : impl_(std::make_unique<Impl>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      r.headers.emplace(key, v);
    }
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->requests.push_back(std::move(r));
    impl_->released.wait(lock, [this] { return !impl_->held; });
    res.status = impl_->status;
    res.set_content(impl_->body, "application/json");
  };
  impl_->server.Post(".*", handle);
  impl_->server.Put(".*", handle);
  impl_->server.Get(".*", handle);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Intake::~Intake() {
  Release();
  impl_->server.stop();
  impl_->thread.join();
}

std::string Intake::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, path);
}

void Intake::Answer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}

void Intake::Hold() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->held = true;
}

void Intake::Release() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->held = false;
  }
  impl_->released.notify_all();
}

bool Intake::WaitForRequests(size_t n) const {
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      if (impl_->requests.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<Request> Intake::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::vector<const Element*> Element::All(std::string_view want) const {
  std::vector<const Element*> out;
  for (const Element& c : children) {
    if (c.name == want) out.push_back(&c);
  }
  return out;
}

const Element* Element::First(std::string_view want) const {
  for (const Element& c : children) {
    if (c.name == want) return &c;
  }
  return nullptr;
}

namespace {

struct XmlParse {
  XML_Parser parser = nullptr;
  Element root;
  std::vector<Element*> open;
  bool entity = false;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* p = static_cast<XmlParse*>(data);
  Element e;
  e.name = name;
  for (int i = 0; attrs[i] != nullptr; i += 2) e.attributes[attrs[i]] = attrs[i + 1];
  if (p->open.empty()) {
    p->root = std::move(e);
    p->open.push_back(&p->root);
    return;
  }
  Element* parent = p->open.back();
  parent->children.push_back(std::move(e));
  p->open.push_back(&parent->children.back());
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* p = static_cast<XmlParse*>(data);
  if (!p->open.empty()) p->open.pop_back();
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* p = static_cast<XmlParse*>(data);
  if (!p->open.empty()) p->open.back()->text.append(s, static_cast<size_t>(len));
}

void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int,
                          const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* p = static_cast<XmlParse*>(data);
  p->entity = true;
  XML_StopParser(p->parser, XML_FALSE);
}

}  // namespace

Result<Element> ParseXml(std::string_view text) {
  XmlParse p;
  p.parser = XML_ParserCreate("UTF-8");
  if (p.parser == nullptr) return Error("xml: cannot create a parser");
  XML_SetUserData(p.parser, &p);
  XML_SetElementHandler(p.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p.parser, OnText);
  XML_SetEntityDeclHandler(p.parser, OnEntityDecl);
  XML_SetParamEntityParsing(p.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const bool ok = XML_Parse(p.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) ==
                  XML_STATUS_OK;
  std::string message;
  if (!ok) {
    message = fmt::format("xml: line {}: {}", XML_GetCurrentLineNumber(p.parser),
                          XML_ErrorString(XML_GetErrorCode(p.parser)));
  }
  XML_ParserFree(p.parser);
  if (p.entity) return Error("xml: the document declares an entity");
  if (!ok) return Error(message);
  return p.root;
}

const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value kNull;
  const json::Value* cur = &v;
  for (std::string_view step : path) {
    if (cur->is_array()) {
      size_t i = 0;
      auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), i);
      if (ec != std::errc() || end != step.data() + step.size() || i >= cur->items().size()) {
        return kNull;
      }
      cur = &cur->items()[i];
      continue;
    }
    cur = cur->Find(step);
    if (cur == nullptr) return kNull;
  }
  return *cur;
}

}  // namespace wispen::endpoint::siempack::packtest
