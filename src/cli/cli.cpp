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
  std::vector<const CommandDef*> out;
  for (const auto& c : commandTable()) out.push_back(&c);
  std::sort(out.begin(), out.end(),
            [](const CommandDef* a, const CommandDef* b) { return a->name < b->name; });
  return out;
}

Error unknownCommand(const std::string& word) {
  std::string text = fmt::format("unknown command {} for \"upcloud\"\n", goQuote(word));
  std::string typed = toLower(word);
  std::string suggestions;
  for (const CommandDef* c : listedCommands()) {
    if (c->name == "help") continue;  // the help command is never suggested
    std::string name = toLower(c->name);
    if (editDistance(typed, name) <= 2 || name.rfind(typed, 0) == 0)
      suggestions += "\t" + c->name + "\n";
  }
  if (!suggestions.empty()) text += "\nDid you mean this?\n" + suggestions + "\n";
  text += "Run 'upcloud --help' for usage.";
  return Error(text, ErrorKind::Invalid);
}

std::string flagColumn(const FlagDef& f) {
  std::string col =
      f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : fmt::format("    --{}", f.name);
  if (f.type == FlagType::String) col += " string";
  if (f.type == FlagType::OptionalString) col += " [string]";
  return col;
}

void appendFlagBlock(std::string& out, const char* heading, std::vector<FlagDef> flags) {
  if (flags.empty()) return;
  std::sort(flags.begin(), flags.end(),
            [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; });
  size_t width = 0;
  for (const auto& f : flags) width = std::max(width, flagColumn(f).size());
  out += fmt::format("\n{}:\n", heading);
  for (const auto& f : flags) {
    out += fmt::format("  {:<{}}   {}\n", flagColumn(f), width, f.help);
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
    for (const CommandDef* c : listedCommands()) width = std::max(width, c->name.size());
    for (const CommandDef* c : listedCommands()) {
      out += fmt::format("  {:<{}} {}\n", c->name, std::max<size_t>(width + 1, 11), c->shortHelp);
    }
    std::vector<FlagDef> flags = persistentFlags();
    flags.push_back({"help", 'h', FlagType::Bool, helpFlagFor("upcloud"), false});
    flags.push_back({"version", 'v', FlagType::Bool, "version for upcloud", false});
    appendFlagBlock(out, "Flags", flags);
    out += "\nUse \"upcloud [command] --help\" for more information about a command.\n";
    return out;
  }
  out += cmd->shortHelp + "\n\nUsage:\n";
  out += fmt::format("  upcloud {} [flags]\n", cmd->use);
  if (!cmd->validArgs.empty()) {
    std::string joined;
    for (const auto& a : cmd->validArgs) joined += (joined.empty() ? "" : ", ") + a;
    out += fmt::format("\nValid arguments:\n  {}\n", joined);
  }
  std::vector<FlagDef> flags = cmd->flags;
  flags.push_back({"help", 'h', FlagType::Bool, helpFlagFor(cmd->name), false});
  appendFlagBlock(out, "Flags", flags);
  appendFlagBlock(out, "Global Flags", persistentFlags());
  return out;
}

namespace {

struct ParsedFlags {
  std::map<std::string, std::string> strings;  // given string flags by name
  std::map<std::string, bool> bools;           // given bool flags by name
  std::vector<std::string> positionals;
};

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
  std::vector<FlagDef> flags;
  if (cmd != nullptr) flags = cmd->flags;
  for (const FlagDef& f : persistentFlags()) flags.push_back(f);
  flags.push_back({"help", 'h', FlagType::Bool, "", false});
  if (cmd == nullptr) flags.push_back({"version", 'v', FlagType::Bool, "", false});
  return flags;
}

const FlagDef* findLong(const std::vector<FlagDef>& flags, const std::string& name) {
  for (const auto& f : flags)
    if (f.name == name) return &f;
  return nullptr;
}
const FlagDef* findShort(const std::vector<FlagDef>& flags, char c) {
  for (const auto& f : flags)
    if (f.shorthand == c) return &f;
  return nullptr;
}

// "unknown flag: --<name>", and the accepted flags it is a slip of, if any:
// "unknown flag: --zon (did you mean --zone?)".
std::string unknownFlag(const std::vector<FlagDef>& flags, const std::string& name) {
  std::string text = "unknown flag: --" + name;
  std::vector<std::string> near;
  for (const auto& f : flags) {
    if (editDistance(name, f.name) <= 2 || (name.size() >= 2 && f.name.rfind(name, 0) == 0)) {
      near.push_back("--" + f.name);
    }
  }
  if (near.empty()) return text;
  std::string joined;
  for (size_t i = 0; i < near.size(); ++i) {
    joined += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + near[i];
  }
  return text + " (did you mean " + joined + "?)";
}

