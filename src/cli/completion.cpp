// Shell completion: the scripts that the shells load, and the candidates that those scripts
// ask the executable for through the hidden command `__complete`.
#include <algorithm>

#include "cli/tree.h"

namespace quillmar::cli {
namespace {

// Bash has no descriptions of its own: they are shown only while bash lists several
// candidates (COMP_TYPE 63, the second Tab), never in what it inserts.
constexpr std::string_view kBash = R"(# bash completion for @PROGRAM@
# Load it with: source <(@PROGRAM@ completion bash)

__@PROGRAM@_complete() {
    local descriptions=@DESCRIPTIONS@
    local -a lines=()
    local line name width=0
    while IFS= read -r line; do
        [[ -n $line ]] && lines+=("$line")
    done < <("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)
    COMPREPLY=()
    if [[ $descriptions == 1 && ${#lines[@]} -gt 1 && ${COMP_TYPE:-9} == 63 ]]; then
        for line in "${lines[@]}"; do
            name=${line%%$'\t'*}
            (( ${#name} > width )) && width=${#name}
        done
        for line in "${lines[@]}"; do
            name=${line%%$'\t'*}
            if [[ $line == *$'\t'* ]]; then
                printf -v line '%-*s  (%s)' "$width" "$name" "${line#*$'\t'}"
                COMPREPLY+=("$line")
            else
                COMPREPLY+=("$name")
            fi
        done
    else
        for line in "${lines[@]}"; do
            COMPREPLY+=("${line%%$'\t'*}")
        done
    fi
}

complete -F __@PROGRAM@_complete @PROGRAM@
)";

// `${(@f)...}` splits the reply into lines. A colon in a name is escaped because _describe
// separates a name from its description at ':'. Run as an autoloaded function it completes at
// once; sourced, it registers itself with compdef.
constexpr std::string_view kZsh = R"(#compdef @PROGRAM@
# zsh completion for @PROGRAM@
# Load it with: source <(@PROGRAM@ completion zsh)

_@PROGRAM@() {
    local descriptions=@DESCRIPTIONS@
    local -a lines candidates
    local line name
    lines=("${(@f)$(${words[1]} __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        name=${name//:/\\:}
        if [[ $descriptions == 1 && $line == *$'\t'* ]]; then
            candidates+=("$name:${line#*$'\t'}")
        else
            candidates+=("$name")
        fi
    done
    (( ${#candidates} )) && _describe -t commands '@PROGRAM@' candidates
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _@PROGRAM@ "$@"
else
    compdef _@PROGRAM@ @PROGRAM@
fi
)";

// `commandline -opc` gives the tokens before the cursor and `-ct` the token being typed. The
// program's own word is dropped before both are passed on. Without descriptions, everything from
// the first tab on is cut off each line. `-e` erases earlier completions for the program, and `-f`
// stops fish from offering files.
constexpr std::string_view kFish = R"(# fish completion for @PROGRAM@
# Load it with: @PROGRAM@ completion fish | source

function __@PROGRAM@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program $tokens[1]
    set -e tokens[1]
    if test @DESCRIPTIONS@ = 1
        $program __complete $tokens "$current" 2>/dev/null
    else
        $program __complete $tokens "$current" 2>/dev/null | string replace -r '\t.*$' ''
    end
end

complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -f -a '(__@PROGRAM@_complete)'
)";

// Only elements that start before the cursor count as typed. When the word under the cursor is
// non-empty, it is already the last element, so it is replaced by $WordToComplete. An empty one is
// appended, so a fresh word gets an empty last argument. A candidate without a description uses
// its name as the tooltip.
constexpr std::string_view kPowerShell = R"(# powershell completion for @PROGRAM@
# Load it with: @PROGRAM@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@PROGRAM@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $descriptions = @DESCRIPTIONS@
    $program = $CommandAst.CommandElements[0].Extent.Text
    $words = @()
    foreach ($element in ($CommandAst.CommandElements | Select-Object -Skip 1)) {
        if ($element.Extent.StartOffset -ge $CursorPosition) { break }
        $words += $element.Extent.Text
    }
    # The word under the cursor is passed as typed so far, after the words before it.
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    $words += $WordToComplete
    & $program __complete @words 2>$null | ForEach-Object {
        if ($_ -eq '') { return }
        $name, $description = $_ -split "`t", 2
        if ($descriptions -eq 0 -or -not $description) { $description = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $description)
    }
}
)";

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Writes one line per candidate, "name", or "name<TAB>description" when there is one. Each script
// splits the line at the first tab.
void AddCandidate(std::string& out, std::string_view name, std::string_view description) {
  out.append(name);
  if (!description.empty()) out.append("\t").append(description);
  out += '\n';
}

}  // namespace

// `typed` holds the words after the program name, and its last word is the one being completed,
// possibly empty. The result is candidate lines in the form AddCandidate writes. An empty string
// means nothing is offered.
std::string CompletionCandidates(const Command& root, const Args& typed) {
  Args words = typed;
  // With nothing typed, an empty current word is assumed, which offers every listed child of the
  // root.
  if (words.empty()) words.emplace_back();
  const std::string& current = words.back();

  // Walk the words before the current one as dispatch does. After `help` the words name a
  // command again, so the walk restarts at the root while `help` stays the one parsing flags.
  const Command* parsing = &root;  // whose flags apply
  const Command* walking = &root;  // whose children may follow
  bool in_help = false;            // `help` was seen: the words name its topic
  bool commands_end = false;       // an argument that names no command was seen
  bool flags_end = false;          // "--" was seen
  // Only the words before the current one are walked.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& s = words[i];
    if (s == "--") {
      flags_end = true;
      break;
    }
    // Under a raw_args command every word is the handler's own, so nothing can be offered.
    if (parsing->raw_args) return "";
    if (!s.empty() && s[0] == '-') {
      // When SkipsNextWord holds for this flag word, the word after it is passed over as well.
      if (SkipsNextWord(*parsing, s)) ++i;
      continue;
    }
    // Once a word names no command, later words are arguments and are no longer matched against
    // children.
    if (s.empty() || commands_end) continue;
    const Command* child = ChildNamed(*walking, s);
    if (child == nullptr) {
      commands_end = true;
    } else if (!in_help && walking == &root && child->Name() == "help") {
      in_help = true;
      parsing = child;
    } else {
      walking = child;
      if (!in_help) parsing = child;
    }
  }
  // After "--" every word is an argument, so neither flags nor commands are offered.
  if (flags_end || parsing->raw_args) return "";

  std::string out;
  // A current word of "-" matches both "--help" and "-h". A current word of "--" matches only long
  // forms.
  if (!current.empty() && current[0] == '-') {
    std::vector<std::pair<std::string, std::string>> forms;
    for (const Flag& flag : FlagsOf(*parsing)) {
      forms.emplace_back("--" + flag.name, flag.usage);
      if (flag.shorthand != '\0') forms.emplace_back(std::string("-") + flag.shorthand, flag.usage);
    }
    // Sorting the pairs puts long forms before short ones, because '-' sorts before any letter.
    std::sort(forms.begin(), forms.end());
    for (const auto& [form, usage] : forms) {
      if (form.starts_with(current)) AddCandidate(out, form, usage);
    }
    return out;
  }
  // After a word that named no command, no subcommand can follow.
  if (commands_end) return "";
  std::vector<const Command*> children;
  for (const Command& child : walking->children) {
    // A child is offered when IsAvailable accepts it. `help` is offered even when IsAvailable does
    // not accept it, as long as it is not hidden.
    if ((IsAvailable(child) || (!child.hidden && child.Name() == "help")) &&
        child.Name().starts_with(current))
      children.push_back(&child);
  }
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  for (const Command* child : children) AddCandidate(out, child->Name(), child->short_text);
  return out;
}

// A shell name other than the four gives an empty script, because ReplaceAll leaves empty text
// empty.
std::string CompletionScript(std::string_view program, std::string_view shell, bool descriptions) {
  std::string_view script;
  if (shell == "bash") script = kBash;
  if (shell == "zsh") script = kZsh;
  if (shell == "fish") script = kFish;
  if (shell == "powershell") script = kPowerShell;
  std::string out = ReplaceAll(std::string(script), "@PROGRAM@", program);
  return ReplaceAll(std::move(out), "@DESCRIPTIONS@", descriptions ? "1" : "0");
}

}  // namespace quillmar::cli
