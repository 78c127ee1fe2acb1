// The examples of the commands outside `wispen endpoint` that are not a
// runtime's own.
#include "cmd/help/examples_detail.h"

namespace wispen::cmd::detail {

namespace {

// By path below the root.
constexpr HelpExample kCommandExamples[] = {
    {{"ci", "exec"},
     "  # Run the agent step with its telemetry captured and checked\n"
     "  wispen ci exec -- {1.launch} -p \"run the tests\"\n"
     "  wispen ci exec --harness {1.hook},{2.hook} --min-events 5 -- ./agent-step.sh"},
    {{"ci", "finish"},
     "  wispen ci finish\n"
     "  wispen ci finish --min-events 5 --json"},
    {{"ci", "start"},
     "  wispen ci start\n"
     "  wispen ci start --harness {2.hook} --json"},
    {{"ci", "validate"},
     "  wispen ci validate\n"
     "  wispen ci validate --harness {1.hook} --json"},
    {{"cloud", "gcs", "setup"},
     "  wispen cloud gcs setup --project PROJECT_ID --bucket BUCKET --print\n"
     "  wispen cloud gcs setup --project PROJECT_ID --bucket BUCKET --apply --print-env"},
    {{"cloud", "modal", "print-hooks"},
     "  wispen cloud modal print-hooks"},
    {{"cloud", "modal", "print-setup"},
     "  wispen cloud modal print-setup > setup.sh"},
    {{"cloud", "s3", "setup"},
     "  wispen cloud s3 setup --bucket BUCKET --print\n"
     "  wispen cloud s3 setup --bucket BUCKET --region eu-west-1 --apply --print-env"},
    {{"completion"},
     "  # Load completions into the current bash shell\n"
     "  source <(wispen completion bash)\n"
     "  wispen completion zsh > ~/.zfunc/_wispen"},
    {{"docs"},
     "  wispen docs --output ./docs/commands"},
    {{"feedback", "schema"},
     "  wispen feedback schema\n"
     "  wispen feedback schema --json"},
    {{"feedback", "send"},
     "  # Review the report first, then send it\n"
     "  wispen feedback send --file draft.json --print\n"
     "  wispen feedback send --file draft.json --yes"},
    {{"git", "link"},
     "  wispen git link\n"
     "  wispen git link HEAD~1 --dry-run --json"},
    {{"git", "notes", "fetch"},
     "  wispen git notes fetch\n"
     "  wispen git notes fetch upstream"},
    {{"git", "notes", "push"},
     "  wispen git notes push\n"
     "  wispen git notes push upstream"},
    {{"git", "remove"},
     "  wispen git remove"},
    {{"git", "setup"},
     "  wispen git setup\n"
     "  wispen git setup -C ../other-repo --yes"},
    {{"git", "status"},
     "  # Inside a git repository\n"
     "  wispen git status\n"
     "  wispen git status --json"},
    {{"handoff", "resume"},
     "  # Take a session id from `wispen handoff list`\n"
     "  wispen handoff resume SESSION_ID\n"
     "  wispen handoff resume SESSION_ID --agent {2.hook} --print"},
    {{"intel", "check"},
     "  wispen intel check @modelcontextprotocol/server-filesystem\n"
     "  wispen intel check --file artifacts.txt --fail-on high"},
    {{"intel", "lookup"},
     "  wispen intel lookup server-filesystem\n"
     "  wispen intel lookup modelcontextprotocol/servers --kind mcp --json"},
    {{"intel", "show"},
     "  # Take the key from `wispen intel lookup`\n"
     "  wispen intel show ENTITY_KEY"},
    {{"intel", "status"},
     "  wispen intel status\n"
     "  wispen intel status --json"},
    {{"inventory"},
     "  wispen inventory\n"
     "  wispen inventory --all --json"},
    {{"lenses", "add"},
     "  wispen lenses add ./my-lens.html"},
    {{"lenses", "data"},
     "  wispen lenses data\n"
     "  wispen lenses data --session SESSION_ID"},
    {{"lenses", "lint"},
     "  wispen lenses lint ./my-lens.html\n"
     "  wispen lenses lint --strict ./lenses/*.html"},
    {{"lenses", "list"},
     "  wispen lenses list\n"
     "  wispen lenses list --json"},
    {{"lenses", "preview"},
     "  wispen lenses preview ./my-lens.html --open"},
    {{"lenses", "remove"},
     "  wispen lenses remove LENS_ID"},
    {{"lenses", "show"},
     "  wispen lenses show LENS_ID"},
    {{"lenses", "spec"},
     "  wispen lenses spec\n"
     "  wispen lenses spec --example > my-lens.html"},
    {{"login"},
     "  wispen login\n"
     "  wispen login --headless"},
    {{"logout"},
     "  wispen logout"},
    {{"mcp", "connect"},
     "  wispen mcp connect --dry-run\n"
     "  wispen mcp connect --harness {1.hook},{2.hook}"},
    {{"mcp", "disconnect"},
     "  wispen mcp disconnect\n"
     "  wispen mcp disconnect --harness {1.hook}"},
    {{"mcp", "doctor"},
     "  wispen mcp doctor\n"
     "  wispen mcp doctor --transport http --addr 127.0.0.1:8766"},
    {{"mcp", "managed", "remove"},
     "  wispen mcp managed remove --dry-run\n"
     "  wispen mcp managed remove"},
    {{"mcp", "managed", "status"},
     "  wispen mcp managed status\n"
     "  wispen mcp managed status --json"},
    {{"mcp", "status"},
     "  wispen mcp status\n"
     "  wispen mcp status --json"},
    {{"mcp", "token", "create"},
     "  wispen mcp token create --name laptop --expires-in-days 30"},
    {{"memory", "candidates", "approve"},
     "  wispen memory candidates approve CANDIDATE_ID\n"
     "  wispen memory candidates approve CANDIDATE_ID --title \"Run make before push\""},
    {{"memory", "candidates", "create"},
     "  wispen memory candidates create --trace TRACE_ID --kind gotcha --title \"Tests need a fresh HOME\" --body \"Set HOME to a temporary folder first\""},
    {{"memory", "candidates", "list"},
     "  wispen memory candidates list\n"
     "  wispen memory candidates list --state candidate --json"},
    {{"memory", "candidates", "reject"},
     "  wispen memory candidates reject CANDIDATE_ID --reason \"too specific\""},
    {{"memory", "candidates", "show"},
     "  wispen memory candidates show CANDIDATE_ID"},
    {{"memory", "candidates", "supersede"},
     "  wispen memory candidates supersede CANDIDATE_ID --replacement MEMORY_ID"},
    {{"memory", "evaluations", "list"},
     "  wispen memory evaluations list\n"
     "  wispen memory evaluations list --json"},
    {{"memory", "evaluations", "run"},
     "  # See which traces would be evaluated and what it would cost\n"
     "  wispen memory evaluations run --dry-run --since 2026-12-01T00:00:00Z\n"
     "  wispen memory evaluations run --trace TRACE_ID"},
    {{"memory", "evaluations", "show"},
     "  wispen memory evaluations show EVALUATION_ID"},
    {{"memory", "list"},
     "  wispen memory list\n"
     "  wispen memory list --kind gotcha --json"},
    {{"memory", "show"},
     "  wispen memory show MEMORY_ID"},
    {{"memory", "skills", "install"},
     "  wispen memory skills install CANDIDATE_ID"},
    {{"memory", "skills", "list"},
     "  wispen memory skills list\n"
     "  wispen memory skills list --json"},
    {{"memory", "skills", "preview"},
     "  wispen memory skills preview CANDIDATE_ID"},
    {{"packages", "check"},
     "  wispen packages check -- npm install left-pad\n"
     "  wispen packages check --command \"pip install requests\" --json"},
    {{"packages", "installed"},
     "  wispen packages installed\n"
     "  wispen packages installed --fail-on warn --json"},
    {{"packages", "run"},
     "  wispen packages run -- npm install left-pad\n"
     "  wispen packages run --fail-on warn -- pip install requests"},
    {{"packages", "scan"},
     "  wispen packages scan\n"
     "  wispen packages scan --since 7d --json"},
    {{"packages", "shell-init"},
     "  # Route installs typed in this shell through the check\n"
     "  eval \"$(wispen packages shell-init bash)\""},
    {{"pricing", "info"},
     "  wispen pricing info"},
    {{"pricing", "list"},
     "  wispen pricing list\n"
     "  wispen pricing list --provider anthropic"},
    {{"pricing", "show"},
     "  wispen pricing show claude-sonnet-4-5"},
    {{"pricing", "validate"},
     "  wispen pricing validate"},
    {{"rules", "add"},
     "  wispen rules add ./my-rules.yaml\n"
     "  wispen rules add ./rules/ --force"},
    {{"rules", "candidates"},
     "  wispen rules candidates\n"
     "  wispen rules candidates --json"},
    {{"rules", "diff"},
     "  wispen rules diff ./rules-before ./rules-after\n"
     "  wispen rules diff ./rules-before ./rules-after --summary --exit-code"},
    {{"rules", "fields"},
     "  wispen rules fields\n"
     "  wispen rules fields --markdown"},
    {{"rules", "list"},
     "  wispen rules list"},
    {{"rules", "pull"},
     "  wispen rules pull https://example.com/pack.yaml --sha256 SHA256"},
    {{"rules", "remove"},
     "  wispen rules remove RULE_ID"},
    {{"rules", "snapshot"},
     "  # In a rule pack's folder, beside its rules/ and fixture events\n"
     "  wispen rules snapshot\n"
     "  wispen rules snapshot ./my-rules"},
    {{"share", "auto", "disable"},
     "  wispen share auto disable"},
    {{"share", "auto", "enable"},
     "  wispen share auto enable\n"
     "  wispen share auto enable --visibility private --yes"},
    {{"share", "auto", "status"},
     "  wispen share auto status\n"
     "  wispen share auto status --json"},
    {{"share", "refresh"},
     "  wispen share refresh --print\n"
     "  wispen share refresh SESSION_ID"},
    {{"skills", "install"},
     "  wispen skills install"},
    {{"skills", "uninstall"},
     "  wispen skills uninstall"},
    {{"version", "check"},
     "  wispen version check"},
    {{"whoami"},
     "  wispen whoami\n"
     "  wispen whoami --json"},
};

}  // namespace

std::span<const HelpExample> CommandExamples() { return kCommandExamples; }

}  // namespace wispen::cmd::detail