Status setFlag(ParsedFlags& out, const FlagDef& f, const std::string& value, bool fromInline) {
  if (f.type == FlagType::Bool) {
    if (!fromInline) {
      out.bools[f.name] = true;
      return {};
    }
    auto b = parseBool(value);
    if (!b) {
      return fail(fmt::format("invalid argument \"{}\" for \"--{}\" flag: not a boolean (use "
                              "true or false)",
                              value, f.name),
                  ErrorKind::Invalid);
    }
    out.bools[f.name] = *b;
    return {};
  }
  out.strings[f.name] = value;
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
      out.positionals.insert(out.positionals.end(), args.begin() + static_cast<long>(i) + 1,
                             args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.positionals.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      std::optional<std::string> inlineValue;
      if (auto eq = body.find('='); eq != std::string::npos) {
        inlineValue = body.substr(eq + 1);
        body = body.substr(0, eq);
      }
      const FlagDef* f = findLong(flags, body);
      if (f == nullptr) return fail(unknownFlag(flags, body), ErrorKind::Invalid);
      if (f->type == FlagType::Bool || inlineValue) {
        UC_TRY(setFlag(out, *f, inlineValue.value_or(""), inlineValue.has_value()));
        continue;
      }
      if (f->type == FlagType::OptionalString) {
        const bool valueNext = i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0;
        UC_TRY(setFlag(out, *f, valueNext ? args[++i] : std::string(), true));
        continue;
      }
      if (i + 1 >= args.size())
        return fail("flag needs an argument: --" + body, ErrorKind::Invalid);
      UC_TRY(setFlag(out, *f, args[++i], true));
      continue;
    }
    // One or more shorthands in one word.
    std::string shorts = a.substr(1);
    for (size_t k = 0; k < shorts.size(); ++k) {
      char c = shorts[k];
      const FlagDef* f = findShort(flags, c);
      if (f == nullptr) {
        return fail(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts),
                    ErrorKind::Invalid);
      }
      std::string rest = shorts.substr(k + 1);
      if (f->type == FlagType::Bool) {
        if (!rest.empty() && rest[0] == '=') {
          UC_TRY(setFlag(out, *f, rest.substr(1), true));
          break;
        }
        UC_TRY(setFlag(out, *f, "", false));
        continue;
      }
      if (!rest.empty()) {
        UC_TRY(setFlag(out, *f, rest[0] == '=' ? rest.substr(1) : rest, true));
      } else if (i + 1 < args.size()) {
        UC_TRY(setFlag(out, *f, args[++i], true));
      } else {
        return fail(fmt::format("flag needs an argument: '{}' in -{}", c, shorts),
                    ErrorKind::Invalid);
      }
      break;
    }
  }
  return out;
}

// Finds the position of the sub-command word: the first argument that is not
// a flag, skipping the value of a flag written apart from it (a long flag
// without "=" that is not a known boolean, or a lone shorthand that is not).
std::optional<size_t> commandPosition(const std::vector<std::string>& args) {
  auto rootFlags = acceptedFlags(nullptr);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (a.size() < 2 || a[0] != '-') return i;
    if (a[1] == '-') {
      if (a.find('=') != std::string::npos) continue;
      const FlagDef* f = findLong(rootFlags, a.substr(2));
      if (f == nullptr || f->type != FlagType::Bool) ++i;
    } else if (a.size() == 2) {
      const FlagDef* f = findShort(rootFlags, a[1]);
      if (f == nullptr || f->type != FlagType::Bool) ++i;
    }
  }
  return std::nullopt;
}

Invocation printing(std::string text) {
  Invocation inv;
  inv.kind = Invocation::Kind::Print;
  inv.output = std::move(text);
  return inv;
}

