// File reads by program: which files a program opens to take in their
// content, judged from its name and argument words alone.
#include <algorithm>
#include <cctype>
#include <map>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

using Strings = std::vector<std::string>;

using detail::StartsWith;

using detail::EqualFold;

Reader Row(std::string values_short, Strings values_long, Strings flags_long = {},
           Strings script = {}) {
  Reader r;
  r.table.values = {std::move(values_short), std::move(values_long)};
  r.table.flags = {{}, std::move(flags_long)};
  r.script = std::move(script);
  return r;
}

// The read table, built on first use and only read afterwards.
const std::map<std::string, Reader, std::less<>>& ReadTable() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, Reader, std::less<>>();
    auto rows = [m](std::initializer_list<const char*> names, const Reader& r) {
      for (const char* n : names) (*m)[n] = r;
    };
    rows({"cat", "bzip2", "bunzip2", "bzcat", "lz4", "unlz4", "lz4cat"}, Row({}, {}));
    rows({"less"}, Row("bhjkoOpPtTxyz", {}));
    rows({"xxd"}, Row("cglnosR", {}));
    rows({"compress", "uncompress"}, Row("b", {}));
    rows({"scp"}, Row("cDFiJloPSX", {}));
    rows({"tac"}, Row("s", {"--separator"}));
    rows({"head"}, Row("nc", {"--lines", "--bytes"}));
    rows({"tail"},
         Row("ncs", {"--lines", "--bytes", "--pid", "--sleep-interval", "--max-unchanged-stats"}));
    rows({"more"}, Row("n", {"--lines"}));
    rows({"bat"}, Row("lHrm", {"--language", "--highlight-line", "--line-range", "--map-syntax",
                               "--theme", "--style", "--color", "--decorations", "--paging",
                               "--pager", "--wrap", "--tabs", "--terminal-width", "--file-name",
                               "--diff-context", "--italic-text", "--ignored-suffix"}));
    rows({"nl"}, Row("bdfhilnsvw", {"--body-numbering", "--section-delimiter", "--footer-numbering",
                                    "--header-numbering", "--line-increment", "--join-blank-lines",
                                    "--number-format", "--number-separator",
                                    "--starting-line-number", "--number-width"}));
    rows({"strings"},
         Row("nteTs", {"--bytes", "--radix", "--encoding", "--target", "--output-separator"}));
    rows({"od"},
         Row("AjNSt", {"--address-radix", "--skip-bytes", "--read-bytes", "--format", "--endian"}));
    rows({"hexdump"}, Row("nsef", {"--length", "--skip", "--format", "--format-file"}));
    rows({"base64", "base32"}, Row("wbo", {"--wrap", "--break", "--output"}));
    rows({"gzip", "gunzip", "zcat"}, Row("S", {"--suffix"}));
    rows({"xz", "unxz", "xzcat", "lzma", "unlzma", "lzcat"},
         Row("MSFCT", {"--suffix", "--format", "--check", "--threads", "--memlimit", "--memory",
                       "--block-size", "--block-list", "--memlimit-compress",
                       "--memlimit-decompress", "--memlimit-mt-decompress", "--flush-timeout"}));
    rows({"zstd", "unzstd", "zstdcat"}, Row("oTMB", {"--threads", "--memory", "--block-size"}));
    rows({"brotli"}, Row("oqwSC", {"--output", "--quality", "--lgwin", "--large_window", "--suffix",
                                   "--comment"}));
    rows({"grep"}, Row("efmABCdD",
                       {"--regexp", "--file", "--max-count", "--after-context", "--before-context",
                        "--context", "--directories", "--devices", "--include", "--exclude",
                        "--exclude-from", "--exclude-dir", "--label", "--binary-files"},
                       {}, {"e", "f", "--regexp", "--file"}));
    rows({"rg"}, Row("efgtTmABCjMEdr",
                     {"--regexp",
                      "--file",
                      "--glob",
                      "--iglob",
                      "--type",
                      "--type-not",
                      "--type-add",
                      "--type-clear",
                      "--max-count",
                      "--after-context",
                      "--before-context",
                      "--context",
                      "--threads",
                      "--max-columns",
                      "--encoding",
                      "--max-depth",
                      "--replace",
                      "--sort",
                      "--sortr",
                      "--color",
                      "--colors",
                      "--context-separator",
                      "--field-match-separator",
                      "--field-context-separator",
                      "--path-separator",
                      "--pre",
                      "--pre-glob",
                      "--regex-size-limit",
                      "--dfa-size-limit",
                      "--max-filesize",
                      "--ignore-file",
                      "--engine"},
                     {"--files", "--type-list"},
                     {"e", "f", "--regexp", "--file", "--files", "--type-list"}));
    rows({"awk"}, Row("FvfeilE",
                      {"--field-separator", "--assign", "--file", "--source", "--include", "--load",
                       "--exec"},
                      {}, {"f", "e", "E", "--file", "--source", "--exec"}));
    rows({"rsync"}, Row("BMTef", {"--rsh",
                                  "--rsync-path",
                                  "--password-file",
                                  "--exclude",
                                  "--include",
                                  "--exclude-from",
                                  "--include-from",
                                  "--files-from",
                                  "--filter",
                                  "--block-size",
                                  "--temp-dir",
                                  "--remote-option",
                                  "--max-size",
                                  "--min-size",
                                  "--port",
                                  "--log-file",
                                  "--log-file-format",
                                  "--out-format",
                                  "--chmod",
                                  "--chown",
                                  "--partial-dir",
                                  "--backup-dir",
                                  "--suffix",
                                  "--compare-dest",
                                  "--copy-dest",
                                  "--link-dest",
                                  "--timeout",
                                  "--contimeout",
                                  "--bwlimit",
                                  "--info",
                                  "--debug",
                                  "--compress-level",
                                  "--compress-choice",
                                  "--skip-compress",
                                  "--address",
                                  "--sockopts",
                                  "--iconv",
                                  "--checksum-choice",
                                  "--usermap",
                                  "--groupmap",
                                  "--max-delete",
                                  "--modify-window",
                                  "--write-batch",
                                  "--only-write-batch",
                                  "--read-batch",
                                  "--protocol",
                                  "--checksum-seed"}));
    return m;
  }();
  return *table;
}

struct OpensslCommand {
  Strings files, passwords;
  bool operands = false;
  Strings values;
};

const std::map<std::string, OpensslCommand, std::less<>>& OpensslTable() {
  static const auto* table = [] {
    const Strings provider = {"-provider-path", "-provider", "-provparam", "-propquery"};
    auto with_provider = [&provider](Strings v) {
      v.insert(v.end(), provider.begin(), provider.end());
      return v;
    };
    auto* m = new std::map<std::string, OpensslCommand, std::less<>>{
        {"asn1parse", {{"-in", "-oid", "-genconf"}, {}, false, {}}},
        {"cms",
         {{"-in", "-config", "-inkey", "-recip", "-certfile", "-content", "-CAfile", "-originator",
           "-verify_receipt"},
          {"-passin"},
          false,
          {}}},
        {"crl", {{"-in", "-key", "-gendelta", "-CAfile"}, {}, false, {}}},
        {"crl2pkcs7", {{"-in", "-certfile"}, {}, false, {}}},
        {"dgst",
         {{"-sign", "-verify", "-prverify", "-signature"},
          {"-passin"},
          true,
          with_provider({"-out", "-keyform", "-xoflen", "-sigopt", "-hmac", "-hmac-env", "-mac",
                         "-macopt", "-rand", "-writerand"})}},
        {"dsa", {{"-in"}, {"-passin", "-passout"}, false, {}}},
        {"ec", {{"-in"}, {"-passin", "-passout"}, false, {}}},
        {"enc", {{"-in", "-kfile"}, {"-pass"}, false, {}}},
        {"genpkey", {{"-paramfile", "-config"}, {"-pass"}, false, {}}},
        {"passwd", {{"-in"}, {}, false, {}}},
        {"pkcs7", {{"-in"}, {}, false, {}}},
        {"pkcs8", {{"-in"}, {"-passin", "-passout"}, false, {}}},
        {"pkey", {{"-in"}, {"-passin", "-passout"}, false, {}}},
        {"pkeyparam", {{"-in"}, {}, false, {}}},
        {"pkcs12",
         {{"-in", "-inkey", "-certfile", "-untrusted", "-CAfile"},
          {"-passin", "-passout"},
          false,
          {}}},
        {"pkeyutl", {{"-in", "-inkey", "-peerkey", "-sigfile", "-config"}, {"-passin"}, false, {}}},
        {"req", {{"-in", "-config", "-CA", "-CAkey", "-key"}, {"-passin", "-passout"}, false, {}}},
        {"rsa", {{"-in"}, {"-passin", "-passout"}, false, {}}},
        {"rsautl", {{"-in", "-inkey"}, {"-passin"}, false, {}}},
        {"s_client",
         {{"-cert", "-cert_chain", "-key", "-CAfile", "-requestCAfile", "-CRL", "-chainCAfile",
           "-verifyCAfile", "-xkey", "-xcert", "-xchain", "-sess_in", "-psk_session", "-early_data",
           "-ctlogfile", "-expected-rpks"},
          {"-pass"},
          false,
          {}}},
        {"s_server",
         {{"-cert",   "-cert2",       "-cert_chain",   "-key",           "-key2",
           "-dcert",  "-dcert_chain", "-dkey",         "-dhparam",       "-CAfile",
           "-CRL",    "-chainCAfile", "-verifyCAfile", "-xkey",          "-xcert",
           "-xchain", "-psk_session", "-status_file",  "-expected-rpks", "-srpvfile"},
          {"-pass"},
          false,
          {}}},
        {"smime",
         {{"-in", "-inkey", "-config", "-content", "-recip", "-certfile", "-CAfile"},
          {"-passin"},
          false,
          {}}},
        {"spkac", {{"-in", "-key"}, {"-passin"}, false, {}}},
        {"storeutl",
         {{},
          {"-passin"},
          true,
          with_provider({"-subject", "-issuer", "-serial", "-fingerprint", "-alias", "-out"})}},
        {"verify",
         {{"-trusted", "-CAfile", "-untrusted", "-CRLfile"},
          {},
          true,
          with_provider({"-nameopt", "-CApath", "-CAstore", "-policy", "-purpose", "-verify_name",
                         "-verify_depth", "-auth_level", "-attime", "-verify_hostname",
                         "-verify_email", "-verify_ip", "-vfyopt"})}},
        {"x509",
         {{"-in", "-key", "-signkey", "-CA", "-CAkey", "-force_pubkey", "-extfile"},
          {"-passin"},
          false,
          {}}},
    };
    return m;
  }();
  return *table;
}

