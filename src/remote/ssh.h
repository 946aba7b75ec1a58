// The only ways in which the tool acts on a server: a bash script run as root
// over ssh, a command run there with the tool's own streams, and a file
// uploaded with scp. They are the operations of a Remote, which a command's
// run holds in its RunContext as it holds the API client; the real one
// (OpenSSHRemote) starts the operator's own OpenSSH client programs from PATH,
// with argument vectors, never through a local shell; no identity file is
// named (the operator's client setup holds the key) and a server's host key
// is accepted on first contact. The clients get the tool's environment
// without its secrets (proc::childEnvironment()).
//
// A command's run shares one connection per server between its ssh and scp
// calls (see SharedConnections); `upcloud ssh` connects on its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fsutil.h"
#include "proc/process.h"
#include "remote/upload.h"
#include "ui/reporter.h"

namespace upcloud {

// How long one remote script may run before the local client is killed.
inline constexpr std::chrono::milliseconds kSSHLimit = std::chrono::minutes(5);

// Whether a remote script's output is shown live on the terminal.
enum class Stream {
  Off,  // both streams captured through one pipe, in write order; nothing shown
  On,   // each stream copied to the tool's own stream and into the capture
};

// What a remote script left behind. The output is there also when the run
// failed, so callers can show it.
struct [[nodiscard]] SSHResult {
  // Standard output and standard error of the remote script and of the ssh
  // client itself, as they came. Strip the client's own notices with
  // stripSSHNotices() before comparing or parsing it.
  std::string Output;
  // Success, or: the failure to start ssh ("start ssh: ..."), the client's
  // non-zero exit status (kind ExitStatus: "exit status N" when the script
  // failed; sshClientError() when the client could not connect or log in),
  // or "SSH command timed out after 5 minutes" (kind Timeout).
  upcloud::Status Status;

  bool ok() const { return Status.has_value(); }
};

// script as one compound command: "{ :", the script, "}" on lines of their
// own. bash reads a compound command to its end before it runs any of it,
// and a script cut short has no end: a syntax error, nothing run. The
// leading ":" keeps an empty script valid; the status is the script's own.
std::string oneUnit(std::string_view script);

// Whether a remote command reads the tool's standard input.
enum class RemoteInput { Null, Terminal };

// The exit status of the ssh client when it failed itself (no connection,
// login refused) rather than the remote script.
inline constexpr int kSSHClientFailure = 255;

// The error of a run whose client failed itself, with what to do next:
// "ssh root@<ip> failed (exit status 255): <the client's last line of
// output>; try it by hand: ssh root@<ip>" (kind ExitStatus, status 255, the
// exit error as its cause). Without any output the part after the colon is
// left out.
Error sshClientError(const std::string& ip, std::string_view output, const Error& exit);

// The error text of a run that passed limit: "SSH command timed out after 5
// minutes" for the standard limit.
std::string sshTimeoutText(std::chrono::milliseconds limit);

// What runSSH returns for the client's outcome o on ip: its output, and as
// its status the time limit ("SSH command timed out after ...", kind
// Timeout), the client's own failure (sshClientError) or the script's exit
// status ("exit status N"); success for exit status 0.
SSHResult sshResultOf(const std::string& ip, proc::Outcome o, std::chrono::milliseconds limit);

// What an upload installed.
struct Uploaded {
  FileDigest Digest;
};

// Where an upload to remotePath lands before its check: "<remotePath>.upload".
std::string uploadTempPath(const std::string& remotePath);

// The script that checks the file at uploadTempPath(remotePath) against size
// and sha256, gives it mode's permission bits and renames it over
// remotePath; on a mismatch it removes the copy, prints
// "__UPLOAD_MISMATCH__ <size> <sha256>" and fails.
std::string installUploadScript(const std::string& remotePath, const FileDigest& expected,
                                mode_t mode);
inline constexpr std::string_view kUploadMismatchMarker = "__UPLOAD_MISMATCH__";

// A remote read without the lines that the ssh client writes into the
// captured output by itself: the notice that a host key was added to the
// known-hosts file (printed on the first contact with a server) and the
// client's warning block about a key exchange that is not post-quantum. Only
// whole lines of these exact forms are removed; every other byte is kept.
std::string stripSSHNotices(std::string_view output);

// One SSH connection per server for as long as it lives: the first ssh or scp
// to a server sets up an OpenSSH master connection (ControlMaster=auto) whose
// control socket is in a private directory of this object (mode 0700, made at
// the first call), and every later call to that server goes over it as a
// further session (ControlPath=<dir>/%C: one socket per user, address and
// port, so two servers never share one). The master detaches from the client
// that started it, with its standard streams on /dev/null, so no caller waits
// for it. The destructor closes every master (`ssh -O exit`) and removes the
// directory, on every way out of the owner's scope; a master left behind by a
// tool that was killed ends after ControlPersist's idle time.
//
// The OpenSSHRemote of a command's run owns one; two of them share nothing.
class SharedConnections {
 public:
  SharedConnections() = default;
  ~SharedConnections();
  SharedConnections(const SharedConnections&) = delete;
  SharedConnections& operator=(const SharedConnections&) = delete;

