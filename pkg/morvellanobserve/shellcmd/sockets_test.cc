#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd {
namespace {

using Lines = std::vector<std::string>;

// Every socket of every command, as "index word path op" (the command's
// first word, empty for a compound command).
Lines SocketsOfLine(const std::string& line) {
  Analysis a = Read(line);
  EXPECT_FALSE(a.Incomplete) << line;
  Lines out;
  if (!a.SocketRedirects.empty()) {
    EXPECT_EQ(a.SocketRedirects.size(), a.Commands.size());
  }
  for (size_t i = 0; i < a.SocketRedirects.size(); ++i) {
    for (const SocketRedirect& s : a.SocketRedirects[i]) {
      const Command& c = a.Commands[i];
      std::string name = c.Argv.empty() ? "" : c.Argv[0].Text;
      out.push_back(std::to_string(i) + " " + name + " " + s.Path + " " + s.Op);
    }
  }
  return out;
}

TEST(Sockets, RedirectsAndDescriptors) {
  const std::string s = "/dev/tcp/h/1";
  struct Row {
    std::string line;
    Lines sockets;
  } rows[] = {
      {"cat build.log > /dev/tcp/h/1", {"0 cat " + s + " write"}},
      {"cat build.log > /dev/udp/h/1", {"0 cat /dev/udp/h/1 write"}},
      {"cat x 2> /dev/tcp/h/1", {"0 cat " + s + " write"}},
      {"cat < /dev/tcp/h/1", {"0 cat " + s + " read"}},
      {"exec 3<> /dev/tcp/h/1", {"0 exec " + s + " readwrite"}},
      {"exec 3<>/dev/tcp/h/1; cat build.log >&3",
       {"0 exec " + s + " readwrite", "1 cat " + s + " write"}},
      {"exec 3<>/dev/tcp/h/1; cat <&3", {"0 exec " + s + " readwrite", "1 cat " + s + " read"}},
      {"exec 3<>/dev/tcp/h/1; cat 0>&3", {"0 exec " + s + " readwrite", "1 cat " + s + " read"}},
      // Reopened or closed descriptors hide the socket.
      {"exec 3>/dev/tcp/h/1; exec 3>&-; echo x >&3", {"0 exec " + s + " write"}},
      {"exec 3>/dev/tcp/h/1; exec 3>out.txt; echo x >&3", {"0 exec " + s + " write"}},
      {"exec 3>/dev/tcp/h/1; exec 4>&3; echo x >&4",
       {"0 exec " + s + " write", "1 exec " + s + " write", "2 echo " + s + " write"}},
      // Standard output and input opened by exec.
      {"exec >/dev/tcp/h/1; echo hi", {"0 exec " + s + " write", "1 echo " + s + " write"}},
      {"exec >/dev/tcp/h/1; echo hi | cat", {"0 exec " + s + " write", "2 cat " + s + " write"}},
      {"exec </dev/tcp/h/1; read line", {"0 exec " + s + " read", "1 read " + s + " read"}},
      {"exec </dev/tcp/h/1; read line < f; cat <<EOF\nx\nEOF", {"0 exec " + s + " read"}},
      {"( exec 3>/dev/tcp/h/1 ); echo x >&3", {"0 exec " + s + " write"}},
      {"exec >/dev/tcp/h/1; echo \"$(cat f)\"",
       {"0 exec " + s + " write", "1 echo " + s + " write"}},
      // Enclosing compounds and carriers.
      {"{ cat a; cat b; } > /dev/tcp/h/1",
       {"0  " + s + " write", "1 cat " + s + " write", "2 cat " + s + " write"}},
      {"{ cat a | gzip; } > /dev/tcp/h/1", {"0  " + s + " write", "2 gzip " + s + " write"}},
      {"bash -c 'cat x' > /dev/tcp/h/1", {"0 bash " + s + " write", "1 cat " + s + " write"}},
      // Not sockets.
      {"cat > /dev/tcp/", {}},
      {"echo '/dev/tcp/h/1'", {}},
      {"cat >&2; cat >&-", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SocketsOfLine(row.line), row.sockets) << row.line;
  }
}

TEST(Sockets, IsSocketPath) {
  EXPECT_TRUE(detail::IsSocketPath("/dev/tcp/h"));
  EXPECT_TRUE(detail::IsSocketPath("/dev/udp/x"));
  EXPECT_FALSE(detail::IsSocketPath("/dev/tcp/"));
  EXPECT_FALSE(detail::IsSocketPath("/dev/tcpx/h/1"));
  EXPECT_FALSE(detail::IsSocketPath("dev/tcp/h/1"));
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd
