// Test support for the destination packs: running a pack's shell script with
// the system's sh, curl and gzip on a PATH the test controls (with recording
// stand-ins of the cloud command-line tools and a fixed clock), a loopback
// HTTP intake that records what it is sent, and a small XML element reader
// on the service layer's XML parser. Test-only; knows no pack.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/sys/process.h"

namespace wispen::endpoint::siempack::packtest {

// The clock every script run by a ScriptBox sees: 2026-01-02T03:04:05Z.
inline constexpr long long kFixedUnixTime = 1767323045;
inline constexpr std::string_view kFixedCompactTime = "20260102T030405Z";

// A folder of programs that is a script's whole PATH: links to the real
// tools a pack script uses (sh, curl, gzip, sed, ...), a `date` fixed at
// kFixedUnixTime, and recording stand-ins added by the test.
class ScriptBox {
 public:
  explicit ScriptBox(std::filesystem::path root);

  // Adds a stand-in `name` that records each call's arguments, writes
  // `output` to standard output, and exits with `status`.
  void Fake(const std::string& name, const std::string& output = "", int status = 0);
  // Puts a recording wrapper in front of the real tool `name`: each call's
  // arguments are recorded, then the real program runs with them.
  void Record(const std::string& name);
  // Removes a program from the folder (a link or a stand-in).
  void Remove(const std::string& name);
  // The argument lists of every call of stand-in `name`, in order.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const;

  // Starts `argv` as Run does, without waiting; its output is dropped. The
  // caller reaps it (sys::WaitPid).
  Result<int> Start(const std::vector<std::string>& argv, std::vector<std::string> env) const;
  // Runs `argv` with exactly `env` plus PATH (this folder), HOME and TMPDIR.
  sys::RunResult Run(const std::vector<std::string>& argv, std::vector<std::string> env,
                     std::string_view input = {}) const;

  const std::filesystem::path& Bin() const { return bin_; }
  const std::filesystem::path& Tmp() const { return tmp_; }

 private:
  std::filesystem::path root_, bin_, calls_, tmp_;
};

// One request the intake received.
struct Request {
  std::string method, path, body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string Header(std::string_view name) const;
};

// An HTTP server on 127.0.0.1 answering every path with a set status and
// body, recording each request.
class Intake {
 public:
  Intake();
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  std::string URL(std::string_view path = "/") const;
  void Answer(int status, std::string body);
  // While held, requests are recorded on arrival but not answered.
  void Hold();
  void Release();
  // Waits up to ten seconds for at least `n` requests; false on time-out.
  bool WaitForRequests(size_t n) const;
  std::vector<Request> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An XML element with its attributes, text and child elements.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;  // the element's own character data, concatenated
  std::vector<Element> children;

  // The children named `name`.
  std::vector<const Element*> All(std::string_view name) const;
  // The first child named `name`, or null.
  const Element* First(std::string_view name) const;
};

// The root element of a well-formed document; a document declaring an
// entity, or one that is not well formed, fails with the parser's message
// and line.
Result<Element> ParseXml(std::string_view text);

// The value at `path` below `v`: object members by key, array elements by
// decimal index; a null value when a step is missing.
const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> path);

}  // namespace wispen::endpoint::siempack::packtest
