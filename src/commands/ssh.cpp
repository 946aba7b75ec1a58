// The commands that reach a server directly: `ssh` (a login, one command,
// or the list of targets) and `logs` (the journal of one service).
#include <fmt/format.h>

#include <chrono>

#include "cloud/api.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "core/interrupt.h"
#include "core/state.h"
#include "core/strings.h"
#include "proc/process.h"
#include "remote/knownhosts.h"
#include "remote/ssh.h"
#include "render/catalogue.h"

namespace upcloud {

Error quietExit(int status) {
  Error e("", ErrorKind::ExitStatus);
  e.withStatus(status);
  return e;
}

namespace {

// The public address of the server a target runs on, or the error that it
// has none recorded.
Result<std::string> targetAddress(const InfraState& state, const std::string& target, Host host) {
  const std::string& ip = serverOf(state, host).PublicIP;
  if (ip.empty()) {
    return fail(fmt::format("{} is not provisioned", target), ErrorKind::NotFound);
  }
  return ip;
}

// The server a target runs on, asked for through the API before anything
// connects to it: one deleted outside this tool, or that has another public
// address now, is not reached (confirmServers says which and what to do).
Status confirmTarget(const std::string& token, const InfraState& state, Host host) {
  UC_TRY_ASSIGN(cloud::Service api, cloud::newService(token));
  const auto deadline = cloud::Context::withTimeout(std::chrono::seconds(30));
  return confirmServers(deadline, api, state, {host});
}

// The outcome of a remote command as the command's result: its own exit
// status passed on without a line of ours, an interrupt as 130, a failed
// client as sshClientError.
Status remoteResult(const std::string& ip, const Result<proc::Outcome>& outcome,
                    const std::string& what) {
  if (!outcome) return fail(outcome.error());
  if (interruptRequested()) return fail(quietExit(kInterruptedExitStatus));
  if (outcome->success()) return {};
  if (outcome->TermSignal == 0 && outcome->ExitCode == kSSHClientFailure) {
    Error client = sshClientError(ip, "", outcome->exitError());
    Error e(what + ": " + client.message(), ErrorKind::ExitStatus);
    e.withStatus(client.status()).withCause(client);
    return fail(std::move(e));
  }
  return fail(quietExit(outcome->exitError().status()));
}

// Each server with its address and the services it runs, one line each.
void listTargets(ui::Reporter& out, const InfraState& state) {
  const Naming n = state.Naming();
  for (Host host : kHosts) {
    const std::string& ip = serverOf(state, host).PublicIP;
    std::string services;
    for (const ServiceRow* row : servicesOn(host, state)) {
      services += (services.empty() ? "" : ", ") + row->serviceName(n);
    }
    out.text(fmt::format("{:<8} {:<15}  {}\n", hostName(host),
                         ip.empty() ? "(not provisioned)" : ip, services));
  }
}

}  // namespace

Status cmdSSH(const SSHOptions& options, ui::Reporter& out) {
  UC_TRY_ASSIGN(InfraState state, loadState());
  if (options.Target.empty()) {
    listTargets(out, state);
    return {};
  }

  const ServiceRow* main = findMainService(options.Target);
  if (main == nullptr) {
    return fail(fmt::format("unknown target: {} (use: appview, hold)", options.Target),
                ErrorKind::Invalid);
  }
  UC_TRY_ASSIGN(std::string ip, targetAddress(state, options.Target, main->On));
  UC_TRY(confirmTarget(options.Token, state, main->On));
  // The deployment's own known_hosts, with the recorded key pinned, as for
  // every other connection of the tool.
  DeploymentHostKeys hostKeys;

  if (!options.Command.empty()) {
    // One command without a terminal of its own: its output and exit status
    // are the tool's, so it fits in a pipeline or a script.
    installInterruptHandlers(InterruptNotice::Silent);
    OpenSSHRemote remote(Sharing::None);
    auto outcome = remote.runSSHCommand(ip, options.Command, RemoteInput::Terminal);
    return remoteResult(ip, outcome, "ssh " + options.Target);
  }

  // A server whose key is not the recorded one gets no login.
  HostKeyUse keys = hostKeyUseFor(ip);
  UC_TRY(keys.Allowed);
  out.step("Connecting to {} ({})...", options.Target, ip);
  // An interactive login: the client gets the terminal's own streams and
  // stays in the tool's process group, so it owns the terminal while it runs.
  proc::Launch launch;
  launch.Program = "ssh";
  launch.Args = std::move(keys.Options);
  launch.Args.push_back("root@" + ip);
  launch.Env = proc::childEnvironment();
  launch.Input = proc::Input::Inherit;
  launch.Output = proc::Output::Inherit;
  launch.OwnProcessGroup = false;
  return proc::runChecked(launch);
}

std::vector<std::string> journalCommand(const std::string& unit, const LogsOptions& options) {
  std::vector<std::string> words = {"journalctl",     "--no-pager", "-u",
                                    shellQuote(unit), "-n",         std::to_string(options.Lines)};
  if (!options.Since.empty()) {
    words.push_back("--since");
    words.push_back(shellQuote(options.Since));
  }
  if (options.Follow) {
    // A follower whose client has gone would wait on the server for the
    // next line before it noticed: it runs beside a read of the session's
    // input instead, and ends when that input does (the client ended or the
    // connection dropped).
    words.insert(words.end(), {"-f", "&", "cat", ">/dev/null;", "kill", "$!", "2>/dev/null"});
  }
  return words;
}

Status cmdLogs(const LogsOptions& options, ui::Reporter& out) {
  (void)out;
  UC_TRY_ASSIGN(InfraState state, loadState());
  const ServiceRow* row = nullptr;
  for (const ServiceRow* r : kServiceCatalogue) {
    if (options.Target == r->Name) row = r;
  }
  if (row == nullptr) {
    return fail(
        fmt::format("unknown target: {} (use: appview, hold, scanner, labeler)", options.Target),
        ErrorKind::Invalid);
  }
  if (!row->enabledIn(state)) {
    return fail(fmt::format("the {} is not switched on in this deployment (update {} "
                            "--with-{} turns it on)",
                            row->Name, hostName(row->On), row->Name),
                ErrorKind::Invalid);
  }
  UC_TRY_ASSIGN(std::string ip, targetAddress(state, options.Target, row->On));
  UC_TRY(confirmTarget(options.Token, state, row->On));

  // The journal over the connection a run shares; Ctrl-C during -f ends the
  // client, and the tool with 130 and nothing more to say.
  installInterruptHandlers(InterruptNotice::Silent);
  DeploymentHostKeys hostKeys;
  OpenSSHRemote remote(Sharing::PerServer);
  auto outcome = remote.runSSHCommand(ip, journalCommand(row->serviceName(state.Naming()), options),
                                      options.Follow ? RemoteInput::Terminal : RemoteInput::Null);
  if (outcome && !outcome->success() && !interruptRequested() && outcome->TermSignal == 0 &&
      outcome->ExitCode != kSSHClientFailure) {
    return fail(fmt::format("logs {}: journalctl on {} failed ({})", options.Target, ip,
                            outcome->exitError().message()),
                ErrorKind::ExitStatus);
  }
  return remoteResult(ip, outcome, "logs " + options.Target);
}

}  // namespace upcloud
