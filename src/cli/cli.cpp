/*
 * Turns the argument words into one Invocation, then either prints its text or calls the matching
 * command function and maps the outcome to an exit status. parseCommandLine first locates the
 * command word, because the flags it accepts depend on the command, and then parses what is left
 * against that set. Texts such as help, version and completion scripts come back as Kind::Print,
 * so run() ends before a state file is selected. For Kind::Run, selectStateFile must come before
 * the command call, since it sets the process-wide path that statePath() returns.
 */
#include "cli/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "cli/commandtable.h"
#include "cli/completion.h"
#include "commands/commands.h"
#include "core/completioncache.h"
#include "core/fsutil.h"
#include "core/interrupt.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/version.h"

namespace upcloud::cli {

namespace {

// Commands listed in help and offered as suggestions, in name order.
std::vector<const CommandDef*> listedCommands() {
  // The pointers refer to elements of the static table, so they stay valid after this vector is
  // gone; only the pointers are sorted, and the table keeps its own order.
  std::vector<const CommandDef*> out;
  for (const auto& c : commandTable()) out.push_back(&c);
  std::sort(out.begin(), out.end(),
            [](const CommandDef* a, const CommandDef* b) { return a->Name < b->Name; });
  return out;
}

// Builds the complete multi-line message and returns it as an Error, which callers wrap in fail().
// Both sides are lowercased for the comparison, so "Status" still leads to "status".
Error unknownCommand(const std::string& word) {
  std::string text = fmt::format("unknown command {} for \"upcloud\"\n", goQuote(word));
  std::string typed = toLower(word);
  std::string suggestions;
  for (const CommandDef* c : listedCommands()) {
    if (c->Name == "help") continue;  // the help command is never suggested
    std::string name = toLower(c->Name);
    // Either test is enough: "prov" is six edits away from "provision" but is its prefix, while
    // "lgos" is no prefix of "logs" but lies within two edits.
    if (editDistance(typed, name) <= 2 || name.rfind(typed, 0) == 0)
      suggestions += "\t" + c->Name + "\n";
  }
  if (!suggestions.empty()) text += "\nDid you mean this?\n" + suggestions + "\n";
  text += "Run 'upcloud --help' for usage.";
  return Error(text, ErrorKind::Invalid);
}

// The left column of one flag line. Without a shorthand, four spaces stand where "-t, " would be,
// so the long names line up.
std::string flagColumn(const FlagDef& f) {
  std::string col =
      f.Shorthand ? fmt::format("-{}, --{}", f.Shorthand, f.Name) : fmt::format("    --{}", f.Name);
  if (f.Type == FlagType::String) col += " string";
  if (f.Type == FlagType::OptionalString) col += " [string]";
  return col;
}

// Takes the flags by value because it sorts them by name; the caller's order is untouched. An
// empty list adds nothing, not even the heading.
void appendFlagBlock(std::string& out, const char* heading, std::vector<FlagDef> flags) {
  if (flags.empty()) return;
  std::sort(flags.begin(), flags.end(),
            [](const FlagDef& a, const FlagDef& b) { return a.Name < b.Name; });
  // The widest column has to be known before the first line is written, hence the two passes over
  // the flags.
  size_t width = 0;
  for (const auto& f : flags) width = std::max(width, flagColumn(f).size());
  out += fmt::format("\n{}:\n", heading);
  for (const auto& f : flags) {
    // The inner braces take the width from the argument after the text, so the order here is
    // column, width, help.
    out += fmt::format("  {:<{}}   {}\n", flagColumn(f), width, f.Help);
  }
}

std::string helpFlagFor(const std::string& name) { return "help for " + name; }

}  // namespace

std::string helpText(const CommandDef* cmd) {
  std::string out;
  if (cmd == nullptr) {
    out += std::string(kRootShort) + "\n\n";
    out += "Usage:\n  upcloud [command]\n\nAvailable Commands:\n";
    size_t width = 0;
    for (const CommandDef* c : listedCommands()) width = std::max(width, c->Name.size());
    for (const CommandDef* c : listedCommands()) {
      // The name column is one wider than the longest name and at least 11. "completion" has 10
      // letters, so the width is 11, and the space in the format follows it.
      out += fmt::format("  {:<{}} {}\n", c->Name, std::max<size_t>(width + 1, 11), c->ShortHelp);
    }
    std::vector<FlagDef> flags = persistentFlags();
    // Help and version are not in persistentFlags(); they are added here for display and again in
    // acceptedFlags() for parsing, so a change to one needs the other.
    flags.push_back({"help", 'h', FlagType::Bool, helpFlagFor("upcloud"), false});
    flags.push_back({"version", 'v', FlagType::Bool, "version for upcloud", false});
    appendFlagBlock(out, "Flags", flags);
    out += "\nUse \"upcloud [command] --help\" for more information about a command.\n";
    return out;
  }
  out += cmd->ShortHelp + "\n\nUsage:\n";
  out += fmt::format("  upcloud {} [flags]\n", cmd->Use);
  if (!cmd->ValidArgs.empty()) {
    std::string joined;
    for (const auto& a : cmd->ValidArgs) joined += (joined.empty() ? "" : ", ") + a;
    out += fmt::format("\nValid arguments:\n  {}\n", joined);
  }
  // A copy, because the help flag is added for display and the table is const.
  std::vector<FlagDef> flags = cmd->Flags;
  flags.push_back({"help", 'h', FlagType::Bool, helpFlagFor(cmd->Name), false});
  appendFlagBlock(out, "Flags", flags);
  appendFlagBlock(out, "Global Flags", persistentFlags());
  return out;
}

namespace {

// Keys are long names, also when the shorthand was typed. A missing key means the flag was not
// given, which differs from an empty string or false; the required check and RecoverGiven depend
// on that.
struct ParsedFlags {
  std::map<std::string, std::string> Strings;  // given string flags by name
  std::map<std::string, bool> Bools;           // given bool flags by name
  std::vector<std::string> Positionals;
};

// Accepts just these spellings, case included: "True" is read, "tRUE" and "yes" give nullopt. The
// caller decides what that means: setFlag reports an error, debugFromEnvironment takes it as off.
std::optional<bool> parseBool(const std::string& v) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (v == y) return true;
  for (const char* n : no)
    if (v == n) return false;
  return std::nullopt;
}

// The flags a command accepts: its own, the persistent token, help, and on
// the root the version flag.
std::vector<FlagDef> acceptedFlags(const CommandDef* cmd) {
  // The command's own flags come first and the lookups return the first match, so a command flag
  // with the name or shorthand of a persistent one would hide it.
  std::vector<FlagDef> flags;
  if (cmd != nullptr) flags = cmd->Flags;
  for (const FlagDef& f : persistentFlags()) flags.push_back(f);
  flags.push_back({"help", 'h', FlagType::Bool, "", false});
  // Since only the root gets this flag, "upcloud status -v" is an unknown shorthand.
  if (cmd == nullptr) flags.push_back({"version", 'v', FlagType::Bool, "", false});
  return flags;
}

// The result points into the vector passed in, so that vector must outlive it and must not grow
// meanwhile.
const FlagDef* findLong(const std::vector<FlagDef>& flags, const std::string& name) {
  for (const auto& f : flags)
    if (f.Name == name) return &f;
  return nullptr;
}
const FlagDef* findShort(const std::vector<FlagDef>& flags, char c) {
  for (const auto& f : flags)
    if (f.Shorthand == c) return &f;
  return nullptr;
}

// "unknown flag: --<name>", and the accepted flags it is a slip of, if any:
// "unknown flag: --zon (did you mean --zone?)".
std::string unknownFlag(const std::vector<FlagDef>& flags, const std::string& name) {
  std::string text = "unknown flag: --" + name;
  std::vector<std::string> near;
  for (const auto& f : flags) {
    // The prefix test needs at least two letters, so a single letter is matched by edit distance
    // alone: "--y" still finds "--yes", two edits away.
    if (editDistance(name, f.Name) <= 2 || (name.size() >= 2 && f.Name.rfind(name, 0) == 0)) {
      near.push_back("--" + f.Name);
    }
  }
  if (near.empty()) return text;
  std::string joined;
  for (size_t i = 0; i < near.size(); ++i) {
    // The last of several names is joined with " or ", those before it with commas: "--a, --b or
    // --c".
    joined += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + near[i];
  }
  return text + " (did you mean " + joined + "?)";
}

// Stores one flag value; a repeated flag overwrites the earlier one, so the last wins. fromInline
// says that value holds text to interpret. It matters for booleans only: false means the bare
// flag, which is true.
Status setFlag(ParsedFlags& out, const FlagDef& f, const std::string& value, bool fromInline) {
  if (f.Type == FlagType::Bool) {
    if (!fromInline) {
      out.Bools[f.Name] = true;
      return {};
    }
    auto b = parseBool(value);
    if (!b) {
      return fail(fmt::format("invalid argument \"{}\" for \"--{}\" flag: not a boolean (use "
                              "true or false)",
                              value, f.Name),
                  ErrorKind::Invalid);
    }
    out.Bools[f.Name] = *b;
    return {};
  }
  // An empty string is stored too, so "--ssh-key=" counts as given in the required check.
  out.Strings[f.Name] = value;
  return {};
}

// Parses flags and positional arguments, interspersed, in the usual GNU
// forms: --name value, --name=value, -n value, -nvalue, -n=value; "--" ends
// the flags.
Result<ParsedFlags> parseFlags(const std::vector<FlagDef>& flags,
                               const std::vector<std::string>& args) {
  ParsedFlags out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything behind "--" is taken as it stands, even words that begin with a dash. This is
      // how "ssh hold -- ls -l" hands "-l" to the remote command.
      out.Positionals.insert(out.Positionals.end(), args.begin() + static_cast<long>(i) + 1,
                             args.end());
      break;
    }
    // A lone "-" and an empty argument are positionals, not flags.
    if (a.size() < 2 || a[0] != '-') {
      out.Positionals.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      std::optional<std::string> inlineValue;
      // Splits at the first "=", so the value may contain more of them: "--token=a=b" gives "a=b".
      if (auto eq = body.find('='); eq != std::string::npos) {
        inlineValue = body.substr(eq + 1);
        body = body.substr(0, eq);
      }
      const FlagDef* f = findLong(flags, body);
      if (f == nullptr) return fail(unknownFlag(flags, body), ErrorKind::Invalid);
      // A boolean never takes the next word: in "--yes false" the "false" becomes a positional,
      // and only "--yes=false" switches it off.
      if (f->Type == FlagType::Bool || inlineValue) {
        UC_TRY(setFlag(out, *f, inlineValue.value_or(""), inlineValue.has_value()));
        continue;
      }
      if (f->Type == FlagType::OptionalString) {
        // A following word that starts with a dash is left for the next round: "--recover -y"
        // stores an empty id and then sets yes, while "--recover abc" stores "abc".
        const bool valueNext = i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0;
        UC_TRY(setFlag(out, *f, valueNext ? args[++i] : std::string(), true));
        continue;
      }
      if (i + 1 >= args.size())
        return fail("flag needs an argument: --" + body, ErrorKind::Invalid);
      // A required value is taken whatever it looks like, so "--since -1h" stores "-1h".
      UC_TRY(setFlag(out, *f, args[++i], true));
      continue;
    }
    // One or more shorthands in one word.
    std::string shorts = a.substr(1);
    // Walks the cluster letter by letter. Booleans let the walk go on; the first flag with a value
    // uses up the rest of the word. "-yo=json" sets yes and then output to "json".
    for (size_t k = 0; k < shorts.size(); ++k) {
      char c = shorts[k];
      const FlagDef* f = findShort(flags, c);
      if (f == nullptr) {
        return fail(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts),
                    ErrorKind::Invalid);
      }
      std::string rest = shorts.substr(k + 1);
      if (f->Type == FlagType::Bool) {
        // "=" after a boolean belongs to that flag and ends the cluster: "-y=false" sets yes to
        // false.
        if (!rest.empty() && rest[0] == '=') {
          UC_TRY(setFlag(out, *f, rest.substr(1), true));
          break;
        }
        UC_TRY(setFlag(out, *f, "", false));
        continue;
      }
      if (!rest.empty()) {
        // "-n50" and "-n=50" both give "50"; one leading "=" is dropped.
        UC_TRY(setFlag(out, *f, rest[0] == '=' ? rest.substr(1) : rest, true));
      } else if (i + 1 < args.size()) {
        UC_TRY(setFlag(out, *f, args[++i], true));
      } else {
        return fail(fmt::format("flag needs an argument: '{}' in -{}", c, shorts),
                    ErrorKind::Invalid);
      }
      // The rest of the word, or the next argument, was the value, so no letters are left to read
      // as flags.
      break;
    }
  }
  return out;
}

