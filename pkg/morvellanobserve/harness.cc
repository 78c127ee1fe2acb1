#include "pkg/morvellanobserve/harness.h"

#include <string.h>

#include <array>
#include <string_view>

#include "lib/packedtext/packed_text.h"
#include "pkg/morvellanobserve/text_detail.h"

namespace wispen::morvellanobserve {

namespace {

// A list of names is one text, the names separated by line breaks (no name
// holds one), so that the tables below are constant data: a list of
// initializer lists would be built by code at every program start. The
// tables are packed texts (lib/packedtext), a row's texts one after the
// other: rows of string_view would be pointers for the start to relocate.
// Calls `f` with each name of `list` until it returns true.
template <typename F>
bool AnyHarnessName(std::string_view list, F f) {
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    if (f(list.substr(0, nl))) return true;
    if (nl == std::string_view::npos) break;
    list.remove_prefix(nl + 1);
  }
  return false;
}

bool ContainsAny(std::string_view key, std::string_view parts) {
  return AnyHarnessName(parts,
                        [&](std::string_view p) { return key.find(p) != std::string_view::npos; });
}

bool IsAny(std::string_view key, std::string_view words) {
  return AnyHarnessName(words, [&](std::string_view w) { return key == w; });
}

// Tried in order; the first rule that holds names the harness. Desktop and
// web applications come before the broader runtime names they contain.
constexpr std::array<std::string_view, 45> kRuleTextList = {
    // contains, exact, id
    "cowork\nco-work", "", "claude_cowork",
    "claude_agent_sdk\nclaude-agent-sdk\nclaude agent sdk", "", "claude_agent_sdk",
    "claude_desktop\nclaude-desktop\nclaude desktop", "", "claude_desktop",
    "chatgpt_desktop\nchatgpt-desktop\nchatgpt desktop", "", "chatgpt_desktop",
    "claude_web\nclaude-web", "claude.ai", "claude_web",
    "chatgpt\nopenai_web", "", "chatgpt_web",
    "", "perplexity_web\nperplexity-web\nperplexity.ai\nwww.perplexity.ai", "perplexity_web",
    "claude", "", "claude_code",
    "openclaw\nopen-claw", "", "openclaw_gateway",
    "antigravity\nanti-gravity", "", "antigravity_cli",
    "", "codex_desktop\ncodex-desktop\ncodex desktop", "codex_desktop",
    "codex", "", "codex_cli",
    "gemini", "", "gemini_cli",
    "copilot-chat\nvscode\nvs code", "", "vscode_copilot",
    "copilot", "", "copilot_cli",
};
constexpr auto kRuleTexts = packedtext::Pack<kRuleTextList>();
static_assert(!kRuleTexts[kRuleTexts.size() - 1].empty(), "every rule has its three texts");

// Whole-key aliases, compared with the trimmed, lower-cased name.
constexpr std::array<std::string_view, 48> kAliasTextList = {
    // id, aliases (separated by line breaks)
    "omp", "omp\nomp_cli\nomp-cli\nomp cli\noh-my-pi\noh_my_pi\nohmypi\noh my pi\nohmypi.dev",
    "pi_cli", "pi\npi_cli\npi-cli\npi_agent\npi-agent\npi agent\npi.dev",
    "cline", "cline\ncline_cli\ncline-cli\ncline cli\ncline.bot",
    "qwen_code",
        "qwen\nqwen_code\nqwen-code\nqwen code\nqwencode\nqwen_cli\nqwen-cli\nqwen "
        "cli\nqwen_coder\nqwen-coder\nqwen coder",
    "muse_code", "muse\nmuse_code\nmuse-code\nmuse code\nmusecode\nmuse_cli\nmuse-cli\nmuse cli",
    "prime_agent",
        "prime\nprime_agent\nprime-agent\nprime agent\nprimeagent\nprime_cli\nprime-cli\nprime "
        "cli\nprime_intellect\nprime-intellect\nprime intellect",
    "omo_senpi", "omo\nomo_senpi\nomo-senpi\nomo senpi",
    "vercel_fx",
        "fx\nfx_cli\nfx-cli\nfx cli\nfx.vercel.app\nvercel_fx\nvercel-fx\nvercel fx\nvercel fx "
        "cli\nfx_agent\nfx-agent",
    "warp",
        "warp\nwarp_terminal\nwarp-terminal\nwarp terminal\nwarp_agent\nwarp-agent\nwarp "
        "agent\nwarp_cli\nwarp-cli\nwarp cli\nwarpdotdev\nwarp.dev",
    "openhands",
        "openhands\nopen_hands\nopen-hands\nopen hands\nopenhands_cli\nopenhands-cli\nopenhands "
        "cli\nopenhands_agent\nopenhands-agent\nopenhands agent\nopenhands.dev",
    "grok_bot",
        "grok_bot\ngrok-bot\ngrok "
        "bot\ngrokbot\ngrok_bot_desktop\ngrok-bot-desktop\ncursor.grok_bot\ncursor/"
        "grok_bot\nxai_grok_bot\nxai-grok-bot",
    "kiro",
        "kiro\nkiro_ide\nkiro-ide\nkiro ide\nkiro_cli\nkiro-cli\nkiro "
        "cli\nkirocli\nkiro_code\nkiro-code\nkiro code\nkirocode\nkiro_agent\nkiro-agent\nkiro "
        "agent\nkiro.dev",
    "goose",
        "goose\ngoose_cli\ngoose-cli\ngoose cli\ngoosecli\ngoose_agent\ngoose-agent\ngoose "
        "agent\ncodename_goose\ncodename-goose\ncodename goose\nblock_goose\nblock-goose\nblock "
        "goose",
    "deepseek_harness",
        "dsh\ndsh_cli\ndsh-cli\ndsh cli\ndshcli\ndeepseek_harness\ndeepseek-harness\ndeepseek "
        "harness\ndeepseekharness\ndeepseek_ai/dsh\ndeepseek-ai/dsh\n@deepseek-ai/"
        "dsh\ndeepseek_dsh\ndeepseek-dsh",
    "kimi_code",
        "kimi\nkimi_code\nkimi-code\nkimi code\nkimicode\nkimi_cli\nkimi-cli\nkimi "
        "cli\nkimi_code_cli\nkimi-code-cli\nkimi code "
        "cli\nkimi_code_acp\nkimi-code-acp\nmoonshot_kimi_code\nmoonshot-kimi-code",
    "cortex_code",
        "cortex\ncortex_code\ncortex-code\ncortex "
        "code\ncortexcode\ncortex_code_cli\ncortex-code-cli\nsnowflake_cortex_code\nsnowflake-cortex-"
        "code\nsnowflake cortex code",
    "auggie",
        "auggie\nauggie_cli\nauggie-cli\nauggie cli\naugment\naugment_code\naugment-code\naugment "
        "code\naugmentcode\n@augmentcode/auggie\naugmentcode/auggie",
    "junie_cli",
        "junie\njunie_cli\njunie-cli\njunie "
        "cli\njuniecli\njetbrains_junie\njetbrains-junie\njetbrains "
        "junie\n@jetbrains/junie\njetbrains/junie",
    "crush",
        "crush\ncharm_crush\ncharm-crush\ncharm "
        "crush\ncharmbracelet/crush\ngithub.com/charmbracelet/crush",
    "harness2",
        "harness2\nharness^2\nharness\xC2\xB2\nharness_2\nharness-2\nharness "
        "2\nharness2_cli\nharness2-cli\ngoogle-research/harness2\ngoogle_research/"
        "harness2\ngoogle_harness2\ngoogle-harness2",
    "amp",
        "amp\namp_cli\namp-cli\namp cli\nampcode\namp_code\namp-code\namp "
        "code\nsourcegraph_amp\nsourcegraph-amp\nsourcegraph "
        "amp\n@sourcegraph/amp\n@ampcode/cli\nampcode/cli",
    "zed_agent",
        "zed\nzed_agent\nzed-agent\nzed agent\nzedagent\nzed_cli\nzed-cli\nzed "
        "cli\nzed-industries/zed\nzed_industries/zed",
    "kilo_code", "kilo\nkilocode\nkilo-code\nkilo_code\nkilo code",
    "mistral_vibe",
        "mistral_vibe\nmistral-vibe\nmistral vibe\nvibe\nvibe_cli\nvibe-cli\nvibe "
        "cli\nvibecli\nmistral_vibe_cli\nmistral-vibe-cli\nmistral vibe cli",
};
constexpr auto kAliasTexts = packedtext::Pack<kAliasTextList>();
static_assert(!kAliasTexts[kAliasTexts.size() - 1].empty(), "every id has its aliases");

// Every alias, each followed by a line break, after a leading one: a key
// that is none of them (as most runtimes' names are) is found so in one
// search, rather than compared with each of some three hundred aliases.
constexpr size_t kAliasNamesSize = [] {
  size_t n = 1;
  for (size_t i = 1; i < kAliasTextList.size(); i += 2) n += kAliasTextList[i].size() + 1;
  return n;
}();
constexpr std::array<char, kAliasNamesSize> kAliasNames = [] {
  std::array<char, kAliasNamesSize> out{};
  size_t at = 0;
  out[at++] = '\n';
  for (size_t i = 1; i < kAliasTextList.size(); i += 2) {
    for (char c : kAliasTextList[i]) out[at++] = c;
    out[at++] = '\n';
  }
  return out;
}();

// Whether `key` is one of the names of kAliasNames. No alias holds a line
// break, so a key with one is none of them.
bool IsAlias(std::string_view key) {
  if (key.empty() || key.find('\n') != std::string_view::npos) return false;
  const char* hay = kAliasNames.data();
  size_t left = kAliasNames.size();
  while (const void* found = ::memmem(hay, left, key.data(), key.size())) {
    const char* at = static_cast<const char*>(found);
    // The list starts and ends with a line break, so both neighbours exist.
    if (at[-1] == '\n' && at[key.size()] == '\n') return true;
    left -= static_cast<size_t>(at + 1 - hay);
    hay = at + 1;
  }
  return false;
}

}  // namespace