  // The control socket directory; empty before the first connection, or when
  // it could not be made (then every call connects on its own).
  std::string dir() const;
  // The servers reached so far, in the order of their first contact.
  std::vector<std::string> servers() const;

  // The client options of a call to ip: the control options, or none when
  // the directory could not be made. Records ip as reached.
  std::vector<std::string> optionsFor(const std::string& ip);

 private:
  void closeAll();

  mutable std::mutex mu_;
  std::string dir_;
  bool dirFailed_ = false;
  std::vector<std::string> servers_;
};

// The servers as a command's run reaches them: every script, command and
// upload of the run goes through one Remote, which the run context holds
// (RunContext::remote()). Its operations may be called from several threads
// at once. The public calls are the same for every Remote; the three
// primitives below them are what the real one (OpenSSHRemote) does with the
// OpenSSH clients and a test double answers by itself.
class Remote {
 public:
  Remote() = default;
  virtual ~Remote() = default;
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // Runs script on root@ip with "bash -s": the script is the client's
  // standard input as oneUnit() makes it, so bash runs none of it unless all
  // of it arrived (a session cut mid-way runs nothing). The connection
  // attempt is limited to 10 seconds by the client; the whole run to limit,
  // after which the local ssh (and its process group) is killed and the
  // output collected so far is returned. The remote script is not signalled;
  // it loses its connection.
  SSHResult runSSH(const std::string& ip, const std::string& script, Stream stream,
                   std::chrono::milliseconds limit = kSSHLimit) {
    return runScript(ip, script, stream, limit);
  }

  // Runs command on root@ip with the tool's own output streams and no time
  // limit (journalctl -f runs until the operator stops it). With
  // RemoteInput::Terminal the client reads the tool's standard input and
  // stays in its process group, so a terminal's Ctrl-C reaches it directly;
  // with RemoteInput::Null it gets /dev/null. Returns the client's outcome:
  // the remote command's exit status, 255 when the client failed itself, or
  // the failure to start ssh; after an interrupt, interruptedError() without
  // starting it, and for a server whose host key is not the recorded one
  // (hostKeyUseFor) that refusal, without starting it.
  [[nodiscard]] Result<proc::Outcome> runSSHCommand(const std::string& ip,
                                                    const std::vector<std::string>& command,
                                                    RemoteInput input) {
    return runCommand(ip, command, input);
  }

  // Uploads localPath to remotePath on root@ip, replacing what is there only
  // once the whole file has arrived: shows "  uploading <name> → <ip>:<remotePath>",
  // copies it (copyForUpload) to uploadTempPath() beside the target, then
  // checks there that its size and sha256 are those of the local file and
  // renames it over the target in one step (installUploadScript). Until then
  // the file at remotePath (a running binary, say) is left as it was; a copy
  // cut short or a check that fails never reaches it. The copy keeps the
  // local file's permission bits. With Stream::On, scp writes to the
  // terminal as it goes; Stream::Off collects what it writes and shows it
  // through out once it has ended (for an upload that runs beside other
  // work). Returns what was installed; the copy's failure unchanged (kind
  // ExitStatus, or the failure to start scp), or "uploaded <name> does not
  // match the local file (<size> bytes, sha256 <hex> expected; <size> <hex>
  // arrived)" / "install <name>: <cause>".
  [[nodiscard]] Result<Uploaded> uploadFile(ui::Reporter& out, const std::string& localPath,
                                            const std::string& ip, const std::string& remotePath,
                                            Stream stream);
  [[nodiscard]] Status scpFile(ui::Reporter& out, const std::string& localPath,
                               const std::string& ip, const std::string& remotePath,
                               Stream stream = Stream::On);

  // Copies every item to uploadTempPath(item.Remote) on root@ip in one copy
  // session (copyToTemp), for a caller that installs them later with its own
  // script (installUploadScript); nothing on the server is replaced. The
  // copy's output is collected into output whatever the outcome. Returns
  // each file's digest and permission bits, in the items' order. Errors: a
  // local file that cannot be read, and those of the copy.
  [[nodiscard]] Result<std::vector<UploadedItem>> uploadToTemp(const std::string& ip,
                                                               const std::vector<UploadItem>& items,
                                                               std::string& output);

 protected:
  // runSSH's work.
  virtual SSHResult runScript(const std::string& ip, const std::string& script, Stream stream,
                              std::chrono::milliseconds limit) = 0;
  // runSSHCommand's work.
  virtual Result<proc::Outcome> runCommand(const std::string& ip,
                                           const std::vector<std::string>& command,
                                           RemoteInput input) = 0;
  // The copy of an upload: localPath to uploadTempPath(remotePath) on ip, its
  // output shown as uploadFile says. Fails with the copy's own error.
  virtual Status copyForUpload(ui::Reporter& out, const std::string& localPath,
                               const std::string& ip, const std::string& remotePath,
                               Stream stream) = 0;
  // uploadToTemp's copy of items (at least one), its output added to
  // output. Fails with the copy's own error.
  virtual Status copyToTemp(const std::string& ip, const std::vector<UploadItem>& items,
                            std::string& output) = 0;
};

// Whether the calls of an OpenSSHRemote share one connection per server.
enum class Sharing {
  PerServer,  // a command's run: SharedConnections
  None,       // every call connects on its own (`upcloud ssh`)
};

// The servers through the OpenSSH clients: the deployment's host keys
// (hostKeyUseFor: known_hosts and the pinned key) on every call, the shared
// connections of the run, and the debug stream's line of each call
// (remote/steptrace.h) when debug is given. The destructor closes the
// shared connections, also after an interrupt.
class OpenSSHRemote final : public Remote {
 public:
  explicit OpenSSHRemote(Sharing sharing, ui::Reporter* debug = ui::debugStream());

  // The argument vector runSSH gives ssh: with sharing, the shared
  // connection's options (and ip counts as reached).
  std::vector<std::string> runSSHArgs(const std::string& ip);
  // The argument vector of an ssh that runs command on root@ip instead of a
  // script: runSSHArgs(ip) with the command's words in place of "bash -s".
  // The client joins the words with spaces and the login shell on the server
  // runs them, as `ssh root@ip word...` does.
  std::vector<std::string> sshCommandArgs(const std::string& ip,
                                          const std::vector<std::string>& command);
  // The argument vector the upload's copy gives scp; with the shared
  // connection's options as runSSHArgs.
  std::vector<std::string> scpArgs(const std::string& localPath, const std::string& ip,
                                   const std::string& remotePath);

  // The shared connections; null without sharing.
  const SharedConnections* connections() const { return shared_.get(); }

 protected:
  SSHResult runScript(const std::string& ip, const std::string& script, Stream stream,
                      std::chrono::milliseconds limit) override;
  Result<proc::Outcome> runCommand(const std::string& ip, const std::vector<std::string>& command,
                                   RemoteInput input) override;
  Status copyForUpload(ui::Reporter& out, const std::string& localPath, const std::string& ip,
                       const std::string& remotePath, Stream stream) override;
  // One scp (a single file straight to its temporary path; several through
  // links named after their temporary paths when those share one directory,
  // otherwise one scp each), after the refusal of a server whose key is not
  // the recorded one. Errors: that refusal, scp's failure (kind ExitStatus)
  // or the failure to start it.
  Status copyToTemp(const std::string& ip, const std::vector<UploadItem>& items,
                    std::string& output) override;

 private:
  std::vector<std::string> sharedOptions(const std::string& ip);

  ui::Reporter* debug_;
  std::unique_ptr<SharedConnections> shared_;
};

}  // namespace upcloud
