#include "tools/devkit/devkit.h"

#include <iostream>
#include <iterator>
#include <sstream>

#include "lib/sys/copy.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/descriptors.h"
#include "runtimes/cursor/cmd/devkit.h"

namespace wispen::devkit {

Status RunMediaText(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunLens(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunSkill(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunMemory(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunRedactRule(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunRedact(std::span<const std::string>, std::istream&, std::ostream&);     // sanitize.cc
Status RunSanitize(std::span<const std::string>, std::istream&, std::ostream&);   // sanitize.cc
Status RunTruncate(std::span<const std::string>, std::istream&, std::ostream&);   // sanitize.cc
Status RunConfig(std::span<const std::string>, std::istream&, std::ostream&);   // logcfg.cc
Status RunDeliver(std::span<const std::string>, std::istream&, std::ostream&);  // logcfg.cc
Status RunCel(std::span<const std::string> args, std::istream& in, std::ostream& out);

namespace {

// Streams: the input is never held whole, so its size costs no memory.
Status RunCat(std::span<const std::string>, std::istream& in, std::ostream& out) {
  return sys::CopyStream(in, out);
}

}  // namespace

Status RunAcl(std::span<const std::string>, std::istream&, std::ostream&);
Status RunLoggroup(std::span<const std::string>, std::istream&, std::ostream&);
Status RunSyslog(std::span<const std::string>, std::istream&, std::ostream&);
Status RunEvent(std::span<const std::string>, std::istream&, std::ostream&);    // event.cc
Status RunHarness(std::span<const std::string>, std::istream&, std::ostream&);  // event.cc
Status RunDedupe(std::span<const std::string>, std::istream&, std::ostream&);   // event.cc
Status RunShell(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunTrace(std::span<const std::string>, std::istream&, std::ostream&);     // trace.cc
Status RunShare(std::span<const std::string>, std::istream&, std::ostream&);     // trace.cc
Status RunMetadata(std::span<const std::string>, std::istream&, std::ostream&);  // trace.cc
Status RunAppend(std::span<const std::string>, std::istream&, std::ostream&);  // append.cc
Status RunConcepts(std::span<const std::string>, std::istream&, std::ostream&);  // concepts.cc
Status RunPricing(std::span<const std::string>, std::istream&, std::ostream&);   // pricing.cc
Status RunHandoff(std::span<const std::string>, std::istream&, std::ostream&);   // handoff.cc
Status RunService(std::span<const std::string>, std::istream&, std::ostream&);   // service.cc
Status RunJob(std::span<const std::string>, std::istream&, std::ostream&);       // service.cc
Status RunForwarder(std::span<const std::string>, std::istream&, std::ostream&);  // service.cc
Status RunHooks(std::span<const std::string>, std::istream&, std::ostream&);     // hooks.cc
Status RunHookcmd(std::span<const std::string>, std::istream&, std::ostream&);   // hooks.cc
Status RunJsonc(std::span<const std::string>, std::istream&, std::ostream&);     // jsonc.cc
Status RunTomledit(std::span<const std::string>, std::istream&, std::ostream&);  // tomledit.cc
Status RunDiscover(std::span<const std::string>, std::istream&, std::ostream&);    // harness.cc
Status RunTargets(std::span<const std::string>, std::istream&, std::ostream&);     // harness.cc
Status RunConfigure(std::span<const std::string>, std::istream&, std::ostream&);   // harness.cc
Status RunRuntimeLog(std::span<const std::string>, std::istream&, std::ostream&);  // harness.cc
Status RunLogscan(std::span<const std::string>, std::istream&, std::ostream&);       // logscan.cc
Status RunIntegrations(std::span<const std::string>, std::istream&, std::ostream&);  // logscan.cc
Status RunDashboard(std::span<const std::string>, std::istream&, std::ostream&);  // dashboard.cc
Status RunActivity(std::span<const std::string>, std::istream&, std::ostream&);   // activity.cc
Status RunSignup(std::span<const std::string>, std::istream&, std::ostream&);      // onboarding.cc
Status RunProfile(std::span<const std::string>, std::istream&, std::ostream&);     // onboarding.cc
Status RunChoose(std::span<const std::string>, std::istream&, std::ostream&);      // onboarding.cc
Status RunWizardCmd(std::span<const std::string>, std::istream&, std::ostream&);   // wizard.cc
Status RunUpdate(std::span<const std::string>, std::istream&, std::ostream&);      // update.cc
Status RunWispen(std::span<const std::string>, std::istream&, std::ostream&);      // wispen.cc
Status RunWithForwarder(std::span<const std::string>, std::istream&, std::ostream&);  // wispen.cc
Status RunCollector(std::span<const std::string>, std::istream&, std::ostream&);   // collector.cc
Status RunPlan(std::span<const std::string>, std::istream&, std::ostream&);        // endpoint.cc
Status RunEndpoint(std::span<const std::string>, std::istream&, std::ostream&);    // endpoint.cc
Status RunAccount(std::span<const std::string>, std::istream&, std::ostream&);     // account.cc
Status RunMCPManaged(std::span<const std::string>, std::istream&, std::ostream&);  // mcp_managed.cc
Status RunLifecycle(std::span<const std::string>, std::istream&, std::ostream&);   // lifecycle.cc
Status RunInventory(std::span<const std::string>, std::istream&, std::ostream&);   // inventory.cc
Status RunHealth(std::span<const std::string>, std::istream&, std::ostream&);      // health.cc
Status RunDoctor(std::span<const std::string>, std::istream&, std::ostream&);      // doctor.cc
Status RunDiagnostics(std::span<const std::string>, std::istream&, std::ostream&);  // doctor.cc
Status RunHistory(std::span<const std::string>, std::istream&, std::ostream&);     // history.cc
Status RunCopilot(std::span<const std::string>, std::istream&, std::ostream&);     // copilot.cc
Status RunCollect(std::span<const std::string>, std::istream&, std::ostream&);     // collect.cc
Status RunDsh(std::span<const std::string>, std::istream&, std::ostream&);         // dsh.cc
Status RunPi(std::span<const std::string>, std::istream&, std::ostream&);          // pi.cc
Status RunGrok(std::span<const std::string>, std::istream&, std::ostream&);        // grok.cc
Status RunSiempack(std::span<const std::string>, std::istream&, std::ostream&);     // siem.cc
Status RunMorvellanPack(std::span<const std::string>, std::istream&, std::ostream&);  // siem.cc
Status RunVector(std::span<const std::string>, std::istream&, std::ostream&);       // siem.cc
Status RunSentinel(std::span<const std::string>, std::istream&, std::ostream&);     // siem.cc
Status RunVectorCheckpoint(std::span<const std::string>, std::istream&, std::ostream&);  // vectorcheckpoint.cc
Status RunIntel(std::span<const std::string>, std::istream&, std::ostream&);       // intel.cc
Status RunLaunch(std::span<const std::string>, std::istream&, std::ostream&);      // intel.cc
Status RunPackages(std::span<const std::string>, std::istream&, std::ostream&);    // packages.cc

namespace {

using R = runtimes::catalog::Runtime;

// A runtime's subcommand is named by its sync command word.
constexpr std::string_view SyncWord(R r) {
  return runtimes::catalog::kDescriptors[static_cast<size_t>(r)].sync_command;
}

// One line per subcommand; keep the names stable once an issue names them.
// A subcommand named after a runtime writes "{}" where its name goes in its
// help (main.cc puts the name there).
const Subcommand kSubcommands[] = {
    {"append", "append (--user|--system|--log PATH) [--budget BYTES] [--rotate-size BYTES]: write stdin's event", RunAppend},
    {"cat", "copies standard input to standard output (a smoke test)", RunCat},
    {"media-text", "prints the text of a PNG or PDF read on standard input", RunMediaText},
    {"lens", "lens check FILE | frame (ID | --file FILE) | lint FILE | install FILE [--force] | remove ID | list, with --user|--system: lens files and the lens store", RunLens},
    {"skill", "skill render: renders {\"candidate\":...,\"memory\":...} as a skill file", RunSkill},
    {"memory", "memory project [PATH] | memory status DB: a project's identity or a store's status", RunMemory},
    {"redact-rule", "N: standard input with only credential rule N applied", RunRedactRule},
    {"redact", "standard input with every credential scrubbed", RunRedact},
    {"sanitize", "sanitize map|list: a JSON object or array sanitised", RunSanitize},
    {"truncate", "truncate N: standard input cut to the cap N", RunTruncate},
    {"config", "config save|load (--user|--system): save stdin's config or print it", RunConfig},
    {"deliver", "deliver --socket PATH --log PATH: send stdin's lines via ingest", RunDeliver},
    {"acl", "sddl SPEC [SID] | problems KIND SDDL | family BASE NAME...", RunAcl},
    {"loggroup", "check-group -- NAME | check-account -- NAME", RunLoggroup},
    {"syslog", "(restrict|share|mode) --log PATH [--gid N]", RunSyslog},
    {"event", "event encode|validate|id: re-encode, validate or derive the id of stdin's event", RunEvent},
    {"harness", "harness NAME...: the canonical harness id of each name, one a line", RunHarness},
    {"dedupe", "dedupe --log PATH: whether stdin's event line repeats the log's tail", RunDedupe},
    {"shell", "shell parse LINE | install-command ARG...: shell command analysis", RunShell},
    {"cel", "cel check EXPR: checked type of a rule expression; cel eval EXPR: evaluate on an event",
     RunCel},
    {"trace", "trace bundle: the trace bundle JSON of stdin's event lines", RunTrace},
    {"share", "share external-id HARNESS SESSION | share scrub --dir D --home H < text | share leaves < value.json", RunShare},
    {"metadata", "metadata (event-id|digest|size) --mode M --key K VALUE", RunMetadata},
    {"hooks", "hooks (install|uninstall|status) --harness NAME [--level L] [--log-path P] [--system] | hooks targets [--all] [--harness LIST] [--level L] | hooks statuses [--level L] [--user|--system] [--log-path P] TARGET... | hooks render --harness NAME --binary-path PATH [--log-path P] [--config-path P] [--template FILE]",
     RunHooks},
    {"hookcmd", "hookcmd [--platform P] [--word W] -- LINE: own-hook recognition of LINE", RunHookcmd},
    {"jsonc", "jsonc < {\"op\",\"text\",\"path\",\"key\",\"value\",...}: one JSON-with-comments edit", RunJsonc},
    {"tomledit", "tomledit < {\"op\":\"header\"|\"remove-table\"|\"line-ending\",...}: one TOML line operation", RunTomledit},
    {"concepts", "concepts check|lookup|command|select|markdown (catalog on stdin) | concepts library DIR", RunConcepts},
    {"handoff", "handoff opener < description", RunHandoff},
    {"pricing", "pricing cost MODEL [--pricing-file F] < counts | format AMOUNT DECIMALS | load-catalog FILE", RunPricing},
    {"service", "service OP --kind K (--user|--system) [--program P --config C] [--systemd-init yes|no] [--platform linux|darwin] [--root DIR]",
     RunService},
    {"job", "job (inventory|session-sync|updater) OP --kind K (--user|--system) [--program P] [--log-path L] [--env N=V]... (and the service switches)",
     RunJob},
    {"forwarder", "forwarder OP --spec (cloud|sentinel|netd) [--user|--system] [--kind K] [--program P --config C] [--env NAME=VALUE]... [--systemd-init yes|no] [--platform linux|darwin] [--root DIR]",
     RunForwarder},
    {"discover", "discover [--all]: the discovered runtimes as one JSON array", RunDiscover},
    {"targets", "targets SELECTION: the install targets a --harness value selects", RunTargets},
    {"configure", "configure (claude|codex|gemini|vscode) --endpoint URL [--capture] [--workspace DIR]",
     RunConfigure},
    {"runtime-log", "runtime-log [--system] [--log-path PATH]: the runtime log to read", RunRuntimeLog},
    {"logscan", "logscan hook-coverage LOG NEEDLE NAME... | codex-usage LOG | last LOG HARNESS [METHOD] | recent LOG HARNESS | since LOG HARNESS RFC3339 | first LOG: a runtime-log scan's answer",
     RunLogscan},
    {"integrations", "integrations print-config (cowork|openclaw|vscode) [flags] | integrations status (cowork|openclaw|vscode) --log-path L [--endpoint E] [--workspace W]: an integration's setup text or status",
     RunIntegrations},
    {"dashboard", "dashboard read VIEW --log PATH [--user|--system] [--query QS]: a dashboard view's JSON (events ... hooks, memory, lens-data, lenses) | dashboard gate | dashboard status-line < status | dashboard serve [--addr ADDR] [--log-path PATH] [--user|--system] [--lens FILE]...: serve the dashboard, printing its launch URL",
     RunDashboard},
    {"activity", "activity (search|summarize|filters) --log PATH [--args JSON] | activity event --log PATH ID | activity inspect --log PATH: an activity operation's answer as one JSON line",
     RunActivity},
    {"signup", "signup email|usage|domain-kind TEXT | signup ci | signup submit < record", RunSignup},
    {"profile", "profile install-id [--create]: the stored install id", RunProfile},
    {"choose", "choose TITLE LABEL[::DETAIL]...: one answer picked on the terminal or from stdin", RunChoose},
    {"wizard", "wizard OPTIONS.json [--result FILE]: the onboarding wizard on the terminal with a scripted sign-in", RunWizardCmd},
    {"update", "update check --version V [--executable PATH] [--mode TEXT] [--event-log PATH]: one self-update check",
     RunUpdate},
    {"wispen", "wispen [--version V] [--executable PATH] [--public-release on|off] -- ARG...: the wispen command tree in this process",
     RunWispen},
    {"run", "run --forwarder DIR -- ARG...: the wispen command line in this process with every forwarder service replaced by the directory stand-in in DIR",
     RunWithForwarder},
    {"collector", "collector render|write|status|check --collector P (config on stdin) | resolve [PATH] | wait-ports --timeout-ms N G H HEALTH | log-error PATH OFFSET",
     RunCollector},
    {"plan", "plan (install|repair|uninstall) [FLAGS] [--otlp-targets LIST] [--hook-targets LIST] [--systemd-init yes|no]: the dry-run plan",
     RunPlan},
    {"endpoint", "endpoint otlp-forward-harnesses TEXT: the runtimes an OTLP forward carries, one a line",
     RunEndpoint},
    {"mcp-managed", "mcp-managed (apply|remove|status) --root DIR [--file PATH|-] [--harness LIST] [--dry-run] [--json]: wispen mcp managed with the system paths under DIR and no privilege test", RunMCPManaged},
    {"account", "account mcp-token --name NAME [--days N]: an MCP token created with the stored sign-in",
     RunAccount},
    {"lifecycle", "lifecycle install [--systemd-init yes|no] < options.json: the lifecycle install's result as one JSON line",
     RunLifecycle},
    {"inventory", "inventory scan [--home DIR] [--working-dir DIR | --no-working-dir] [--runtime NAME]... [--contents] [--max-content-bytes N] [--now RFC3339]: the inventory as one JSON line",
     RunInventory},
    {"intel", "intel base TEXT | lookup Q [--kind K] [--limit N] | artifact KEY | check < items | status | tools | args lookup|artifact|check < arguments | installed [--include-private] [--own-skill NAME]... < inventory",
     RunIntel},
    {"launch", "launch from-command COMMAND [ARG]... | launch resolve < {\"env\",\"queries\"}: launch-package naming", RunLaunch},
    {"packages", "packages purl ECOSYSTEM SPEC NAME VERSION SOURCE REGISTRY | check [--cwd DIR | --dir-unknown] [--fail-on L] [--fail-on-vuln S] [--strict] LINE | servers < inventory | recorded < lines: the supply-chain check",
     RunPackages},
    {"health", "health checks [--user|--system] [--log-path P] [--config FILE]: the endpoint health checks as one JSON array", RunHealth},
    {"doctor", "doctor plan < {\"checks\",\"status\",\"service_manager\"}: the doctor's repair plan as {\"fixes\",\"skipped\"}", RunDoctor},
    {"diagnostics", "diagnostics synthetic-event TYPE: the validation event of a destination type as one JSON line", RunDiagnostics},
    {"history", "history status --log PATH | enable --log PATH [--retention-days N] [--max-bytes N] [--rebuild] [--progress] | reset | line (reduce|compress|decompress)",
     RunHistory},
    {SyncWord(R::kCopilotCli), "{} sync --copilot-dir DIR [--state PATH] [--log-path PATH] [--print] [--workspace W] [--session-id ID]: one GitHub Copilot CLI collection pass (user mode)", RunCopilot},
    {"collect", "collect RUNTIME [--store DIR] [--state FILE] [--log FILE] [--print] [--since RFC3339]: one collection pass (RUNTIME: zed, warp, cursor, devin, antigravity, grok), its summary as one JSON line",
     RunCollect},
    {SyncWord(R::kDeepSeekHarness), "{} sync --dsh-home DIR [--state PATH] [--log-path PATH] [--print] [--workspace W] [--session-id ID]: one DeepSeek Harness collection pass (user mode) | {} capture-check --log L --hooks-file H --dsh-home D | {} bridge-check [--path-mounted] < REPORT: a doctor check as one JSON line", RunDsh},
    {SyncWord(R::kGrokBuild), "{} map SESSION_DIR [--now RFC3339] [--settled] [--min-chat-line N] [--min-updates-line N]: every event of one pre-2.0 Grok Build session folder as JSON lines, then {\"held\",\"malformed_lines\",\"conversation\"}", RunGrok},
    {SyncWord(R::kPi), "{} sync --sessions-dir DIR [--state PATH] [--log-path PATH] [--print]: one Pi collection pass (user mode)", RunPi},
    {SyncWord(R::kCursor), "{} sync [--global-db P] [--projects-dir D] [--state S] [--log-path L] [--print] [--user|--system] | {} list [--global-db P] [--projects-dir D] [--all] | {} email [--global-db P]: the Cursor collector",
     cmd::RunDevkitCursor},
    {"siempack", "siempack render NAME --log-path L < template | siempack paths L: pack placeholders and sibling logs", RunSiempack},
    {"vectorcheckpoint", "vectorcheckpoint checksum < bytes | files --log L | plan|apply --data D --source S --log L [--origin FILE] [--rule end|zero] [--now RFC3339]: Vector's fingerprint, retained files and resume plan", RunVectorCheckpoint},
    {"morvellan", "morvellan render --log-path L --ingest-url U --secrets S --data-dir D [--privacy-mode P] [--metadata-hash H] [--key-path K] | morvellan install-pack [--output DIR] [--log-path L] | morvellan files OP [--user|--system] [ARGS] | morvellan secure-url TEXT... | morvellan stage --log L [--ledger FILE] [--lines FILE] [--since RFC3339] [--max-bytes N] | morvellan report-backfill (--user|--system) --ingest-url U --sessions N --events M | morvellan enroll-account --base-url U --token T --install-id I [--privacy-mode M] [--install-mode user|system] | morvellan enroll --base-url U --install-id I [--no-browser] [--opener PROGRAM] [--timeout DURATION] | morvellan status (--user|--system) [--forwarder DIR] [--skip-check] [--line]",
     RunMorvellanPack},
    {"sentinel", "sentinel install-pack [--output DIR] [--log-path L]: the Sentinel content pack", RunSentinel},
    {"vector", "vector find [--explicit P] [--system] | validate --vector P CONFIG | preflight --vector P --parent DIR --log-path L --ingest-url U [--privacy-mode P] [--metadata-hash H] [--key-path K] | prevalidate --vector P --target T < text",
     RunVector},
};

}  // namespace

std::string ReadAll(std::istream& in) {
  auto bytes = sys::ReadStream(in);
  if (!bytes) {
    in.setstate(std::ios::badbit);
    return std::string();
  }
  return std::move(*bytes);
}

void StreamWriter::Write(std::string_view text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (flush_each_) out_.flush();
}

std::span<const Subcommand> Subcommands() { return kSubcommands; }

}  // namespace wispen::devkit