bool Contains(const Strings& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<std::string> Texts(std::span<const Word> words) {
  std::vector<std::string> out;
  for (const Word& w : words) out.push_back(w.Unquoted);
  return out;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsXz(std::string_view p) {
  return p == "xz" || p == "unxz" || p == "xzcat" || p == "lzma" || p == "unlzma" || p == "lzcat";
}

}  // namespace

bool IsOption(const Word& word) { return word.Unquoted.size() >= 2 && word.Unquoted[0] == '-'; }

bool RemotePath(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return text.substr(0, colon).find('/') == std::string_view::npos;
}

std::vector<Word> WithoutAssignments(std::span<const Word> words) {
  std::vector<Word> out;
  for (const Word& w : words) {
    std::string_view s = w.Unquoted;
    size_t eq = s.find('=');
    bool assignment = false;
    if (eq != std::string_view::npos && eq > 0 && (IsAsciiLetter(s[0]) || s[0] == '_')) {
      assignment = std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
        return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_';
      });
    }
    if (!assignment) out.push_back(w);
  }
  return out;
}

const Reader* ReaderOf(std::string_view program) {
  const auto& table = ReadTable();
  auto it = table.find(program);
  return it == table.end() ? nullptr : &it->second;
}

std::vector<Word> Reader::Files(std::span<const Word> words) const {
  OptionTable::Result r = table.Parse(words);
  if (!script.empty() && !r.operands.empty()) {
    bool given = std::any_of(script.begin(), script.end(), [&r](const std::string& name) {
      return r.HasValue(name) || r.flags.count(name) > 0;
    });
    if (!given) r.operands.erase(r.operands.begin());
  }
  return std::move(r.operands);
}

