// Socket redirects: bash opens a network connection for a redirection to
// /dev/tcp/HOST/PORT or /dev/udp/HOST/PORT. Every command's sockets are
// found from its own redirections, descriptors duplicated from them,
// descriptors an earlier bare `exec` opened, enclosing redirected compound
// commands and the command that runs the script it comes from.
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

using detail::StartsWith;

// A descriptor a bare `exec` opened (or reopened on something that is not a
// socket, which then hides an earlier socket on it).
struct OpenDescriptor {
  uint32_t shell = 0;
  std::string fd;
  int from = 0;
  int to = 0;  // 0: open to the end of the line
  std::string path;
};

bool IsHereInput(const std::string& op) { return op == "<<" || op == "<<-" || op == "<<<"; }

// The redirection's descriptor, written or implied by its operator.
std::string_view DescriptorOf(const Redirect& r) {
  if (!r.Fd.empty()) return r.Fd;
  const std::string& op = r.Op;
  if (op == "<" || op == "<>" || op == "<&" || IsHereInput(op)) return "0";
  return "1";
}

// Every lookup moves to an earlier redirection, an enclosing compound or a
// carrier, so it ends; the bound only guards the stack against a line
// built to make the chain long.
constexpr int kMaxSteps = 1024;

class Sockets {
 public:
  explicit Sockets(std::span<const Command> commands) : commands_(commands) {}

  std::vector<std::vector<SocketRedirect>> Run() {
    std::vector<std::vector<SocketRedirect>> out;
    auto add = [&](size_t i, std::string path, std::string op) {
      if (out.empty()) out.assign(commands_.size(), {});
      out[i].push_back({std::move(path), std::move(op)});
    };
    for (size_t i = 0; i < commands_.size(); ++i) {
      const Command& c = commands_[i];
      bool bare_exec = c.Argv.size() == 1 && Alias(CommandBase(c.Argv[0])) == "exec";
      for (size_t k = 0; k < c.Redirects.size(); ++k) {
        const Redirect& r = c.Redirects[k];
        if (IsHereInput(r.Op)) continue;
        std::string_view fd = DescriptorOf(r);
        std::string op = "write";
        if (r.Op == "<>") {
          op = "readwrite";
        } else if (r.Op == "<" || r.Op == "<&" || (r.Op == ">&" && fd == "0")) {
          op = "read";
        }
        steps_ = 0;
        std::string path = RedirectSocket(i, static_cast<int>(k));
        if (bare_exec) opened_.push_back({c.shell, std::string(fd), c.Offset, c.exec_end, path});
        if (!path.empty()) add(i, std::move(path), std::move(op));
      }
      if (bare_exec || c.Argv.empty()) continue;
      for (auto [fd, op] : {std::pair{"1", "write"}, std::pair{"0", "read"}}) {
        if (LastRedirect(c, fd, static_cast<int>(c.Redirects.size())) >= 0) continue;
        steps_ = 0;
        std::string path = DescriptorSocket(i, fd);
        if (!path.empty()) add(i, std::move(path), op);
      }
    }
    return out;
  }

 private:
  static int LastRedirect(const Command& c, std::string_view fd, int before) {
    for (int k = std::min(before, static_cast<int>(c.Redirects.size())) - 1; k >= 0; --k) {
      if (DescriptorOf(c.Redirects[static_cast<size_t>(k)]) == fd) return k;
    }
    return -1;
  }

  // A command of the list has command a's pipeline and a later stage.
  bool HasLaterStage(const Command& a) const {
    for (const Command& c : commands_) {
      if (c.Pipeline == a.Pipeline && c.Stage > a.Stage) return true;
    }
    return false;
  }

  std::string RedirectSocket(size_t i, int k) {
    if (++steps_ > kMaxSteps) return {};
    const Command& c = commands_[i];
    const Redirect& r = c.Redirects[static_cast<size_t>(k)];
    const std::string& t = r.Target.Unquoted;
    if ((r.Op == ">&" || r.Op == "<&") && IsDescriptor(t)) {
      std::string d = t;
      if (!d.empty() && d.back() == '-') d.pop_back();
      int earlier = LastRedirect(c, d, k);
      if (earlier >= 0) return RedirectSocket(i, earlier);
      return DescriptorSocket(i, d);
    }
    return IsSocketPath(t) ? t : std::string();
  }

  std::string DescriptorSocket(size_t a_index, std::string_view d) {
    bool single = d.size() == 1;
    while (++steps_ <= kMaxSteps) {
      const Command& a = commands_[a_index];
      for (uint32_t outer = a.outer; outer != 0 && outer <= commands_.size();) {
        if (++steps_ > kMaxSteps) return {};
        size_t ci = outer - 1;
        const Command& c = commands_[ci];
        if (single && c.Pipeline != a.Pipeline) {
          if (d == "1" && HasLaterStage(a)) return {};
          if (d == "0" && a.Stage > 0) return {};
        }
        int k = LastRedirect(c, d, static_cast<int>(c.Redirects.size()));
        if (k >= 0) return RedirectSocket(ci, k);
        // The chain only ever moves to an earlier command.
        if (c.outer == 0 || c.outer - 1 >= ci) break;
        outer = c.outer;
      }
      if (single) {
        if (d == "1" && (a.within != 0 || HasLaterStage(a))) return {};
        if (d == "0" && a.Stage > 0) return {};
      }
      for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
        if (it->shell == a.shell && it->fd == d && it->from < a.Offset &&
            (it->to == 0 || it->to > a.Offset)) {
          return it->path;
        }
      }
      if (a.shell == 0 || a.shell - 1 >= a_index) return {};
      size_t ci = a.shell - 1;
      const Command& c = commands_[ci];
      int k = LastRedirect(c, d, static_cast<int>(c.Redirects.size()));
      if (k >= 0) return RedirectSocket(ci, k);
      a_index = ci;
    }
    return {};
  }

  std::span<const Command> commands_;
  std::vector<OpenDescriptor> opened_;
  int steps_ = 0;
};

}  // namespace

bool IsSocketPath(std::string_view text) {
  return (StartsWith(text, "/dev/tcp/") || StartsWith(text, "/dev/udp/")) && text.size() > 9;
}

std::vector<std::vector<SocketRedirect>> SocketRedirects(std::span<const Command> commands) {
  return Sockets(commands).Run();
}

}  // namespace wispen::morvellanobserve::shellcmd::detail