// Finds the position of the sub-command word: the first argument that is not
// a flag, skipping the value of a flag written apart from it (a long flag
// without "=" that is not a known boolean, or a lone shorthand that is not).
std::optional<size_t> commandPosition(const std::vector<std::string>& args) {
  // The command is not known yet, so only the root's flags can be recognised here. In "--token abc
  // status" the value is skipped and the result is 2; in "--debug status" nothing is skipped and
  // it is 1.
  auto rootFlags = acceptedFlags(nullptr);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (a.size() < 2 || a[0] != '-') return i;
    if (a[1] == '-') {
      if (a.find('=') != std::string::npos) continue;
      const FlagDef* f = findLong(rootFlags, a.substr(2));
      // An unknown flag is assumed to take a value, so "--zone z1 provision" finds "provision"
      // rather than "z1".
      if (f == nullptr || f->Type != FlagType::Bool) ++i;
    } else if (a.size() == 2) {
      const FlagDef* f = findShort(rootFlags, a[1]);
      if (f == nullptr || f->Type != FlagType::Bool) ++i;
    }
  }
  return std::nullopt;
}

Invocation printing(std::string text) {
  Invocation inv;
  inv.Action = Invocation::Kind::Print;
  inv.Output = std::move(text);
  return inv;
}

// Uses the first word only. An unknown topic, and "help" itself, is not an error: the notice and
// the root help are printed and the exit status is 0.
Result<Invocation> parseHelpCommand(const std::vector<std::string>& positionals) {
  if (positionals.empty()) return printing(helpText(nullptr));
  const CommandDef* target = findCommand(positionals[0]);
  if (target == nullptr || target->Name == "help") {
    return printing(fmt::format("Unknown help topic \"{}\"\n\n", positionals[0]) +
                    helpText(nullptr));
  }
  return printing(helpText(target));
}

}  // namespace