std::vector<std::string> TarFiles(std::span<const Word> words) {
  TarBundle b = ReadTarBundle(words);
  if (b.present && !b.ok) return {};
  OptionTable::Result r = TarTable().Parse(words.subspan(b.present ? b.taken : 0));
  bool adds = b.letters.find_first_of("cru") != std::string::npos || r.Flag("c") || r.Flag("r") ||
              r.Flag("u") || r.Flag("--create") || r.Flag("--append") || r.Flag("--update");
  if (!adds) return {};
  return Texts(r.operands);
}

std::vector<std::string> ZipFiles(std::span<const Word> words) {
  static const Strings kValues = {"-b",
                                  "-t",
                                  "-tt",
                                  "-n",
                                  "-P",
                                  "-O",
                                  "-TT",
                                  "-s",
                                  "-ds",
                                  "-lf",
                                  "--temp-path",
                                  "--from-date",
                                  "--before-date",
                                  "--suffixes",
                                  "--password",
                                  "--output-file",
                                  "--unzip-command",
                                  "--split-size",
                                  "--dot-size",
                                  "--logfile-path"};
  std::vector<std::string> out;
  bool archive = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& s = words[i].Unquoted;
    if (s == "-x" || s == "--exclude") {
      while (i + 1 < words.size() && !IsOption(words[i + 1])) ++i;
      continue;
    }
    if (Contains(kValues, s)) {
      ++i;
      continue;
    }
    if (IsOption(words[i])) continue;
    if (!archive) {
      archive = true;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<std::string> JqFiles(std::span<const Word> words) {
  bool mark = false;
  std::vector<std::string> operands, extra;
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    std::string_view s = w.Unquoted;
    if (s == "--") {
      for (size_t k = i + 1; k < words.size(); ++k) operands.push_back(words[k].Unquoted);
      break;
    }
    if (s == "--args" || s == "--jsonargs") break;
    if (s == "--from-file") {
      mark = true;
      ++i;
    } else if (StartsWith(s, "--from-file=")) {
      mark = true;
    } else if (s == "--arg" || s == "--argjson") {
      i += 2;
    } else if (s == "--slurpfile" || s == "--rawfile") {
      if (i + 2 < words.size()) extra.push_back(words[i + 2].Unquoted);
      i += 2;
    } else if (s == "--indent" || s == "--library-path") {
      ++i;
    } else if (StartsWith(s, "--")) {
      // another long option, on its own
    } else if (s.size() >= 2 && s[0] == '-') {
      for (size_t b = 1; b < s.size(); ++b) {
        char c = s[b];
        if (!w.Known && (c == '$' || c == '`')) break;
        if (c == 'f') mark = true;
        if (c == 'f' || c == 'L') {
          if (b + 1 == s.size()) ++i;
          break;
        }
      }
    } else {
      operands.emplace_back(s);
    }
  }
  if (!mark && !operands.empty()) operands.erase(operands.begin());
  operands.insert(operands.end(), extra.begin(), extra.end());
  return operands;
}

std::vector<std::string> SocatFiles(std::span<const Word> words) {
  std::vector<std::string> out;
  int direction = 0;
  int number = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view s = words[i].Unquoted;
    if (number == 0 && s.size() >= 2 && s[0] == '-') {
      if (s == "-u") {
        direction = 1;
      } else if (s == "-U") {
        direction = 2;
      } else if (s.size() == 3 && s[1] == 'l' && s[2] == 'f') {
        ++i;
      }
      continue;
    }
    ++number;
    if (direction != 0 && number != direction) continue;
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view type = s.substr(0, colon);
    if (!EqualFold(type, "OPEN") && !EqualFold(type, "FILE") && !EqualFold(type, "GOPEN")) continue;
    std::string_view rest = s.substr(colon + 1);
    size_t comma = rest.find(',');
    std::string_view path = rest.substr(0, comma);
    bool writes = false;
    if (comma != std::string_view::npos) {
      std::string_view opts = rest.substr(comma + 1);
      while (true) {
        size_t next = opts.find(',');
        std::string_view opt = opts.substr(0, next);
        std::string_view name = opt.substr(0, opt.find('='));
        if (EqualFold(name, "wronly") || EqualFold(name, "trunc")) writes = true;
        if (next == std::string_view::npos) break;
        opts = opts.substr(next + 1);
      }
    }
    if (!writes) out.emplace_back(path);
  }
  return out;
}