namespace {

std::string NormalizeHarnessNameOnce(std::string_view name) {
  const std::string key = detail::TrimLower(name);
  if (key.empty()) return "";
  for (size_t i = 0; i < kRuleTexts.size(); i += 3) {
    if (ContainsAny(key, kRuleTexts[i]) || IsAny(key, kRuleTexts[i + 1])) {
      return std::string(kRuleTexts[i + 2]);
    }
  }
  if (!IsAlias(key)) return std::string(name);
  for (size_t i = 0; i < kAliasTexts.size(); i += 2) {
    if (IsAny(key, kAliasTexts[i + 1])) return std::string(kAliasTexts[i]);
  }
  return std::string(name);
}

}  // namespace

std::string NormalizeHarnessName(std::string_view name) {
  // An event asks for its harness's name several times (its section, its
  // trace id), and a name no rule or alias holds is compared with all of
  // them: the last answer is kept (the mapping is a pure function of the
  // text).
  thread_local std::string last_in;
  thread_local std::string last_out;
  thread_local bool have_last = false;
  if (!have_last || name != last_in) {
    last_out = NormalizeHarnessNameOnce(name);
    last_in.assign(name);
    have_last = true;
  }
  return last_out;
}

bool IsOrcaCodexOriginator(std::string_view originator) {
  // Equal without regard to case in the Unicode sense: lower-casing covers
  // the Kelvin sign; the long s (U+017F) folds to "s" without lowering to it.
  const std::string lower = detail::TrimLower(originator);
  std::string key;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower.compare(i, 2, "\xC5\xBF") == 0) {
      key += 's';
      ++i;
    } else {
      key += lower[i];
    }
  }
  return key == "orca_desktop";
}

std::string CodexSurface(std::string_view originator) {
  const std::string key = detail::TrimLower(originator);
  if (key.find("desktop") != std::string::npos && !IsOrcaCodexOriginator(originator)) {
    return "codex_desktop";
  }
  return "codex_cli";
}

}  // namespace wispen::morvellanobserve
