// Shell completion: the answers of the hidden "__complete" helper and the
// scripts for bash, zsh, fish and PowerShell that ask it.
#include <algorithm>

#include "lib/cli/cli.h"
#include "lib/cli/cli_detail.h"

namespace wispen::cli {

namespace {

using detail::StartsWith;

// The program's name made safe for a shell function name.
std::string FuncName(const Command& root) {
  std::string name = root.Name();
  for (char& c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return name;
}

void Replace(std::string& text, std::string_view key, std::string_view value) {
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

std::string Fill(std::string text, const Command& root, std::string_view helper) {
  Replace(text, "@FUNC@", FuncName(root));
  Replace(text, "@PROG@", root.Name());
  Replace(text, "@HELPER@", helper);
  return text;
}

// Directive bits, as the scripts test them: 1 error, 2 no space, 4 no files.
constexpr std::string_view kBash =
    R"(# bash completion for @PROG@                              -*- shell-script -*-
# Asks "@PROG@ @HELPER@" for the choices at the cursor.

__@FUNC@_complete() {
    local cur
    local -a words
    local cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n "=:" cur words cword
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local out
    out=$("${words[0]}" @HELPER@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return
    local directive=${out##*:}
    out=${out%:*}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0

    COMPREPLY=()
    if (( directive & 1 )); then
        return
    fi
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & 4 )); then
        compopt +o default 2>/dev/null
    fi
    local line
    while IFS= read -r line; do
        if [[ -n $line && $line == "$cur"* ]]; then
            COMPREPLY+=("$line")
        fi
    done <<<"$out"
}

if [[ $(type -t compopt) = "builtin" ]]; then
    complete -o default -F __@FUNC@_complete @PROG@
else
    complete -o default -o nospace -F __@FUNC@_complete @PROG@
fi
)";

constexpr std::string_view kZsh = R"(#compdef @PROG@
# zsh completion for @PROG@: asks "@PROG@ @HELPER@" for the choices at the cursor.

_@FUNC@() {
    local -a completions
    local out directive line value desc
    out=$("${words[1]}" @HELPER@ "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    directive=${out##*:}
    out=${out%:*}
    [[ $directive == <-> ]] || directive=0
    if (( directive & 1 )); then
        return 1
    fi
    for line in "${(@f)out}"; do
        [[ -z $line ]] && continue
        value=${line%%$'\t'*}
        desc=""
        if [[ $line == *$'\t'* ]]; then
            desc=${line#*$'\t'}
        fi
        value=${value//:/\\:}
        if [[ -n $desc ]]; then
            completions+=("${value}:${desc}")
        else
            completions+=("${value}")
        fi
    done
    if (( ${#completions} )); then
        if (( directive & 2 )); then
            _describe 'completions' completions -S ''
        else
            _describe 'completions' completions
        fi
    elif (( ! (directive & 4) )); then
        _files
    fi
}

if [[ "${funcstack[1]}" == "_@FUNC@" ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @PROG@
fi
)";

constexpr std::string_view kFish =
    R"(# fish completion for @PROG@: asks "@PROG@ @HELPER@" for the choices at the cursor.

function __@FUNC@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] @HELPER@ $tokens[2..-1] $current 2>/dev/null)
    or return
    test (count $out) -gt 0
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    string match -qr '^[0-9]+$' -- $directive
    or set directive 0
    if test (math "$directive % 2") -eq 1
        return
    end
    for line in $out
        if string match -q -- "$current*" $line
            echo $line
        end
    end
    if test (count $out) -eq 0; and test (math "floor($directive / 4) % 2") -eq 0
        __fish_complete_path $current
    end
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)";

constexpr std::string_view kPowerShell =
    R"(# PowerShell completion for @PROG@: asks "@PROG@ @HELPER@" for the choices at the cursor.

Register-ArgumentCompleter -CommandName '@PROG@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $elements = @($CommandAst.CommandElements | ForEach-Object { $_.ToString() })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        if ($words.Count -eq 1) { $words = @() } else { $words = @($words[0..($words.Count - 2)]) }
    }
    # Before 7.3 an empty argument is dropped on its way to a native program.
    $current = $WordToComplete
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3.0') { $current = '""' }

    $out = @(& $program @HELPER@ @words $current 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = 0
    [int]::TryParse($out[-1].TrimStart(':'), [ref]$directive) | Out-Null
    $values = @()
    if ($out.Count -gt 1) { $values = @($out[0..($out.Count - 2)]) }
    if ($directive -band 1) { return }

    $values | Where-Object { $_ -like "$WordToComplete*" } | ForEach-Object {
        $parts = $_ -split "`t", 2
        $value = $parts[0]
        $tip = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $value }
        $text = $value
        if (-not ($directive -band 2)) { $text = "$value " }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $tip)
    }
}
)";

}  // namespace

void Command::GenBashCompletion(Writer& out) const {
  out.Write(Fill(std::string(kBash), Root(), "__completeNoDesc"));
}

void Command::GenZshCompletion(Writer& out) const {
  out.Write(Fill(std::string(kZsh), Root(), "__complete"));
}

void Command::GenFishCompletion(Writer& out, bool with_descriptions) const {
  out.Write(
      Fill(std::string(kFish), Root(), with_descriptions ? "__complete" : "__completeNoDesc"));
}

void Command::GenPowerShellCompletion(Writer& out, bool with_descriptions) const {
  out.Write(Fill(std::string(kPowerShell), Root(),
                 with_descriptions ? "__complete" : "__completeNoDesc"));
}

Completions Command::Complete(const std::vector<std::string>& words) {
  Completions result;
  std::vector<std::string> prior(words.begin(), words.empty() ? words.end() : words.end() - 1);
  std::string to_complete = words.empty() ? "" : words.back();

  std::vector<std::string> rest;
  auto found = Find(prior, &rest);
  if (!found) {
    result.directive = kCompError;
    return result;
  }
  Command* cmd = *found;

  // The words before the cursor: positional ones, and whether the last one is
  // a flag still waiting for its value.
  std::vector<std::string> positional;
  bool value_pending = false;
  bool dashdash = false;
  for (const auto& w : rest) {
    if (value_pending) {
      value_pending = false;
      continue;
    }
    if (dashdash || cmd->disable_flag_parsing || w.size() < 2 || w[0] != '-') {
      positional.push_back(w);
      continue;
    }
    if (w == "--") {
      dashdash = true;
      continue;
    }
    Flag* f = nullptr;
    if (w[1] == '-') {
      if (w.find('=') == std::string::npos) f = cmd->LookupFlag(std::string_view(w).substr(2));
    } else if (w.size() == 2) {
      f = cmd->LookupShortFlag(w[1]);
    }
    if (f && f->kind() != FlagKind::kBool) value_pending = true;
  }
  // A flag's value: offer files, the usual default.
  if (value_pending) return result;

  if (!dashdash && StartsWith(to_complete, "-")) {
    if (to_complete.find('=') != std::string::npos) return result;
    auto add = [&](Flag* f) {
      if (f->hidden) return;
      std::string name = "--" + f->name;
      if (StartsWith(name, to_complete)) result.values.push_back(name + "\t" + f->usage);
      if (to_complete == "-" && f->shorthand) {
        result.values.push_back(std::string("-") + f->shorthand + "\t" + f->usage);
      }
    };
    auto local = cmd->LocalFlags();
    std::sort(local.begin(), local.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
    for (Flag* f : local) add(f);
    for (Flag* f : cmd->InheritedFlags()) add(f);
    result.directive = kCompNoFileComp;
    return result;
  }

  bool answered = false;
  if (positional.empty() && cmd->HasSubCommands()) {
    for (Command* c : detail::SortedChildren(*cmd)) {
      if (!c->IsAvailableCommand() && c->Name() != "help") continue;
      if (StartsWith(c->Name(), to_complete)) {
        result.values.push_back(c->Name() + "\t" + c->short_help);
      }
    }
    answered = true;
  }
  if (!cmd->valid_args.empty()) {
    for (const auto& v : cmd->valid_args) {
      if (StartsWith(v, to_complete)) result.values.push_back(v);
    }
    answered = true;
  }
  if (cmd->valid_args_function) {
    Completions extra = cmd->valid_args_function(*cmd, positional, to_complete);
    result.values.insert(result.values.end(), extra.values.begin(), extra.values.end());
    result.directive |= extra.directive;
    return result;
  }
  if (answered) result.directive = kCompNoFileComp;
  return result;
}

}  // namespace wispen::cli
