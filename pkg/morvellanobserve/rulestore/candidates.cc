#include "pkg/morvellanobserve/rulestore/candidates.h"

#include <algorithm>
#include <map>
#include <set>

#include "lib/regex/regex.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace wispen::morvellanobserve::rulestore {

namespace {

const regex::Regex& Pattern(int which) {
  static const regex::Regex* patterns[3] = {
      new regex::Regex(*regex::Regex::Compile(
          R"((?i)(secret|credential|passw(or)?d|passphrase|token|api[_-]?key|private[_-]?key|service[_-]?account|oauth|htpasswd|wallet|keystore|\.(pem|p12|pfx|jks|key|kdb|ovpn|tfvars|asc)$|^id_[a-z0-9_]+$|^auth\.json$))")),
      new regex::Regex(*regex::Regex::Compile(
          R"((?i)(\.(go|py|rb|js|jsx|mjs|cjs|ts|tsx|java|kt|rs|c|cc|cpp|h|hpp|cs|php|swift|scala|ex|exs|sh|md|mdx|rst|txt|html|css|scss|svg|png|jpg|jpeg|gif|lock|sum|pub|example|sample|template|dist|tmpl|schema)$|[._-](test|spec)\.|\.d\.ts$|\.(rule|catalog|predicates)\.ya?ml$))")),
      new regex::Regex(*regex::Regex::Compile(R"((:(raw|[0-9][0-9,+-]*))+$)")),
  };
  return *patterns[which];
}

std::string WithoutLocation(const std::string& path) {
  if (auto m = Pattern(2).FindIndex(path)) return path.substr(0, static_cast<size_t>(m->first));
  return path;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::vector<std::string> PathsReadBy(const Event& e) {
  if (e.event.action == "file.read" && e.file) return {e.file->path};
  std::vector<std::string> out;
  if (e.command && !e.command->command.empty()) {
    shellcmd::Analysis a = shellcmd::Read(e.command->command);
    for (const auto& reads : a.FileReads)
      for (const auto& r : reads) out.push_back(r.Path);
  }
  return out;
}

std::vector<Candidate> Candidates(const std::vector<std::string>& paths,
                                  const std::vector<StoreLookup>& catalogs) {
  std::vector<Candidate> out;
  std::map<std::string, size_t> by_name;
  std::set<std::string> met;
  for (const auto& raw : paths) {
    std::string path = WithoutLocation(raw);
    if (path.empty() || !met.insert(path).second) continue;
    auto cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (!Pattern(0).MatchString(name) || Pattern(1).MatchString(name)) continue;
    bool known = false;
    for (const auto& owns : catalogs)
      if (owns(path)) {
        known = true;
        break;
      }
    if (known) continue;
    std::string key = Lower(name);
    auto [it, fresh] = by_name.emplace(key, out.size());
    if (fresh) out.push_back({key, 0, path});
    ++out[it->second].reads;
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return a.reads != b.reads ? a.reads > b.reads : a.name < b.name;
  });
  return out;
}

}  // namespace wispen::morvellanobserve::rulestore