std::string OpensslSubcommand(std::span<const Word> words) {
  static const Strings kDigests = {
      "blake2b512", "blake2s256", "md4",        "md5",        "mdc2",     "rmd160",   "ripemd160",
      "sha1",       "sha224",     "sha256",     "sha3-224",   "sha3-256", "sha3-384", "sha3-512",
      "sha384",     "sha512",     "sha512-224", "sha512-256", "shake128", "shake256", "sm3"};
  static const Strings kCiphers = {"aes-", "aria-", "bf",  "camellia-", "cast", "des",
                                   "idea", "rc2",   "rc4", "seed",      "sm4"};
  if (words.empty() || !words[0].Known) return {};
  std::string name = words[0].Text;
  if (name == "base64") {
    name = "enc";
  } else if (Contains(kDigests, name)) {
    name = "dgst";
  } else if (std::any_of(kCiphers.begin(), kCiphers.end(),
                         [&name](const std::string& p) { return StartsWith(name, p); })) {
    name = "enc";
  }
  return OpensslTable().count(name) > 0 ? name : std::string();
}

std::vector<std::string> OpensslFiles(std::span<const Word> words) {
  std::vector<std::string> out;
  std::string sub = OpensslSubcommand(words);
  if (sub.empty()) return out;
  const OpensslCommand& row = OpensslTable().find(sub)->second;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view s = words[i].Unquoted;
    if (!IsOption(words[i]) || s == "--") {
      if (!row.operands) continue;
      for (size_t k = s == "--" ? i + 1 : i; k < words.size(); ++k) {
        out.push_back(words[k].Unquoted);
      }
      break;
    }
    std::string_view body = s.substr(1);
    size_t eq = body.find('=');
    std::string_view bare = body.substr(0, eq);
    if (!bare.empty() && bare[0] == '-') bare.remove_prefix(1);
    std::string name = "-" + std::string(bare);
    bool file = Contains(row.files, name);
    bool password = Contains(row.passwords, name);
    if (!file && !password && !Contains(row.values, name)) continue;
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (i + 1 < words.size()) {
      value = words[++i].Unquoted;
    } else {
      break;
    }
    if (file && !value.empty() && value != "-") {
      out.push_back(std::move(value));
    } else if (password && value.size() > 5 && StartsWith(value, "file:")) {
      out.push_back(value.substr(5));
    }
  }
  return out;
}

