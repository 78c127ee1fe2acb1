#include "pkg/morvellanobserve/harness.h"

#include <array>
#include <initializer_list>

#include "pkg/morvellanobserve/text_detail.h"

namespace wispen::morvellanobserve {

namespace {

struct ContainsRule {
  std::initializer_list<std::string_view> contains;
  std::initializer_list<std::string_view> exact;
  std::string_view id;
};

bool ContainsAny(std::string_view key, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (key.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool IsAny(std::string_view key, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (key == w) return true;
  }
  return false;
}

// Tried in order; the first rule that holds names the harness. Desktop and
// web applications come before the broader runtime names they contain.
const ContainsRule kRules[] = {
    {{"cowork", "co-work"}, {}, "claude_cowork"},
    {{"claude_agent_sdk", "claude-agent-sdk", "claude agent sdk"}, {}, "claude_agent_sdk"},
    {{"claude_desktop", "claude-desktop", "claude desktop"}, {}, "claude_desktop"},
    {{"chatgpt_desktop", "chatgpt-desktop", "chatgpt desktop"}, {}, "chatgpt_desktop"},
    {{"claude_web", "claude-web"}, {"claude.ai"}, "claude_web"},
    {{"chatgpt", "openai_web"}, {}, "chatgpt_web"},
    {{},
     {"perplexity_web", "perplexity-web", "perplexity.ai", "www.perplexity.ai"},
     "perplexity_web"},
    {{"claude"}, {}, "claude_code"},
    {{"openclaw", "open-claw"}, {}, "openclaw_gateway"},
    {{"antigravity", "anti-gravity"}, {}, "antigravity_cli"},
    {{}, {"codex_desktop", "codex-desktop", "codex desktop"}, "codex_desktop"},
    {{"codex"}, {}, "codex_cli"},
    {{"gemini"}, {}, "gemini_cli"},
    {{"copilot-chat", "vscode", "vs code"}, {}, "vscode_copilot"},
    {{"copilot"}, {}, "copilot_cli"},
};

struct AliasRow {
  std::string_view id;
  std::initializer_list<std::string_view> aliases;
};

// Whole-key aliases, compared with the trimmed, lower-cased name.
const AliasRow kAliases[] = {
    {"omp",
     {"omp", "omp_cli", "omp-cli", "omp cli", "oh-my-pi", "oh_my_pi", "ohmypi", "oh my pi",
      "ohmypi.dev"}},
    {"pi_cli", {"pi", "pi_cli", "pi-cli", "pi_agent", "pi-agent", "pi agent", "pi.dev"}},
    {"cline", {"cline", "cline_cli", "cline-cli", "cline cli", "cline.bot"}},
    {"qwen_code",
     {"qwen", "qwen_code", "qwen-code", "qwen code", "qwencode", "qwen_cli", "qwen-cli", "qwen cli",
      "qwen_coder", "qwen-coder", "qwen coder"}},
    {"muse_code",
     {"muse", "muse_code", "muse-code", "muse code", "musecode", "muse_cli", "muse-cli",
      "muse cli"}},
    {"prime_agent",
     {"prime", "prime_agent", "prime-agent", "prime agent", "primeagent", "prime_cli", "prime-cli",
      "prime cli", "prime_intellect", "prime-intellect", "prime intellect"}},
    {"omo_senpi", {"omo", "omo_senpi", "omo-senpi", "omo senpi"}},
    {"vercel_fx",
     {"fx", "fx_cli", "fx-cli", "fx cli", "fx.vercel.app", "vercel_fx", "vercel-fx", "vercel fx",
      "vercel fx cli", "fx_agent", "fx-agent"}},
    {"warp",
     {"warp", "warp_terminal", "warp-terminal", "warp terminal", "warp_agent", "warp-agent",
      "warp agent", "warp_cli", "warp-cli", "warp cli", "warpdotdev", "warp.dev"}},
    {"openhands",
     {"openhands", "open_hands", "open-hands", "open hands", "openhands_cli", "openhands-cli",
      "openhands cli", "openhands_agent", "openhands-agent", "openhands agent", "openhands.dev"}},
    {"grok_bot",
     {"grok_bot", "grok-bot", "grok bot", "grokbot", "grok_bot_desktop", "grok-bot-desktop",
      "cursor.grok_bot", "cursor/grok_bot", "xai_grok_bot", "xai-grok-bot"}},
    {"kiro",
     {"kiro", "kiro_ide", "kiro-ide", "kiro ide", "kiro_cli", "kiro-cli", "kiro cli", "kirocli",
      "kiro_code", "kiro-code", "kiro code", "kirocode", "kiro_agent", "kiro-agent", "kiro agent",
      "kiro.dev"}},
    {"goose",
     {"goose", "goose_cli", "goose-cli", "goose cli", "goosecli", "goose_agent", "goose-agent",
      "goose agent", "codename_goose", "codename-goose", "codename goose", "block_goose",
      "block-goose", "block goose"}},
    {"deepseek_harness",
     {"dsh", "dsh_cli", "dsh-cli", "dsh cli", "dshcli", "deepseek_harness", "deepseek-harness",
      "deepseek harness", "deepseekharness", "deepseek_ai/dsh", "deepseek-ai/dsh",
      "@deepseek-ai/dsh", "deepseek_dsh", "deepseek-dsh"}},
    {"kimi_code",
     {"kimi", "kimi_code", "kimi-code", "kimi code", "kimicode", "kimi_cli", "kimi-cli", "kimi cli",
      "kimi_code_cli", "kimi-code-cli", "kimi code cli", "kimi_code_acp", "kimi-code-acp",
      "moonshot_kimi_code", "moonshot-kimi-code"}},
    {"cortex_code",
     {"cortex", "cortex_code", "cortex-code", "cortex code", "cortexcode", "cortex_code_cli",
      "cortex-code-cli", "snowflake_cortex_code", "snowflake-cortex-code",
      "snowflake cortex code"}},
    {"auggie",
     {"auggie", "auggie_cli", "auggie-cli", "auggie cli", "augment", "augment_code", "augment-code",
      "augment code", "augmentcode", "@augmentcode/auggie", "augmentcode/auggie"}},
    {"junie_cli",
     {"junie", "junie_cli", "junie-cli", "junie cli", "juniecli", "jetbrains_junie",
      "jetbrains-junie", "jetbrains junie", "@jetbrains/junie", "jetbrains/junie"}},
    {"crush",
     {"crush", "charm_crush", "charm-crush", "charm crush", "charmbracelet/crush",
      "github.com/charmbracelet/crush"}},
    {"harness2",
     {"harness2", "harness^2", "harness\xC2\xB2", "harness_2", "harness-2", "harness 2",
      "harness2_cli", "harness2-cli", "google-research/harness2", "google_research/harness2",
      "google_harness2", "google-harness2"}},
    {"amp",
     {"amp", "amp_cli", "amp-cli", "amp cli", "ampcode", "amp_code", "amp-code", "amp code",
      "sourcegraph_amp", "sourcegraph-amp", "sourcegraph amp", "@sourcegraph/amp", "@ampcode/cli",
      "ampcode/cli"}},
    {"zed_agent",
     {"zed", "zed_agent", "zed-agent", "zed agent", "zedagent", "zed_cli", "zed-cli", "zed cli",
      "zed-industries/zed", "zed_industries/zed"}},
    {"kilo_code", {"kilo", "kilocode", "kilo-code", "kilo_code", "kilo code"}},
    {"mistral_vibe",
     {"mistral_vibe", "mistral-vibe", "mistral vibe", "vibe", "vibe_cli", "vibe-cli", "vibe cli",
      "vibecli", "mistral_vibe_cli", "mistral-vibe-cli", "mistral vibe cli"}},
};

}  // namespace

std::string NormalizeHarnessName(std::string_view name) {
  const std::string key = detail::TrimLower(name);
  if (key.empty()) return "";
  for (const ContainsRule& rule : kRules) {
    if (ContainsAny(key, rule.contains) || IsAny(key, rule.exact)) return std::string(rule.id);
  }
  for (const AliasRow& row : kAliases) {
    if (IsAny(key, row.aliases)) return std::string(row.id);
  }
  return std::string(name);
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