Result<Invocation> parseCommandLine(const std::vector<std::string>& args) {
  // The completion scripts' own question: the cached words of one kind, one
  // a line, read from a file beside the state (never from the network).
  if (args.size() == 2 && args[0] == "__complete") {
    std::string words;
    for (const auto& w : rememberedCompletionWords(args[1])) words += w + "\n";
    return printing(std::move(words));
  }
  auto pos = commandPosition(args);
  const CommandDef* cmd = nullptr;
  // Only the command word is removed, so flags before and after it are parsed together against the
  // command's set: "--debug status --check" works like "status --debug --check".
  std::vector<std::string> rest = args;
  if (pos) {
    cmd = findCommand(args[*pos]);
    if (cmd == nullptr) return fail(unknownCommand(args[*pos]));
    rest.erase(rest.begin() + static_cast<long>(*pos));
  }

  UC_TRY_ASSIGN(ParsedFlags parsed, parseFlags(acceptedFlags(cmd), rest));
  // Help is answered before the argument rule and the required flags, so "provision --help" works
  // without --ssh-key. A wrong flag still fails first, in parseFlags.
  if (parsed.Bools["help"]) return printing(helpText(cmd));
  if (cmd == nullptr) {
    if (parsed.Bools["version"]) {
      // The state file is the one this binary was bound to when compiled.
      return printing(fmt::format("upcloud version {}\ncommit: {}\nstate file: {}\n", kVersion,
                                  kCommit, statePath()));
    }
    // No command word was found, so positionals here can only have come from behind "--".
    if (!parsed.Positionals.empty()) return fail(unknownCommand(parsed.Positionals[0]));
    return printing(helpText(nullptr));
  }

  const auto& pa = parsed.Positionals;
  // Only the number of words is checked. ValidArgs is not consulted, so "update xyz" passes this
  // point.
  switch (cmd->ArgRule) {
    case ArgRule::Any:
      break;
    case ArgRule::None:
      if (!pa.empty()) {
        return fail(fmt::format("unknown command {} for {}", goQuote(pa[0]),
                                goQuote("upcloud " + cmd->Name)),
                    ErrorKind::Invalid);
      }
      break;
    case ArgRule::AtMostOne:
      if (pa.size() > 1) {
        return fail(fmt::format("accepts at most 1 arg(s), received {}", pa.size()),
                    ErrorKind::Invalid);
      }
      break;
    case ArgRule::ExactlyOne:
      if (pa.size() != 1) {
        return fail(fmt::format("accepts 1 arg(s), received {}", pa.size()), ErrorKind::Invalid);
      }
      break;
  }

  std::vector<std::string> missing;
  for (const auto& f : cmd->Flags) {
    // Tests presence, not content, in both maps, since the flag's type decides which one holds it.
    // All missing names are collected first, to be reported in one message.
    if (f.Required && parsed.Strings.count(f.Name) == 0 && parsed.Bools.count(f.Name) == 0) {
      missing.push_back(f.Name);
    }
  }
  if (!missing.empty()) {
    std::string joined;
    // The separator closes one quotation mark and opens the next; the outer pair comes from the
    // format below.
    for (const auto& m : missing) joined += (joined.empty() ? "" : "\", \"") + m;
    return fail(fmt::format("required flag(s) \"{}\" not set", joined), ErrorKind::Invalid);
  }

  // Help and completion produce text, so they end here as Kind::Print and need no branch in
  // dispatch().
  if (cmd->Name == "help") return parseHelpCommand(pa);
  if (cmd->Name == "completion") {
    if (pa.empty()) return printing(helpText(cmd));
    UC_TRY_ASSIGN(std::string script, completionScript(pa[0]));
    return printing(std::move(script));
  }

  Invocation inv;
  inv.Action = Invocation::Kind::Run;
  inv.Command = cmd->Name;
  inv.Args = pa;
  // Both lookups fall back to empty or false, so the lines below can fill one Invocation for every
  // command. A flag the command does not have was already refused by parseFlags.
  auto str = [&](const char* name) {
    auto it = parsed.Strings.find(name);
    return it == parsed.Strings.end() ? std::string() : it->second;
  };
  auto flag = [&](const char* name) {
    auto it = parsed.Bools.find(name);
    return it != parsed.Bools.end() && it->second;
  };
  inv.Token = str("token");
  inv.StatePath = str("state");
  inv.Recover = str("recover");
  // Recover alone cannot tell "--recover" without an id from no flag at all; both leave it empty.
  inv.RecoverGiven = parsed.Strings.count("recover") != 0;
  inv.Zone = str("zone");
  inv.Plan = str("plan");
  inv.LBPlan = str("lb-plan");
  // A path flag written "--flag=~/..." reaches the tool unexpanded.
  const char* home = std::getenv("HOME");
  inv.SSHKey = expandHome(str("ssh-key"), home == nullptr ? "" : home);
  inv.S3Secret = str("s3-secret");
  inv.WithScanner = flag("with-scanner");
  inv.WithLabeler = flag("with-labeler");
  inv.NoRollback = flag("no-rollback");
  inv.Yes = flag("yes");
  inv.DeleteStorage = flag("delete-storage");
  // Provision asks one question only: whether to recover the only labelled
  // deployment. --yes answers nothing else, so it is refused elsewhere
  // rather than read as a consent it does not give.
  if (cmd->Name == "provision" && inv.Yes && !inv.RecoverGiven) {
    return fail(std::string("--yes of provision only answers the question of --recover without "
                            "an id; give --recover too, or leave --yes out"),
                ErrorKind::Invalid);
  }
  // When the flag is absent, Timeout stays unset and the option builders leave the command's own
  // default in place.
  if (auto t = parsed.Strings.find("timeout"); t != parsed.Strings.end()) {
    inv.Timeout = parseDuration(t->second);
    if (!inv.Timeout) {
      return fail(fmt::format("invalid argument \"{}\" for \"--timeout\" flag: not a duration "
                              "(use e.g. 90s, 10m, 1h30m)",
                              t->second),
                  ErrorKind::Invalid);
    }
  }
  inv.Follow = flag("follow");
  if (auto n = parsed.Strings.find("lines"); n != parsed.Strings.end()) {
    const std::string& v = n->second;
    // At most six digits keeps the number within int, and the digit test must precede std::stoi,
    // which throws on empty or non-numeric text. "007" is read as 7, while "0" and "000" are
    // refused.
    bool digits =
        !v.empty() && v.size() <= 6 &&
        std::all_of(v.begin(), v.end(), [](unsigned char ch) { return std::isdigit(ch); });
    if (!digits || std::stoi(v) == 0) {
      return fail(fmt::format("invalid argument \"{}\" for \"-n, --lines\" flag: use a whole "
                              "number from 1 to 999999",
                              v),
                  ErrorKind::Invalid);
    }
    inv.Lines = std::stoi(v);
  }
  inv.Since = str("since");
  inv.Check = flag("check");
  inv.Debug = flag("debug");
  inv.DryRun = flag("dry-run");
  inv.Format = str("output");
  // Covers commands without the flag as well as an explicit "--output=", both of which leave an
  // empty string.
  if (inv.Format.empty()) inv.Format = "text";
  if (inv.Format != "text" && inv.Format != "json") {
    return fail(fmt::format("invalid argument \"{}\" for \"-o, --output\" flag: use text or json",
                            inv.Format),
                ErrorKind::Invalid);
  }
  return inv;
}

namespace {

// Used by both the real run and the dry run, so a plan is made from the same options as the run it
// describes. The braced values go by position, and the first five are all strings: a swapped pair
// would still compile.
ProvisionOptions provisionOptions(const Invocation& inv) {
  ProvisionOptions options{inv.Token,
                           inv.Zone,
                           inv.Plan,
                           inv.SSHKey,
                           inv.S3Secret,
                           inv.WithScanner ? Scanner::On : Scanner::Off,
                           inv.WithLabeler ? Labeler::On : Labeler::Off};
  options.LBPlan = inv.LBPlan;
  options.Recover = inv.Recover;
  options.RecoverAsked = inv.RecoverGiven;
  options.Yes = inv.Yes;
  if (inv.Timeout) options.Timeout = *inv.Timeout;
  return options;
}

TeardownOptions teardownOptions(const Invocation& inv) {
  TeardownOptions options;
  options.Token = inv.Token;
  options.Yes = inv.Yes;
  options.DeleteStorage = inv.DeleteStorage;
  if (inv.Timeout) options.Timeout = *inv.Timeout;
  return options;
}

UpdateOptions updateOptions(const Invocation& inv) {
  // Without a target the update covers "all". NoRollback is a negative flag, so its sense is
  // turned round here.
  return {inv.Args.empty() ? "all" : inv.Args[0], inv.WithScanner ? Scanner::On : Scanner::Off,
          inv.WithLabeler ? Labeler::On : Labeler::Off,
          inv.NoRollback ? Rollback::Off : Rollback::On, inv.Token};
}

// The state file the run works on: --state, else UPCLOUD_STATE, else the
// compiled-in one. A relative path is taken from the working directory.
Status selectStateFile(const Invocation& inv) {
  std::string path = inv.StatePath;
  // An empty --state counts as not given and falls through to the environment; an empty
  // UPCLOUD_STATE likewise leaves the default path in place.
  if (path.empty()) {
    const char* env = std::getenv("UPCLOUD_STATE");
    if (env != nullptr) path = env;
  }
  if (path.empty()) return {};
  // back() needs a non-empty string, which the line above ensures.
  if (path.back() == '/') {
    return fail(fmt::format("state file {} names a directory: give the file's path", path),
                ErrorKind::Invalid);
  }
  std::error_code ec;
  // Making a path absolute does not need the file to exist, so a first run can name a new one. In
  // /srv/op, "../x/state.json" becomes "/srv/x/state.json" after normalising, which works on the
  // text alone and does not follow symbolic links.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(fmt::format("state file {}: {}", path, ec.message()), ErrorKind::Invalid);
  setStatePath(absolute.lexically_normal().string());
  return {};
}

Status dispatch(const Invocation& inv, ui::Reporter& out) {
  // Must come first: the lines below read statePath(), and a wrong path has to stop the run before
  // a command starts.
  UC_TRY(selectStateFile(inv));
  // Commands that change the deployment say first which one, when it is
  // not the default.
  const bool changes =
      inv.Command == "provision" || inv.Command == "teardown" || inv.Command == "update";
  if (changes && statePath() != defaultStatePath()) out.step("State file: {}", statePath());
  if (inv.Command == "provision") return cmdProvision(provisionOptions(inv), out);
  if (inv.Command == "status") return cmdStatus({inv.Token, inv.Check}, out);
  if (inv.Command == "teardown") return cmdTeardown(teardownOptions(inv), out);
  if (inv.Command == "update") return cmdUpdate(updateOptions(inv), out);
  if (inv.Command == "ssh") {
    SSHOptions options;
    options.Token = inv.Token;
    // The first word is the server and the others are the remote command: "ssh hold -- ls -l"
    // gives target "hold" and command "ls", "-l". Without "--", parseFlags would have refused
    // "-l".
    if (!inv.Args.empty()) {
      options.Target = inv.Args[0];
      options.Command.assign(inv.Args.begin() + 1, inv.Args.end());
    }
    return cmdSSH(options, out);
  }
  if (inv.Command == "logs") {
    LogsOptions options;
    options.Token = inv.Token;
    // Args[0] exists because the table gives logs the ExactlyOne rule; loosening that rule would
    // need a check here.
    options.Target = inv.Args[0];
    options.Follow = inv.Follow;
    options.Lines = inv.Lines;
    options.Since = inv.Since;
    return cmdLogs(options, out);
  }
  // Reached when a table row has neither a branch above nor a Print result in parseCommandLine, so
  // a new command needs a branch here.
  return fail("unknown command " + inv.Command);
}

// A dry run: the command's plan; true when it would change anything.
Result<bool> dispatchDryRun(const Invocation& inv, ui::Reporter& out) {
  // The plan is of the deployment the run would change: the state file
  // given, said first as a run says it.
  if (auto st = selectStateFile(inv); !st) return fail(st.error());
  if (statePath() != defaultStatePath()) out.step("State file: {}", statePath());
  if (inv.Command == "provision") return planProvision(provisionOptions(inv), out);
  if (inv.Command == "teardown") return planTeardown(teardownOptions(inv), out);
  if (inv.Command == "update") return planUpdate(updateOptions(inv), out);
  // The table offers --dry-run to just the three commands above; giving it to another one needs a
  // branch here too.
  return fail("no dry run for " + inv.Command);
}

// UPCLOUD_DEBUG set to 1 (or true) switches the debug stream on like --debug.
bool debugFromEnvironment() {
  const char* v = std::getenv("UPCLOUD_DEBUG");
  if (v == nullptr) return false;
  auto b = parseBool(v);
  // An unreadable value counts as off without an error, unlike a bad value for --debug. run()
  // joins the two with "or", so "--debug=false" does not cancel the variable.
  return b.value_or(false);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  auto inv = parseCommandLine(args);
  // A text to print ends the run here, before the reporter is chosen or debugging is switched on.
  if (inv && inv->Action == Invocation::Kind::Print) {
    ui::Reporter::standard().text(inv->Output);
    return 0;
  }
  // The JSON mode keeps standard output for the one document.
  const bool json = inv && inv->Format == "json";
  // The command options carry no format; choosing the reporter here is what applies --output.
  // After a parse error the format is unknown, so the standard reporter is used.
  ui::Reporter& out = json ? ui::Reporter::standardDocument() : ui::Reporter::standard();
  if (inv && (inv->Debug || debugFromEnvironment())) {
    out.setDebug(true);
    ui::setDebugStream(&out);
  }
  // Handled apart from dispatch() because it returns a bool, which becomes exit status 2 for
  // changes and 0 for none.
  if (inv && inv->DryRun) {
    Result<bool> changes = dispatchDryRun(*inv, out);
    if (!changes) {
      out.error(changes.error().message());
      return changes.error().is(ErrorKind::Interrupted) ? kInterruptedExitStatus : 1;
    }
    return *changes ? kDryRunChangesExitStatus : 0;
  }
  // A parse error is turned into a Status so that it takes the same path to the error line and
  // exit status as a failed command.
  Status result = inv ? dispatch(*inv, out) : Status(fail(inv.error()));
  if (!result) {
    // A remote command's own exit status (or an interrupt the operator
    // asked for) comes without a line of ours.
    if (result.error().message().empty()) {
      // A failure never leaves as 0: a remote command that ended with 3 gives 3, and an error
      // without a status gives 1.
      return result.error().status() != 0 ? result.error().status() : 1;
    }
    out.error(result.error().message());
    return result.error().is(ErrorKind::Interrupted) ? kInterruptedExitStatus : 1;
  }
  return 0;
}

}  // namespace upcloud::cli