Inputs ProgramInputs(std::string_view program, std::span<const Word> words, int first) {
  Inputs out;
  if (program.empty()) return out;
  if (program == "jq") {
    out.paths = JqFiles(words);
  } else if (program == "curl") {
    return CurlInputs(words, first);
  } else if (program == "wget") {
    return WgetInputs(words, first);
  } else if (program == "http" || program == "https" || program == "httpie" || program == "xh" ||
             program == "xhs") {
    return HttpieInputs(words, first);
  } else if (IsXz(program)) {
    out.paths = Texts(ReaderOf(program)->Files(words));
    for (const Word& w : words) {
      std::string_view s = w.Unquoted;
      if (s == "--") break;
      size_t eq = s.find('=');
      if (!StartsWith(s, "--files0=") && !StartsWith(s, "--files=")) continue;
      if (eq + 1 >= s.size()) continue;
      std::string path(s.substr(eq + 1));
      if (!Contains(out.paths, path)) out.paths.push_back(std::move(path));
    }
  } else if (program == "cp" || program == "install") {
    CopySplit split = CopyOperands(program, words);
    if (split.ok) out.paths = Texts(split.sources);
  } else if (program == "gh") {
    if (words.size() >= 2 && words[0].Known && words[0].Text == "gist" && words[1].Known &&
        words[1].Text == "create") {
      static const OptionTable* gist = [] {
        auto* t = new OptionTable();
        t->values = {"df", {"--desc", "--filename"}};
        return t;
      }();
      out.paths = Texts(gist->Parse(words.subspan(2)).operands);
    }
  } else if (program == "tar") {
    out.paths = TarFiles(words);
  } else if (program == "zip") {
    out.paths = ZipFiles(words);
  } else if (program == "scp" || program == "rsync") {
    std::vector<Word> operands = ReaderOf(program)->Files(words);
    if (operands.size() >= 2) {
      for (size_t i = 0; i + 1 < operands.size(); ++i) {
        if (!RemotePath(operands[i].Unquoted)) out.paths.push_back(operands[i].Unquoted);
      }
    }
  } else if (program == "sed") {
    ScriptFilesResult s = ScriptFiles(program, words);
    if (!s.in_place) out.paths = Texts(s.files);
  } else if (program == "socat") {
    out.paths = SocatFiles(words);
  } else if (program == "openssl") {
    out.paths = OpensslFiles(words);
  } else if (const Reader* row = ReaderOf(program)) {
    std::vector<Word> files = row->Files(words);
    if (program == "xxd" || program == "lz4" || program == "unlz4") {
      if (files.size() > 1) files.resize(1);
    } else if (program == "awk") {
      files = WithoutAssignments(files);
    } else if (program == "less" || program == "more" || program == "tail") {
      std::erase_if(files, [](const Word& w) { return StartsWith(w.Unquoted, "+"); });
    }
    out.paths = Texts(files);
  }
  return out;
}

Inputs CommandInputs(const Command& cmd) {
  if (cmd.unwrapped.name.empty()) return {};
  size_t at = std::min(cmd.unwrapped.at + 1, cmd.Argv.size());
  return ProgramInputs(cmd.unwrapped.program, std::span<const Word>(cmd.Argv).subspan(at),
                       static_cast<int>(at));
}

std::vector<std::vector<FileRead>> DirectReads(std::span<const Command> commands) {
  std::vector<std::vector<FileRead>> out;
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string& p = commands[i].unwrapped.program;
    // Script interpreters read what their inline script opens, which the
    // inline-script analysis reports; their words are not files to read.
    if (ScriptLanguage(p) != nullptr) {
      std::vector<FileRead> reads = InlineReads(commands[i]);
      if (reads.empty()) continue;
      if (out.empty()) out.assign(commands.size(), {});
      out[i] = std::move(reads);
      continue;
    }
    for (std::string& path : CommandInputs(commands[i]).paths) {
      if (!IsFile(path) || StartsWith(path, "<(")) continue;
      if (out.empty()) out.assign(commands.size(), {});
      std::vector<FileRead>& reads = out[i];
      bool seen = std::any_of(reads.begin(), reads.end(),
                              [&path](const FileRead& r) { return r.Path == path; });
      if (!seen) reads.push_back({std::move(path), "direct", false});
    }
  }
  return out;
}

}  // namespace wispen::morvellanobserve::shellcmd::detail
