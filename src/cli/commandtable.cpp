/*
 * Holds the commands and flags as static data, handed out by reference, by pointer or as copies.
 * The parser looks up a command's row to learn its flags and argument rule, and the help printer
 * and completion scripts walk the same rows. A row only makes a command or flag known: its effect
 * comes from parseCommandLine, which reads flag values by long name, and from dispatch(), which
 * compares command names. Renaming one here therefore needs the same change there.
 */
#include "cli/commandtable.h"

namespace upcloud::cli {

// A reference to one static object, so the completion scripts can take the name and help text
// straight from it. They write the shorthand -t out themselves, so changing it here means changing
// it there.
const FlagDef& tokenFlag() {
  static const FlagDef f{
      "token", 't', FlagType::String,
      "UpCloud API token (env: UPCLOUD_TOKEN, which keeps it out of shell history and ps)", false};
  return f;
}

const FlagDef& debugFlag() {
  // Shorthand 0 means there is none; the help column and the scripts test for it before writing a
  // short form.
  static const FlagDef f{"debug", 0, FlagType::Bool,
                         "Show API calls and remote steps on standard error (env: UPCLOUD_DEBUG=1)",
                         false};
  return f;
}

const FlagDef& stateFlag() {
  // Stays a plain string here; selectStateFile does the fallback to the environment and the
  // default.
  static const FlagDef f{"state", 0, FlagType::String,
                         "State file of the deployment (env: UPCLOUD_STATE; default: state.json "
                         "beside the tool's sources)",
                         false};
  return f;
}

// Returns copies, so callers may append to the list, as helpText does for the root. The parser
// adds these to each command's own flags, so table rows must not repeat them.
std::vector<FlagDef> persistentFlags() { return {tokenFlag(), debugFlag(), stateFlag()}; }

namespace {

// One definition shared by the rows that accept it. The name "output" is also the key by which the
// scripts find its fixed values, text and json.
FlagDef outputFlag() {
  return {"output", 'o', FlagType::String,
          "Output format: text or json (one JSON document on standard output)", false};
}

// Belongs only in rows that dispatchDryRun has a branch for: provision, teardown and update.
FlagDef dryRunFlag() {
  return {"dry-run", 0, FlagType::Bool,
          "Show what the run would do and change nothing (exit 0: nothing to do, 2: changes)",
          false};
}

}  // namespace

// Rows are filled by position: name, usage, short help, argument rule, valid words, own flags. In
// a flag the order is name, shorthand, type, help, required. Numbers and durations have no type of
// their own: --lines and --timeout are strings that parseCommandLine converts and checks.
const std::vector<CommandDef>& commandTable() {
  // Built once on first use and const from then on, which lets findCommand and listedCommands hand
  // out pointers to the rows. Own flags should keep clear of the shorthands t and h, which every
  // command already accepts.
  static const std::vector<CommandDef> table = {
      {"provision",
       "provision",
       "Create all infrastructure (servers, network, LB, firewall)",
       ArgRule::Any,
       {},
       {
           {"zone", 0, FlagType::String, "UpCloud zone (interactive picker if omitted)", false},
           {"plan", 0, FlagType::String, "Server plan (interactive picker if omitted)", false},
           {"lb-plan", 0, FlagType::String,
            "Load balancer plan (default essentials; checked against the plans UpCloud offers)",
            false},
           {"ssh-key", 0, FlagType::String, "Path to SSH public key file (required)", true},
           {"s3-secret", 0, FlagType::String,
            "S3 secret access key (for existing object storage; env: UPCLOUD_S3_SECRET, which "
            "keeps it out of shell history and ps)",
            false},
           {"with-scanner", 0, FlagType::Bool, "Deploy vulnerability scanner alongside hold",
            false},
           {"with-labeler", 0, FlagType::Bool,
            "Deploy content moderation labeler alongside appview", false},
           outputFlag(),
           {"timeout", 0, FlagType::String, "Time limit for the whole run (default 15m)", false},
           dryRunFlag(),
           {"recover", 0, FlagType::OptionalString,
            "Rebuild a lost state file from the resources labelled with this deployment id "
            "(without an id: the only labelled deployment, after a question)",
            false},
           {"yes", 'y', FlagType::Bool,
            "Recover the only labelled deployment without the question (with --recover alone; "
            "for nothing else)",
            false},
       }},
      {"status",
       "status",
       "Show infrastructure state and health",
       ArgRule::None,
       {},
       {
           outputFlag(),
           {"check", 0, FlagType::Bool,
            "Exit with status 1 unless every server is started, every service active and "
            "healthy, and the load balancer running",
            false},
       }},
      {"teardown",
       "teardown",
       "Destroy all infrastructure",
       ArgRule::None,
       {},
       {
           {"yes", 'y', FlagType::Bool, "Confirm without the typed 'yes'", false},
           {"delete-storage", 0, FlagType::Bool,
            "Also delete the object storage with the registry data", false},
           {"timeout", 0, FlagType::String, "Time limit for the API calls (default 10m)", false},
           dryRunFlag(),
           outputFlag(),
       }},
      {"update",
       "update [target]",
       "Deploy updates to servers",
       ArgRule::AtMostOne,
       {"all", "appview", "hold"},
       {
           {"with-scanner", 0, FlagType::Bool,
            "Enable and deploy vulnerability scanner alongside hold", false},
           {"with-labeler", 0, FlagType::Bool,
            "Enable and deploy content moderation labeler alongside appview", false},
           {"no-rollback", 0, FlagType::Bool,
            "Keep a new binary that fails its health check instead of restoring the previous one",
            false},
           dryRunFlag(),
           outputFlag(),
       }},
      {"ssh",
       "ssh [target] [-- command...]",
       "SSH into a server (alone: list the servers; with a command: run it there)",
       ArgRule::Any,
       {"appview", "hold"},
       {}},
      {"logs",
       "logs <target>",
       "Show a service's journal (appview, hold, scanner, labeler)",
       ArgRule::ExactlyOne,
       {"appview", "hold", "scanner", "labeler"},
       {
           {"follow", 'f', FlagType::Bool, "Keep showing new lines until Ctrl-C", false},
           {"lines", 'n', FlagType::String, "How many of the last lines to show (default 50)",
            false},
           {"since", 0, FlagType::String,
            "Only lines since this time, in journalctl's forms (\"1 hour ago\", \"2025-01-31 "
            "12:00\", today)",
            false},
       }},
      {"help", "help [command]", "Help about any command", ArgRule::Any, {}, {}},
      {"completion",
       "completion bash|zsh|fish",
       "Generate the autocompletion script for the specified shell",
       ArgRule::AtMostOne,
       {"bash", "zsh", "fish"},
       {}},
  };
  return table;
}

// The match is exact and case-sensitive: "Status" gives nullptr, and the caller then suggests
// "status".
const CommandDef* findCommand(const std::string& name) {
  for (const auto& c : commandTable())
    if (c.Name == name) return &c;
  return nullptr;
}

}  // namespace upcloud::cli
