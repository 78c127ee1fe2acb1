#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd {
namespace {

using Lines = std::vector<std::string>;

// Every write of every command of the line, as "op path", with " ~" after
// a path that is not exact.
Lines WritesOfLine(const std::string& line) {
  ParseResult r = Parse(line);
  EXPECT_FALSE(r.error.has_value()) << line;
  Lines out;
  for (const Command& c : r.commands) {
    for (const detail::Write& w : detail::Writes(c)) {
      out.push_back(w.effect.Op + " " + w.effect.Path + (w.exact ? "" : " ~"));
    }
  }
  return out;
}

TEST(Writes, RedirectionsAndPrograms) {
  struct Row {
    std::string line;
    Lines writes;
  } rows[] = {
      // Redirections.
      {"echo x > out.txt 2> err.log", {"write out.txt", "write err.log"}},
      {"cmd >> log &>> both", {"append log", "append both"}},
      {"cmd >& out.log", {"write out.log"}},
      {"cmd >&2; cmd >&-; cmd >& $F; cmd 2>&1", {}},
      {"cmd > /dev/null; cmd > -; cmd <> f; cmd < in; cmd > /dev/tcp/h/80", {}},
      {"cmd > /dev/shm/x >| forced", {"write /dev/shm/x", "write forced"}},
      {"cmd > ~/.bashrc", {"write ~/.bashrc ~"}},
      {"{ a; b; } > grouped", {"write grouped"}},
      // Removal, creation, truncation.
      {"rm -rf build dist", {"delete build", "delete dist"}},
      {"rm --ver x", {}},
      {"rm -- -f", {"delete -f"}},
      {"unlink a; git rm --cached a.txt", {"delete a", "delete a.txt"}},
      {"git -C repo rm a.txt", {}},
      {"shred -u secret.txt; shred -n 3 f", {"delete secret.txt", "write f"}},
      {"touch -r ref.txt new.txt", {"touch new.txt"}},
      {"truncate -s 0 log.txt", {"truncate log.txt"}},
      {"tee -a log.txt; tee --app l2; tee out", {"append log.txt", "append l2", "write out"}},
      {"sudo tee /etc/hosts", {"write /etc/hosts"}},
      // Copies.
      {"cp a.txt b.txt", {"write b.txt"}},
      {"cp a.txt dir/", {"write dir/a.txt"}},
      {"cp a b c dest", {"write dest/a", "write dest/b", "write dest/c"}},
      {"cp -t dest a b", {"write dest/a", "write dest/b"}},
      {"cp --target-directory=dest a b", {"write dest/a", "write dest/b"}},
      {"cp -t d1 --target-directory=d2 a", {"write d1/a"}},
      {"cp --parents src/x.c out", {"write out/src/x.c"}},
      {"cp --parents x/../y.txt out", {"write out/y.txt"}},
      {"cp -T a b", {"write b"}},
      {"cp -T a b c; cp -T -t d a b", {}},
      {"cp --re a b", {}},
      {"cp a .; cp a ..", {"write a", "write ../a"}},
      {"cp \"$SRC\" out/", {"write out/$SRC ~"}},
      {"cp a \"$D\"", {"write $D ~"}},
      {"cp only", {}},
      {"cp . .. dest", {}},
      {"mv a.txt b.txt", {"move_from a.txt", "move_to b.txt"}},
      {"mv a b dir", {"move_from a", "move_from b", "move_to dir/a", "move_to dir/b"}},
      {"git mv old.go new.go", {"move_from old.go", "move_to new.go"}},
      {"git mv -n a b", {}},
      {"ln -s /opt/tool/bin/x", {"link x"}},
      {"ln -s target name", {"link name"}},
      {"install -d dir", {}},
      {"install -m 755 tool /usr/local/bin/", {"write /usr/local/bin/tool"}},
      // In-place edits.
      {"sed -i 's/a/b/' f.txt", {"edit f.txt"}},
      {"sed -i.bak -e 's/a/b/' f.txt g.txt", {"edit f.txt", "edit g.txt"}},
      {"sed 's/a/b/' f.txt", {}},
      {"sed -i '' 's/a/b/' f.txt", {"edit f.txt"}},
      {"sed --in-place=.orig --expression=s/a/b/ f", {"edit f"}},
      {"gsed -ni -f prog.sed f", {"edit f"}},
      {"perl -pi -e 's/a/b/' f.txt", {"edit f.txt"}},
      {"perl -i.orig -pe 's/a/b/' f.txt", {"edit f.txt"}},
      {"perl -i -0777 -pe 's/a/b/' f.txt", {"edit f.txt"}},
  };
  for (const Row& row : rows) EXPECT_EQ(WritesOfLine(row.line), row.writes) << row.line;
}

TEST(Writes, DownloadsExtractionsAndRemoteCopies) {
  struct Row {
    std::string line;
    Lines writes;
  } rows[] = {
      {"curl -o page.html https://h/x", {"write page.html"}},
      {"curl -o - https://h/x; curl -o /dev/null https://h/x", {}},
      // An unquoted "?" leaves the URL's value unknown.
      {"curl -O https://h/dist/tool.tgz?sig=1#top", {"write tool.tgz ~"}},
      {"curl -O 'https://h/dist/tool.tgz?sig=1#top'", {"write tool.tgz"}},
      {"curl -O https://h; curl -O https://h/dir/", {}},
      {"curl -sSLO https://h/a/b.sh", {"write b.sh"}},
      {"curl --output-dir /tmp -O https://h/a.zip", {"write /tmp/a.zip"}},
      {"curl --output-dir /tmp -o /abs/x https://h/a.zip", {"write /abs/x"}},
      {"curl -o out -O https://h/f.bin", {"write out", "write f.bin"}},
      {"curl -O \"$URL/f.bin\"", {}},
      {"curl -O \"https://$HOST/f.bin\"", {"write f.bin ~"}},
      {"wget https://h/b.tar.gz", {"write b.tar.gz"}},
      {"wget -P /tmp https://h/b.tar.gz", {"write /tmp/b.tar.gz"}},
      {"wget -O out.bin -P /tmp https://h/b.tar.gz", {"write out.bin"}},
      {"wget -r https://h/b.tar.gz; wget -O - https://h/b", {}},
      {"wget -nv https://h/c.txt", {"write c.txt"}},
      {"dd if=/dev/zero of=disk.img bs=1M", {"write disk.img"}},
      {"dd of=/dev/sda if=x", {}},
      {"dd of=/dev/null of=real", {"write real"}},
      {"tar xzf a.tgz", {"write ./ ~"}},
      {"tar -xzf a.tgz -C out/", {"write out/ ~"}},
      {"tar --extract --file=a.tar --directory=/srv", {"write /srv/ ~"}},
      {"tar -tf a.tar; tar -czf a.tgz dir; tar cf", {}},
      {"tar xf a.tar -C", {"write ./ ~"}},
      {"tar xCf dest a.tar", {"write dest/ ~"}},
      {"tar -xf a.tar -C /opt", {"write /opt/ ~"}},
      {"gtar -x --dir=x -f a.tar", {"write ./ ~"}},
      {"unzip a.zip", {"write ./ ~"}},
      {"unzip a.zip -d out", {"write out/ ~"}},
      {"unzip -l a.zip; unzip -p a.zip f", {}},
      {"git clone https://h/org/repo.git", {"write repo/ ~"}},
      {"git clone git@h:repo.git", {"write repo/ ~"}},
      {"git clone https://h/org/repo.git dir", {"write dir/ ~"}},
      {"git clone -b main --depth 1 https://h/org/tool", {"write tool/ ~"}},
      {"git clone https://h/org/repo.git .", {"write ./ ~"}},
      {"gh repo clone owner/tool", {"write tool/ ~"}},
      {"gh repo clone owner/tool work -- --depth 1", {"write work/ ~"}},
      {"scp host:/etc/hosts .", {"write hosts"}},
      {"scp a.txt host:/tmp/; scp a.txt https://h/x", {}},
      {"scp host:a.txt b.txt", {"write b.txt"}},
      {"rsync -a src/ dest", {"write dest/ ~"}},
      {"rsync -a src dest/", {"write dest/src"}},
      {"rsync -a a b dest", {"write dest/a", "write dest/b"}},
      {"rsync -a a \"$X\"/a dest", {"write dest/a"}},
      // The file-system root stays the root.
      {"tar -xf a.tar -C /", {"write / ~"}},
      {"unzip a.zip -d //", {"write / ~"}},
      {"rsync -a src/ /", {"write / ~"}},
      {"cp a /", {"write /a"}},
  };
  for (const Row& row : rows) EXPECT_EQ(WritesOfLine(row.line), row.writes) << row.line;
}

TEST(Writes, ExactViewsInTheAnalysis) {
  Analysis a = Read("cp \"$SRC\" out/ && cp a b > log; tar xf a.tar");
  ASSERT_EQ(a.Commands.size(), 3u);
  ASSERT_EQ(a.FileWrites.size(), 3u);
  ASSERT_EQ(a.FileEffects.size(), 3u);
  ASSERT_EQ(a.FileWrites[0].size(), 1u);
  EXPECT_EQ(a.FileWrites[0][0].Path, "out/$SRC");
  EXPECT_TRUE(a.FileEffects[0].empty());
  ASSERT_EQ(a.FileEffects[1].size(), 2u);
  EXPECT_EQ(a.FileEffects[1][0].Path, "log");
  EXPECT_EQ(a.FileEffects[1][1].Path, "b");
  EXPECT_EQ(a.FileWrites[2].size(), 1u);
  EXPECT_TRUE(a.FileEffects[2].empty());

  ParseResult p = Parse("echo x > ~/a > b");
  ASSERT_EQ(p.commands.size(), 1u);
  std::vector<FileEffect> exact = p.commands[0].FileEffects();
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].Path, "b");
  EXPECT_EQ(exact[0].Op, "write");
}

TEST(Writes, RedirectWritesCarryStandardOutput) {
  ParseResult p = Parse("cmd > a 2> b &> c 1>> d");
  ASSERT_EQ(p.commands.size(), 1u);
  std::vector<detail::Write> w = detail::Writes(p.commands[0]);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_TRUE(w[0].redirect && w[0].to_stdout);
  EXPECT_TRUE(w[1].redirect && !w[1].to_stdout);
  EXPECT_TRUE(w[2].to_stdout);
  EXPECT_TRUE(w[3].to_stdout);
  std::vector<detail::Write> program = detail::Writes(Parse("cp a b").commands[0]);
  ASSERT_EQ(program.size(), 1u);
  EXPECT_FALSE(program[0].redirect);
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd
