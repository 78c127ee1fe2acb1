// Test helpers shared by the hook-file runtime tests.
#pragma once

#include <sys/stat.h>

#include <string>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::hooks::testing {

namespace fs = std::filesystem;

inline uint32_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

inline json::Value ParseFile(const fs::path& p) {
  auto v = json::Parse(testutil::ReadFileOrDie(p));
  EXPECT_TRUE(v) << p;
  return v ? *v : json::Value();
}

// The member at a path of keys, compact; "" when absent.
inline std::string At(const json::Value& doc, std::initializer_list<std::string_view> keys) {
  const json::Value* v = &doc;
  for (std::string_view key : keys) {
    v = v->Find(key);
    if (v == nullptr) return "";
  }
  return json::Encode(*v, json::WriteOptions{.indent = false, .keep_value_order = true});
}

inline std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const json::Member& m : v.members()) out.push_back(m.key);
  return out;
}

class HookFileTest : public testutil::TempHomeTest {
 protected:
  // The command prefix the frame writes in user mode for `platform`.
  std::string Prefix(const std::string& platform) const {
    return "'" + (UserBaseDir() / "hooks" / "wispen-hooks").string() + "' --platform " + platform +
           " --log '" + (UserBaseDir() / "logs" / "runtime.jsonl").string() + "' --config '" +
           (UserBaseDir() / "config.json").string() + "'";
  }
  // A JSON text of the command line, quotes and escapes included.
  static std::string Q(const std::string& s) {
    std::string out;
    json::AppendQuoted(out, s);
    return out;
  }
  fs::path Work() const { return fs::current_path(); }
};

}  // namespace wispen::endpoint::hooks::testing
