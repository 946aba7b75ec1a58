/*
 * Writes completion scripts for bash, zsh and fish from the command table, so they offer the
 * commands and flags of the binary that prints them. completionScript picks the generator; each
 * one turns the rows into shell text with the small helpers above it. Zones and plans are not
 * written into the scripts: these call the program back with "__complete" when the user asks for a
 * completion, and so see the words cached by then. bash and zsh fill a fixed template, while fish
 * is a list of separate lines.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/commandtable.h"

namespace upcloud::cli {

namespace {

// Words are parted by single spaces, and the shells split the result at spaces again, so a word
// must not contain one.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The words the bash script offers after a command: long forms first, then the short ones. The zsh
// and fish generators build their flags directly from the table, with descriptions.
std::vector<std::string> flagWords(const CommandDef& c) {
  std::vector<std::string> out;
  for (const auto& f : c.Flags) out.push_back("--" + f.Name);
  out.push_back("--token");
  out.push_back("--debug");
  out.push_back("--help");
  for (const auto& f : c.Flags) {
    if (f.Shorthand) out.push_back(std::string("-") + f.Shorthand);
  }
  out.push_back("-t");
  out.push_back("-h");
  return out;
}

// The kind of cached words a flag's value is one of (core/completioncache.h),
// offered through the hidden "__complete <kind>" command, or nullptr.
const char* cachedKind(const FlagDef& f) {
  // The whole name must match, so --lb-plan gets no cached words. The bash template spells out its
  // own zones and plans arms, so a new kind has to be added there as well.
  if (f.Name == "zone") return "zones";
  if (f.Name == "plan") return "plans";
  return nullptr;
}

// The words a flag's value is one of, for the flags that have a fixed set.
std::vector<std::string> flagValues(const FlagDef& f) {
  // All three generators ask here, so a new fixed set needs only a line in this function.
  if (f.Name == "output") return {"text", "json"};
  return {};
}

// Lists the flags whose next word is a value, so that bash does not take that word for a command.
// Flags with an optional value are left out, because the word after them may be something else.
std::vector<std::string> valueFlags() {
  std::vector<std::string> out = {"-t", "--token"};
  for (const auto& c : commandTable()) {
    for (const auto& f : c.Flags) {
      if (f.Type != FlagType::String) continue;
      std::string word = "--" + f.Name;
      // Commands share flags such as --timeout; the long name is checked so that each gets into
      // the case pattern once, along with its shorthand.
      if (std::find(out.begin(), out.end(), word) != out.end()) continue;
      out.push_back(word);
      if (f.Shorthand) out.push_back(std::string("-") + f.Shorthand);
    }
  }
  return out;
}

// The bash case arms for flags with a fixed set of values:
// --output|-o) COMPREPLY=($(compgen -W "text json" -- "$cur")); return ;;
std::string bashValueCases() {
  std::string out;
  std::vector<std::string> seen;
  for (const auto& c : commandTable()) {
    for (const auto& f : c.Flags) {
      auto values = flagValues(f);
      // --output stands in several rows but needs a single arm, since the arms do not depend on
      // the command.
      if (values.empty() || std::find(seen.begin(), seen.end(), f.Name) != seen.end()) continue;
      seen.push_back(f.Name);
      std::string pattern = "--" + f.Name;
      if (f.Shorthand) pattern += std::string("|-") + f.Shorthand;
      out += fmt::format("    {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n",
                         pattern, join(values));
    }
  }
  return out;
}

// Within single quotes a shell cannot escape a quote, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. Help texts need this, for example the
// one with 'yes' in it.
std::string quoteSingle(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

std::string bashScript() {
  std::vector<std::string> names;
  for (const auto& c : commandTable()) names.push_back(c.Name);
  std::string cases;
  // One case arm for each command, listing its flags and valid words; "help" has no valid words in
  // the table and gets the command names instead.
  for (const auto& c : commandTable()) {
    auto words = flagWords(c);
    words.insert(words.end(), c.ValidArgs.begin(), c.ValidArgs.end());
    if (c.Name == "help") words.insert(words.end(), names.begin(), names.end());
    cases += fmt::format("    {}) words=\"{}\" ;;\n", c.Name, join(words));
  }
  // In this template doubled braces become single ones in the script, and each {} takes the next
  // argument, so the arguments must keep their order. The SH delimiter is needed because the text
  // itself contains a parenthesis followed by a quote. bash runs the first matching arm, so the
  // arms that offer values must stand before the general one that offers nothing.
  return fmt::format(R"SH(# bash completion for upcloud
_upcloud() {{
  local cur prev cmd words i
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  case "$prev" in
    --ssh-key) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --zone) COMPREPLY=($(compgen -W "$("${{COMP_WORDS[0]}}" __complete zones 2>/dev/null)" -- "$cur")); return ;;
    --plan) COMPREPLY=($(compgen -W "$("${{COMP_WORDS[0]}}" __complete plans 2>/dev/null)" -- "$cur")); return ;;
{}    {}) return ;;
  esac
  cmd=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{COMP_WORDS[i]}}" in
      {}) ((i++)) ;;
      -*) ;;
      *) cmd="${{COMP_WORDS[i]}}"; break ;;
    esac
  done
  case "$cmd" in
    "") words="{} --token --debug --help --version -t -h -v" ;;
{}    *) words="" ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -F _upcloud upcloud
)SH",
                     bashValueCases(),
                     [&] {
                       std::string alts;
                       // --ssh-key is left out because its own arm completes file names.
                       for (const auto& f : valueFlags())
                         if (f != "--ssh-key") alts += (alts.empty() ? "" : "|") + f;
                       return alts;
                     }(),
                     [&] {
                       std::string alts;
                       // Here --ssh-key stays in: this pattern steps over values while looking for
                       // the command word, and a key path must be stepped over too.
                       for (const auto& f : valueFlags()) alts += (alts.empty() ? "" : "|") + f;
                       return alts;
                     }(),
                     join(names), cases);
}

// A text inside an _arguments "[explanation]": backslashes, brackets and
// colons are quoted.
std::string zshEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\' || ch == '[' || ch == ']' || ch == ':') out += '\\';
    out += ch;
  }
  return out;
}

// One _arguments description for a flag with a short and a long form:
// '(-t --token)'{-t,--token}'[...]...', brace-expanded by zsh into one description
// each; the exclusion list keeps the other form from being offered again.
std::string zshBothForms(char shorthand, const std::string& name, const std::string& rest) {
  std::string s(1, shorthand);
  // The braces must stay outside the quotes or zsh would not expand them. rest is quoted here, but
  // its help text must already have gone through zshEscape.
  return quoteSingle("(-" + s + " --" + name + ")") + "{-" + s + ",--" + name + "}" +
         quoteSingle(rest);
}

std::string zshScript() {
  std::string commands;
  for (const auto& c : commandTable()) {
    // A _describe entry is "name:description"; command names hold no colon.
    commands += "    " + quoteSingle(c.Name + ":" + c.ShortHelp) + "\n";
  }
  // Built once and repeated in the root's arguments and in each command's.
  const std::string token =
      zshBothForms('t', tokenFlag().Name, "[" + zshEscape(tokenFlag().Help) + "]:token:");
  const std::string debug =
      quoteSingle("--" + debugFlag().Name + "[" + zshEscape(debugFlag().Help) + "]");
  std::string cases;
  for (const auto& c : commandTable()) {
    std::string zshArgs;
    for (const auto& f : c.Flags) {
      // Stays empty for a boolean and for a flag with an optional value, so zsh offers those
      // without asking for a value.
      std::string value;
      if (f.Type == FlagType::String) {
        auto values = flagValues(f);
        const char* cached = cachedKind(f);
        // The first match decides: files for the key, then cached words, then a fixed set such as
        // ":output:(text json)". Otherwise ":since:" names the value and offers nothing.
        value = f.Name == "ssh-key" ? ":file:_files"
                : cached != nullptr ? ":" + f.Name + ":{_upcloud_cached " + cached + "}"
                : !values.empty()   ? ":" + f.Name + ":(" + join(values) + ")"
                                    : ":" + f.Name + ":";
      }
      std::string rest = "[" + zshEscape(f.Help) + "]" + value;
      // Each description goes on its own line; the backslash before the line break keeps them in
      // one _arguments call.
      zshArgs += " \\\n        " + (f.Shorthand ? zshBothForms(f.Shorthand, f.Name, rest)
                                                : quoteSingle("--" + f.Name + rest));
    }
    zshArgs += " \\\n        " + token;
    zshArgs += " \\\n        " + debug;
    zshArgs += " \\\n        " + zshBothForms('h', "help", "[help for " + c.Name + "]");
    // "1:" describes only the first word after the command, which the template makes word 1 by
    // shifting the command line.
    if (!c.ValidArgs.empty()) {
      zshArgs += " \\\n        " + quoteSingle("1:argument:(" + join(c.ValidArgs) + ")");
    } else if (c.Name == "help") {
      std::vector<std::string> names;
      for (const auto& d : commandTable()) names.push_back(d.Name);
      zshArgs += " \\\n        " + quoteSingle("1:command:(" + join(names) + ")");
    }
    cases += fmt::format("    {})\n      _arguments{}\n      ;;\n", c.Name, zshArgs);
  }
  // Braces are doubled as in the bash template. Inserted text is not scanned again, so the single
  // braces in "{-t,--token}" pass through unchanged. The arguments fill the placeholders in order:
  // command list, token, debug, help, version, command arms.
  return fmt::format(R"SH(#compdef upcloud
# zsh completion for upcloud
# The zones and plans of the last run that fetched them, from the tool's own
# cache: completing never waits for the network.
_upcloud_cached() {{
  local -a cached
  cached=(${{(f)"$(${{_upcloud_prog:-upcloud}} __complete $1 2>/dev/null)"}})
  compadd -a cached
}}
_upcloud() {{
  _upcloud_prog=$words[1]
  local -a commands
  commands=(
{}  )
  local i cmd=""
  for ((i = 2; i < CURRENT; i++)); do
    case "${{words[i]}}" in
      -t|--token) ((i++)) ;;
      -*) ;;
      *) cmd="${{words[i]}}"; break ;;
    esac
  done
  if [[ -z "$cmd" ]]; then
    local curcontext="$curcontext" state line
    typeset -A opt_args
    _arguments \
        {} \
        {} \
        {} \
        {} \
        '1:command:->command'
    [[ "$state" == command ]] && _describe 'command' commands
    return
  fi
  # The sub-command becomes the command word and its arguments count from 1.
  shift $((i - 1)) words
  (( CURRENT -= i - 1 ))
  case "$cmd" in
{}  esac
}}
compdef _upcloud upcloud
)SH",
                     commands, token, debug, zshBothForms('h', "help", "[help for upcloud]"),
                     zshBothForms('v', "version", "[version for upcloud]"), cases);
}

std::string fishScript() {
  // The first line's -f switches file names off for the whole command; the -F on --ssh-key below
  // switches them on again for that one value.
  std::string out = "# fish completion for upcloud\ncomplete -c upcloud -f\n";
  out += "complete -c upcloud -s t -l token -r -d " + quoteSingle(tokenFlag().Help) + "\n";
  out += "complete -c upcloud -l debug -d " + quoteSingle(debugFlag().Help) + "\n";
  out += "complete -c upcloud -s h -l help -d 'help for upcloud'\n";
  // __fish_use_subcommand holds until a command has been typed, so the version flag and the
  // command names disappear after that.
  out += "complete -c upcloud -n __fish_use_subcommand -s v -l version -d 'version for upcloud'\n";
  std::vector<std::string> names;
  for (const auto& c : commandTable()) names.push_back(c.Name);
  for (const auto& c : commandTable()) {
    out += "complete -c upcloud -n __fish_use_subcommand -a " + c.Name + " -d " +
           quoteSingle(c.ShortHelp) + "\n";
    // The condition carries its own quotes because it contains a space and fish must get it as one
    // argument to -n.
    std::string cond = "'__fish_seen_subcommand_from " + c.Name + "'";
    for (const auto& f : c.Flags) {
      out += "complete -c upcloud -n " + cond;
      if (f.Shorthand) out += std::string(" -s ") + f.Shorthand;
      out += " -l " + f.Name;
      // -r tells fish that a value must follow. A flag with an optional value goes without it,
      // like a boolean.
      if (f.Type == FlagType::String) out += f.Name == "ssh-key" ? " -r -F" : " -r";
      if (auto values = flagValues(f); !values.empty()) out += " -a " + quoteSingle(join(values));
      if (const char* cached = cachedKind(f)) {
        // Single quotes keep fish from running the command when the script is loaded; it runs at
        // each completion and so reads the current cache.
        out += " -a " + quoteSingle(std::string("(upcloud __complete ") + cached + " 2>/dev/null)");
      }
      out += " -d " + quoteSingle(f.Help) + "\n";
    }
    if (!c.ValidArgs.empty()) {
      out += "complete -c upcloud -n " + cond + " -a " + quoteSingle(join(c.ValidArgs)) + "\n";
    } else if (c.Name == "help") {
      out += "complete -c upcloud -n " + cond + " -a " + quoteSingle(join(names)) + "\n";
    }
  }
  return out;
}

}  // namespace

// The parser does not check the word against the table's valid arguments, so "completion tcsh"
// reaches the error here. A new shell needs a branch, the table's word list and this message.
Result<std::string> completionScript(const std::string& shell) {
  if (shell == "bash") return bashScript();
  if (shell == "zsh") return zshScript();
  if (shell == "fish") return fishScript();
  return fail(fmt::format("unknown shell \"{}\" (use: bash, zsh, fish)", shell),
              ErrorKind::Invalid);
}

}  // namespace upcloud::cli
