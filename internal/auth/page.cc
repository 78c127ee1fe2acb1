// The page the browser shows after its redirect to the callback server.
#include "internal/auth/auth.h"

namespace wispen::auth {

namespace {

// The Wispen mark: a rounded square with a wisp of three curved strokes.
constexpr std::string_view kLogo =
    R"svg(<svg class="mark" width="28" height="28" viewBox="0 0 32 32" aria-hidden="true">)svg"
    R"svg(<rect x="1" y="1" width="30" height="30" rx="8" fill="var(--accent)"/>)svg"
    R"svg(<path d="M8 20c4-8 8 4 12-4s4-6 4-6" stroke="#fff" stroke-width="2.6" fill="none" stroke-linecap="round"/>)svg"
    R"svg(<path d="M8 25c3-4 6 1 9-2" stroke="#fff" stroke-width="2" fill="none" stroke-linecap="round" opacity=".7"/>)svg"
    R"svg(</svg>)svg";

std::string Page(std::string_view title, std::string_view heading, std::string_view body,
                 std::string_view note, std::string_view label, std::string_view href,
                 std::string_view accent) {
  std::string button;
  if (!label.empty() && !href.empty()) {
    button = fmt::format(R"(<p><a class="button" href="{}">{}</a></p>)", EscapeHTML(href),
                         EscapeHTML(label));
  }
  std::string note_html;
  if (!note.empty()) note_html = fmt::format(R"(<p class="note">{}</p>)", EscapeHTML(note));
  return fmt::format(
      R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
:root {{ color-scheme: dark light; --accent: {accent}; --bg: #0f1115; --card: #181b22; --fg: #e8e9ee; --muted: #9aa0ad; }}
@media (prefers-color-scheme: light) {{ :root {{ --bg: #f5f6f8; --card: #ffffff; --fg: #16181d; --muted: #5b6170; }} }}
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: var(--bg); color: var(--fg); font-family: system-ui, -apple-system, "Segoe UI", sans-serif; }}
.card {{ max-width: 420px; width: calc(100% - 48px); background: var(--card); border-radius: 14px; padding: 28px; box-shadow: 0 8px 30px rgba(0,0,0,.25); }}
.brand {{ display: flex; align-items: center; gap: 10px; font-weight: 600; font-size: 17px; margin-bottom: 18px; }}
h1 {{ font-size: 21px; margin: 0 0 10px; }}
p {{ line-height: 1.5; margin: 0 0 14px; }}
a {{ color: var(--accent); }}
a.button {{ display: inline-block; background: var(--accent); color: #fff; text-decoration: none; padding: 9px 16px; border-radius: 8px; font-weight: 600; }}
.note {{ color: var(--muted); font-size: 13px; margin: 0; }}
</style>
</head>
<body>
<main class="card">
<div class="brand">{logo}<span>Wispen</span></div>
<h1>{heading}</h1>
<p>{body}</p>
{button}{note}
</main>
</body>
</html>
)",
      fmt::arg("title", EscapeHTML(title)), fmt::arg("accent", accent), fmt::arg("logo", kLogo),
      fmt::arg("heading", EscapeHTML(heading)), fmt::arg("body", EscapeHTML(body)),
      fmt::arg("button", button), fmt::arg("note", note_html));
}

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SuccessPage(std::string_view title, std::string_view body, std::string_view label,
                        std::string_view href) {
  return Page(title, title, body, "You can close this tab.", label, href, "#7c5cff");
}

std::string FailurePage(std::string_view message) {
  return Page("Wispen: sign-in failed", "Sign-in failed", message,
              "Return to your terminal and run the command again.", "", "", "#e5484d");
}

}  // namespace wispen::auth
