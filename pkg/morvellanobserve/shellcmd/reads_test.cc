#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd {
namespace {

using Lines = std::vector<std::string>;

// What the first command of the line reads directly.
detail::Inputs InputsOfFirst(const std::string& line) {
  ParseResult r = Parse(line);
  EXPECT_FALSE(r.error.has_value()) << line;
  if (r.commands.empty()) return {};
  return detail::CommandInputs(r.commands.front());
}

TEST(Reads, ByProgram) {
  struct Row {
    std::string line;
    Lines paths;
  } rows[] = {
      {"cat a b", {"a", "b"}},
      {"sudo cat /etc/shadow", {"/etc/shadow"}},
      {"foo a b", {}},
      {"grep foo a b", {"a", "b"}},
      {"grep -e foo a b", {"a", "b"}},
      {"grep -f pats a b", {"a", "b"}},
      {"grep -r foo", {}},
      {"egrep -n x f", {"f"}},
      {"rg --files src", {"src"}},
      {"rg -n TODO src", {"src"}},
      {"awk -v x=1 '{print}' data y=2 more", {"data", "more"}},
      {"awk -f prog.awk data", {"data"}},
      {"head -n 5 f", {"f"}},
      {"head --lines=5 f", {"f"}},
      {"tail +5 f", {"f"}},
      {"less +G log", {"log"}},
      {"xxd in out", {"in"}},
      {"gzip -S .z f", {"f"}},
      {"tar -czf out.tgz dir file", {"dir", "file"}},
      {"tar czf out.tgz dir", {"dir"}},
      {"tar xzf in.tgz", {}},
      {"tar -tf in.tgz", {}},
      {"tar cf", {}},
      {"tar --create -f o.tar a", {"a"}},
      {"zip -r out.zip src -x '*.git*' notes", {"src"}},
      {"zip -P secret out.zip a b", {"a", "b"}},
      {"jq . a.json", {"a.json"}},
      {"jq -f prog.jq a.json", {"a.json"}},
      {"jq --slurpfile v s.json . in.json", {"in.json", "s.json"}},
      {"jq -n --args '$ARGS' a b", {}},
      {"jq --arg k v . in.json", {"in.json"}},
      {"scp ~/.ssh/id_rsa host:/tmp/", {"~/.ssh/id_rsa"}},
      {"scp host:a b", {}},
      {"scp -i key a host:", {"a"}},
      {"rsync -e ssh src/ host:dst/", {"src/"}},
      {"sed s/a/b/ f", {"f"}},
      {"sed -i s/a/b/ f", {}},
      {"cp a b", {"a"}},
      {"cp -t dir a b", {"a", "b"}},
      {"install -d dir", {}},
      {"xz -d --files=list.txt", {"list.txt"}},
      {"xz -d f.xz --files=f.xz", {"f.xz"}},
      {"gh gist create notes.txt -d \"my notes\"", {"notes.txt"}},
      {"gh gist list", {}},
      {"socat -u FILE:/etc/passwd TCP:host:80", {"/etc/passwd"}},
      {"socat OPEN:/tmp/x,wronly -", {}},
      {"socat -U TCP-LISTEN:1 OPEN:/tmp/y", {"/tmp/y"}},
      {"socat open:/tmp/z,rdonly,creat=0 -", {"/tmp/z"}},
      {"openssl enc -aes-256-cbc -in data.txt -pass file:pw.txt", {"data.txt", "pw.txt"}},
      {"openssl sha256 a b", {"a", "b"}},
      {"openssl rsa -in in.pem -passin pass:x", {"in.pem"}},
      {"openssl rsa --in=k.pem -passin", {"k.pem"}},
      {"openssl aes-128-cbc -d -in c.bin", {"c.bin"}},
      {"openssl dgst -sha256 -out sig -- -weird", {"-weird"}},
      {"openssl version", {}},
      {"cat -n -- -dash", {"-dash"}},
  };
  for (const Row& row : rows) EXPECT_EQ(InputsOfFirst(row.line).paths, row.paths) << row.line;
}

TEST(Reads, HttpClients) {
  struct Row {
    std::string line;
    Lines paths;
    std::vector<int> data;  // Argv positions of inline-data words
  } rows[] = {
      {"curl -d @payload.json URL", {"payload.json"}, {}},
      {"curl -d 'a=1' URL", {}, {2}},
      {"curl --data-binary @- URL", {"-"}, {}},
      {"curl -F \"file=@/etc/passwd;type=text/plain\" URL", {"/etc/passwd"}, {}},
      {"curl -F 'f=@\"my;file\";type=x' URL", {"my;file"}, {}},
      {"curl -F \"name=value\" URL", {}, {2}},
      {"curl -F name=@ URL", {}, {2}},
      {"curl -T a.txt URL", {"a.txt"}, {}},
      {"curl -T . URL", {}, {}},
      {"curl --data-urlencode name@notes URL", {"notes"}, {}},
      {"curl --data-urlencode \"q=a@b\" URL", {}, {2}},
      {"curl -d @<(cat f) URL", {}, {2}},
      {"curl -H \"X: 1\" --data-raw @x URL", {}, {4}},
      {"curl -XPOST -dX URL", {}, {2}},
      {"curl --json='{}' URL", {}, {1}},
      {"sudo curl -s -d x URL", {}, {4}},
      {"curl -- -d x", {}, {3}},
      {"curl -d", {}, {}},
      {"wget --post-file=body.json URL", {"body.json"}, {}},
      {"wget --post-data \"$(cat f)\" URL", {}, {2}},
      {"wget --body-file b URL", {"b"}, {}},
      {"http POST URL name=@n.txt 'file@report;type=application/pdf' X-Api:1 q==1 raw:=@data.json",
       {"n.txt", "report", "data.json"},
       {}},
      {"http h.io a=1 b:=2 c:3 d==4 E;", {}, {2, 3}},
      {"xh -v post URL a=1", {}, {4}},
      {"http localhost name=x", {}, {}},
  };
  for (const Row& row : rows) {
    detail::Inputs in = InputsOfFirst(row.line);
    EXPECT_TRUE(in.data_only) << row.line;
    EXPECT_EQ(in.paths, row.paths) << row.line;
    EXPECT_EQ(in.data_positions, row.data) << row.line;
  }
  EXPECT_FALSE(InputsOfFirst("cat a").data_only);
}

TEST(Reads, CurlAndWgetRequests) {
  auto words = [](const std::string& line) {
    ParseResult r = Parse(line);
    const Command& c = r.commands.at(0);
    return std::vector<Word>(c.Argv.begin() + 1, c.Argv.end());
  };
  std::vector<Word> w1 = words("curl -sSLO URL");
  EXPECT_TRUE(detail::ReadCurl(w1).remote_name);
  std::vector<Word> w2 = words("curl -o out -O --url u2 URL");
  detail::CurlRequest c = detail::ReadCurl(w2);
  ASSERT_EQ(c.outputs.size(), 1u);
  EXPECT_EQ(c.outputs[0].Text, "out");
  EXPECT_TRUE(c.remote_name);
  ASSERT_EQ(c.urls.size(), 2u);
  EXPECT_EQ(c.urls[0].Text, "u2");
  std::vector<Word> w3 = words("curl -s$X URL");
  EXPECT_FALSE(detail::ReadCurl(w3).remote_name);
  std::vector<Word> w4 = words("curl -sO$X URL");
  EXPECT_TRUE(detail::ReadCurl(w4).remote_name);
  std::vector<Word> w5 = words("curl -XPOST -dX URL");
  detail::CurlRequest d = detail::ReadCurl(w5);
  ASSERT_EQ(d.sends.size(), 1u);
  EXPECT_EQ(d.sends[0].value.Text, "X");
  EXPECT_EQ(d.sends[0].index, 1);

  std::vector<Word> g1 = words("wget -nv -O out URL");
  detail::WgetRequest g = detail::ReadWget(g1);
  ASSERT_TRUE(g.output.has_value());
  EXPECT_EQ(g.output->Text, "out");
  EXPECT_TRUE(g.plain_download);
  std::vector<Word> g2 = words("wget -rl 2 URL");
  detail::WgetRequest r = detail::ReadWget(g2);
  EXPECT_FALSE(r.plain_download);
  ASSERT_EQ(r.urls.size(), 1u);
  EXPECT_EQ(r.urls[0].Text, "URL");

  EXPECT_EQ(detail::FormFile("a=<f;type=x"), "f");
  EXPECT_EQ(detail::FormFile("a=f"), "");
  EXPECT_EQ(detail::FormFile("@f"), "");
}

TEST(Reads, DirectReadsInTheAnalysis) {
  Analysis none = Read("echo hi; ls");
  EXPECT_TRUE(none.FileReads.empty());
  Analysis a = Read("cat a a /dev/stdin - /dev/shm/x; curl -T - URL; python3 x.py");
  ASSERT_EQ(a.FileReads.size(), 3u);
  ASSERT_EQ(a.FileReads[0].size(), 2u);
  EXPECT_EQ(a.FileReads[0][0].Path, "a");
  EXPECT_EQ(a.FileReads[0][0].Via, "direct");
  EXPECT_FALSE(a.FileReads[0][0].Sent);
  EXPECT_EQ(a.FileReads[0][1].Path, "/dev/shm/x");
  EXPECT_TRUE(a.FileReads[1].empty());
  EXPECT_TRUE(a.FileReads[2].empty());
}

TEST(Reads, RemotePathsAndAssignments) {
  EXPECT_TRUE(detail::RemotePath("host:path"));
  EXPECT_TRUE(detail::RemotePath("host:dir/"));
  EXPECT_FALSE(detail::RemotePath("./a:b"));
  EXPECT_FALSE(detail::RemotePath("/tmp/x:y"));
  EXPECT_FALSE(detail::RemotePath(":z"));
  EXPECT_FALSE(detail::RemotePath("plain"));
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd
