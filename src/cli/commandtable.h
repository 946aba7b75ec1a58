// The command tree's table: sub-commands, their flags, argument rules and
// help texts. The parser, the help printer and the completion scripts all
// read it, so they never disagree.
#pragma once

#include <string>
#include <vector>

namespace upcloud::cli {

// OptionalString: a value that may be left out ("--recover" alone, or
// "--recover="); written apart, the next word is its value unless it is a
// flag.
enum class FlagType { String, Bool, OptionalString };
enum class ArgRule { Any, None, AtMostOne, ExactlyOne };

struct FlagDef {
  std::string Name;
  char Shorthand = 0;
  FlagType Type = FlagType::String;
  std::string Help;
  bool Required = false;
};

struct CommandDef {
  std::string Name;
  std::string Use;  // the usage line after "upcloud "
  std::string ShortHelp;
  cli::ArgRule ArgRule = cli::ArgRule::Any;
  std::vector<std::string> ValidArgs;  // for completion and help only
  std::vector<FlagDef> Flags;          // the command's own flags
};

inline constexpr const char* kRootShort = "TARN infrastructure provisioning tool for UpCloud";

// The persistent --token/-t flag that every command accepts.
const FlagDef& tokenFlag();
// The persistent --debug flag: API calls and remote steps on standard error.
const FlagDef& debugFlag();
// The persistent flags, in help order.
std::vector<FlagDef> persistentFlags();
// Every sub-command, in the order they are registered, with help and completion.
const std::vector<CommandDef>& commandTable();
// The sub-command with this exact name, or nullptr.
const CommandDef* findCommand(const std::string& name);
// The help text of a sub-command, or of the root for nullptr.
std::string helpText(const CommandDef* cmd);

}  // namespace upcloud::cli
