// The file server over the embedded application.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal/endpoint/dashboard/server/server.h"

namespace wispen::endpoint::dashboard::server {

namespace {

std::string_view ContentType(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},               {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},          {".png", "image/png"},
  };
  for (const Type& t : kTypes) {
    if (name.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace

std::string_view RuntimeLogoFile(runtimes::catalog::Runtime r) {
  static auto* names = new std::array<std::string, runtimes::catalog::kRuntimeCount>();
  std::string& name = (*names)[static_cast<size_t>(r)];
  if (name.empty()) {
    name = "runtime-logos/" + std::string(runtimes::catalog::Describe(r).logo) + ".svg";
  }
  return name;
}

std::string_view RuntimeLogosScript() {
  static const std::string* script = [] {
    std::vector<std::string_view> names;
    runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
      if (!d.logo.empty() && std::find(names.begin(), names.end(), d.logo) == names.end()) {
        names.push_back(d.logo);
      }
    });
    auto* out = new std::string(
        "// Written by the dashboard server from its runtime catalogue: the runtimes\n"
        "// whose logos it serves as /runtime-logos/NAME.svg.\n"
        "window.WISPEN_RUNTIME_LOGOS = [");
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) *out += ", ";
      *out += '"';
      *out += names[i];
      *out += '"';
    }
    *out += "];\n";
    return out;
  }();
  return *script;
}

void serveStatic(const Incoming& r, Answer& w) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.status = 405;
    w.body = "405 method not allowed\n";
    return;
  }
  std::string_view path = r.path;
  std::string_view rel = path == "/" ? std::string_view("index.html") : path.substr(1);
  if (path.starts_with("/") && rel == "runtime-logos.js") {
    w.Set("Content-Type", std::string(ContentType(rel)));
    w.status = 200;
    if (r.method == "GET") w.body = std::string(RuntimeLogosScript());
    return;
  }
  const auto& files = StaticFiles();
  auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == rel; });
  if (!path.starts_with("/") || it == files.end()) {
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.status = 404;
    w.body = "404 page not found\n";
    return;
  }
  w.Set("Content-Type", std::string(ContentType(rel)));
  w.status = 200;
  if (r.method == "GET") w.body = std::string(it->second);
}

}  // namespace wispen::endpoint::dashboard::server