Result<Invocation> parseHelpCommand(const std::vector<std::string>& positionals) {
  if (positionals.empty()) return printing(helpText(nullptr));
  const CommandDef* target = findCommand(positionals[0]);
  if (target == nullptr || target->name == "help") {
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
  std::vector<std::string> rest = args;
  if (pos) {
    cmd = findCommand(args[*pos]);
    if (cmd == nullptr) return fail(unknownCommand(args[*pos]));
    rest.erase(rest.begin() + static_cast<long>(*pos));
  }

  UC_TRY_ASSIGN(ParsedFlags parsed, parseFlags(acceptedFlags(cmd), rest));
  if (parsed.bools["help"]) return printing(helpText(cmd));
  if (cmd == nullptr) {
    if (parsed.bools["version"]) {
      // The state file is the one this binary was bound to when compiled.
      return printing(fmt::format("upcloud version {}\ncommit: {}\nstate file: {}\n", kVersion,
                                  kCommit, statePath()));
    }
    if (!parsed.positionals.empty()) return fail(unknownCommand(parsed.positionals[0]));
    return printing(helpText(nullptr));
  }

  const auto& pa = parsed.positionals;
  switch (cmd->argRule) {
    case ArgRule::Any:
      break;
    case ArgRule::None:
      if (!pa.empty()) {
        return fail(fmt::format("unknown command {} for {}", goQuote(pa[0]),
                                goQuote("upcloud " + cmd->name)),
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
  for (const auto& f : cmd->flags) {
    if (f.required && parsed.strings.count(f.name) == 0 && parsed.bools.count(f.name) == 0) {
      missing.push_back(f.name);
    }
  }
  if (!missing.empty()) {
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : "\", \"") + m;
    return fail(fmt::format("required flag(s) \"{}\" not set", joined), ErrorKind::Invalid);
  }

  if (cmd->name == "help") return parseHelpCommand(pa);
  if (cmd->name == "completion") {
    if (pa.empty()) return printing(helpText(cmd));
    UC_TRY_ASSIGN(std::string script, completionScript(pa[0]));
    return printing(std::move(script));
  }

  Invocation inv;
  inv.kind = Invocation::Kind::Run;
  inv.command = cmd->name;
  inv.args = pa;
  auto str = [&](const char* name) {
    auto it = parsed.strings.find(name);
    return it == parsed.strings.end() ? std::string() : it->second;
  };
  auto flag = [&](const char* name) {
    auto it = parsed.bools.find(name);
    return it != parsed.bools.end() && it->second;
  };
  inv.token = str("token");
  inv.statePath = str("state");
  inv.recover = str("recover");
  inv.recoverGiven = parsed.strings.count("recover") != 0;
  inv.zone = str("zone");
  inv.plan = str("plan");
  inv.lbPlan = str("lb-plan");
  // A path flag written "--flag=~/..." reaches the tool unexpanded.
  const char* home = std::getenv("HOME");
  inv.sshKey = expandHome(str("ssh-key"), home == nullptr ? "" : home);
  inv.s3Secret = str("s3-secret");
  inv.withScanner = flag("with-scanner");
  inv.withLabeler = flag("with-labeler");
  inv.noRollback = flag("no-rollback");
  inv.yes = flag("yes");
  inv.deleteStorage = flag("delete-storage");
  // Provision asks one question only: whether to recover the only labelled
  // deployment. --yes answers nothing else, so it is refused elsewhere
  // rather than read as a consent it does not give.
  if (cmd->name == "provision" && inv.yes && !inv.recoverGiven) {
    return fail(std::string("--yes of provision only answers the question of --recover without "
                            "an id; give --recover too, or leave --yes out"),
                ErrorKind::Invalid);
  }
  if (auto t = parsed.strings.find("timeout"); t != parsed.strings.end()) {
    inv.timeout = parseDuration(t->second);
    if (!inv.timeout) {
      return fail(fmt::format("invalid argument \"{}\" for \"--timeout\" flag: not a duration "
                              "(use e.g. 90s, 10m, 1h30m)",
                              t->second),
                  ErrorKind::Invalid);
    }
  }
  inv.follow = flag("follow");
  if (auto n = parsed.strings.find("lines"); n != parsed.strings.end()) {
    const std::string& v = n->second;
    bool digits =
        !v.empty() && v.size() <= 6 &&
        std::all_of(v.begin(), v.end(), [](unsigned char ch) { return std::isdigit(ch); });
    if (!digits || std::stoi(v) == 0) {
      return fail(fmt::format("invalid argument \"{}\" for \"-n, --lines\" flag: use a whole "
                              "number from 1 to 999999",
                              v),
                  ErrorKind::Invalid);
    }
    inv.lines = std::stoi(v);
  }
  inv.since = str("since");
  inv.check = flag("check");
  inv.debug = flag("debug");
  inv.dryRun = flag("dry-run");
  inv.format = str("output");
  if (inv.format.empty()) inv.format = "text";
  if (inv.format != "text" && inv.format != "json") {
    return fail(fmt::format("invalid argument \"{}\" for \"-o, --output\" flag: use text or json",
                            inv.format),
                ErrorKind::Invalid);
  }
  return inv;
}

namespace {

ProvisionOptions provisionOptions(const Invocation& inv) {
  ProvisionOptions options{inv.token,
                           inv.zone,
                           inv.plan,
                           inv.sshKey,
                           inv.s3Secret,
                           inv.withScanner ? Scanner::On : Scanner::Off,
                           inv.withLabeler ? Labeler::On : Labeler::Off};
  options.LBPlan = inv.lbPlan;
  options.Recover = inv.recover;
  options.RecoverAsked = inv.recoverGiven;
  options.Yes = inv.yes;
  if (inv.timeout) options.Timeout = *inv.timeout;
  return options;
}

TeardownOptions teardownOptions(const Invocation& inv) {
  TeardownOptions options;
  options.Token = inv.token;
  options.Yes = inv.yes;
  options.DeleteStorage = inv.deleteStorage;
  if (inv.timeout) options.Timeout = *inv.timeout;
  return options;
}

UpdateOptions updateOptions(const Invocation& inv) {
  return {inv.args.empty() ? "all" : inv.args[0], inv.withScanner ? Scanner::On : Scanner::Off,
          inv.withLabeler ? Labeler::On : Labeler::Off,
          inv.noRollback ? Rollback::Off : Rollback::On, inv.token};
}

// The state file the run works on: --state, else UPCLOUD_STATE, else the
// compiled-in one. A relative path is taken from the working directory.
Status selectStateFile(const Invocation& inv) {
  std::string path = inv.statePath;
  if (path.empty()) {
    const char* env = std::getenv("UPCLOUD_STATE");
    if (env != nullptr) path = env;
  }
  if (path.empty()) return {};
  if (path.back() == '/') {
    return fail(fmt::format("state file {} names a directory: give the file's path", path),
                ErrorKind::Invalid);
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(fmt::format("state file {}: {}", path, ec.message()), ErrorKind::Invalid);
  setStatePath(absolute.lexically_normal().string());
  return {};
}

Status dispatch(const Invocation& inv, ui::Reporter& out) {
  UC_TRY(selectStateFile(inv));
  // Commands that change the deployment say first which one, when it is
  // not the default.
  const bool changes =
      inv.command == "provision" || inv.command == "teardown" || inv.command == "update";
  if (changes && statePath() != defaultStatePath()) out.step("State file: {}", statePath());
  if (inv.command == "provision") return cmdProvision(provisionOptions(inv), out);
  if (inv.command == "status") return cmdStatus({inv.token, inv.check}, out);
  if (inv.command == "teardown") return cmdTeardown(teardownOptions(inv), out);
  if (inv.command == "update") return cmdUpdate(updateOptions(inv), out);
  if (inv.command == "ssh") {
    SSHOptions options;
    options.Token = inv.token;
    if (!inv.args.empty()) {
      options.Target = inv.args[0];
      options.Command.assign(inv.args.begin() + 1, inv.args.end());
    }
    return cmdSSH(options, out);
  }
  if (inv.command == "logs") {
    LogsOptions options;
    options.Token = inv.token;
    options.Target = inv.args[0];
    options.Follow = inv.follow;
    options.Lines = inv.lines;
    options.Since = inv.since;
    return cmdLogs(options, out);
  }
  return fail("unknown command " + inv.command);
}

// A dry run: the command's plan; true when it would change anything.
Result<bool> dispatchDryRun(const Invocation& inv, ui::Reporter& out) {
  // The plan is of the deployment the run would change: the state file
  // given, said first as a run says it.
  if (auto st = selectStateFile(inv); !st) return fail(st.error());
  if (statePath() != defaultStatePath()) out.step("State file: {}", statePath());
  if (inv.command == "provision") return planProvision(provisionOptions(inv), out);
  if (inv.command == "teardown") return planTeardown(teardownOptions(inv), out);
  if (inv.command == "update") return planUpdate(updateOptions(inv), out);
  return fail("no dry run for " + inv.command);
}

// UPCLOUD_DEBUG set to 1 (or true) switches the debug stream on like --debug.
bool debugFromEnvironment() {
  const char* v = std::getenv("UPCLOUD_DEBUG");
  if (v == nullptr) return false;
  auto b = parseBool(v);
  return b.value_or(false);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  auto inv = parseCommandLine(args);
  if (inv && inv->kind == Invocation::Kind::Print) {
    ui::Reporter::standard().text(inv->output);
    return 0;
  }
  // The JSON mode keeps standard output for the one document.
  const bool json = inv && inv->format == "json";
  ui::Reporter& out = json ? ui::Reporter::standardDocument() : ui::Reporter::standard();
  if (inv && (inv->debug || debugFromEnvironment())) {
    out.setDebug(true);
    ui::setDebugStream(&out);
  }
  if (inv && inv->dryRun) {
    Result<bool> changes = dispatchDryRun(*inv, out);
    if (!changes) {
      out.error(changes.error().message());
      return changes.error().is(ErrorKind::Interrupted) ? kInterruptedExitStatus : 1;
    }
    return *changes ? kDryRunChangesExitStatus : 0;
  }
  Status result = inv ? dispatch(*inv, out) : Status(fail(inv.error()));
  if (!result) {
    // A remote command's own exit status (or an interrupt the operator
    // asked for) comes without a line of ours.
    if (result.error().message().empty()) {
      return result.error().status() != 0 ? result.error().status() : 1;
    }
    out.error(result.error().message());
    return result.error().is(ErrorKind::Interrupted) ? kInterruptedExitStatus : 1;
  }
  return 0;
}

}  // namespace upcloud::cli
