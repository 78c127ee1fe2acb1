// devkit account mcp-token: one MCP token created with the stored sign-in.
#include <charconv>
#include <ostream>
#include <span>
#include <string>

#include "internal/account/account.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

// account mcp-token --name NAME [--days N]
Status RunAccount(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kUsage = "usage: account mcp-token --name NAME [--days N]";
  if (args.empty() || args[0] != "mcp-token") return errors::New(std::string(kUsage));
  account::MCPTokenRequest request;
  bool have_name = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return errors::New(std::string(kUsage));
    if (args[i] == "--name") {
      request.name = args[++i];
      have_name = true;
    } else if (args[i] == "--days") {
      const std::string& text = args[++i];
      auto [ptr, ec] =
          std::from_chars(text.data(), text.data() + text.size(), request.expires_in_days);
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        return errors::Errorf("--days: {:?} is not a whole number", text);
      }
    } else {
      return errors::New(std::string(kUsage));
    }
  }
  if (!have_name) return errors::New(std::string(kUsage));
  if (auto st = account::ValidateMCPTokenRequest(request); !st) return st.error();
  auto session = account::Load();
  if (!session) return session.error();
  if (session->Expired(sys::Now())) {
    return errors::New("the Wispen sign-in has expired: run `wispen login` again");
  }
  auto token = account::CreateMCPToken(context::Context::Background(), *session, request);
  if (!token) return token.error();
  out << account::EncodeMCPToken(*token) << "\n";
  return {};
}

}  // namespace wispen::devkit
