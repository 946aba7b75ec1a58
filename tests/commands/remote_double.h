// A Remote for step tests: it records every call a step makes of the servers
// and answers each from a table, with no ssh client and no server. What it
// returns is built as the real runner builds it (sshResultOf), so a step sees
// the same texts and kinds as over ssh. Real ssh stays what every end-to-end
// test uses.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/run.h"
#include "remote/ssh.h"

namespace upcloud::test {

class RemoteDouble final : public Remote {
 public:
  enum class Kind {
    Script,   // runSSH
    Command,  // runSSHCommand
    Copy,     // the copy of an upload (uploadFile, uploadToTemp); uploadFile's check and
              // rename follow as a Script
  };

  // One call, as the step made it.
  struct Call {
    Kind What = Kind::Script;
    std::string Host;
    // The script as given (before oneUnit); a command's words joined with
    // spaces; a copy's local paths (joined with spaces).
    std::string Text;
    // A copy: the remote paths the upload is for, joined with spaces (each
    // copy lands at uploadTempPath() of its own).
    std::string Target;
    Stream Live = Stream::Off;
  };

  // The answer to the calls of kind What to Host (empty: any) whose text
  // (for a copy: its target) contains Match (empty: any). The newest row
  // that matches answers; one with Uses > 0 answers that many calls and is
  // then spent. A call no row answers succeeds with no output.
  struct Answer {
    std::string Host;
    std::string Match;
    std::string Output;
    // The client's exit status: the script's own, or kSSHClientFailure for
    // a server the client did not reach (see unreachable()).
    int Exit = 0;
    bool TimesOut = false;
    Kind What = Kind::Script;
    int Uses = 0;
    // When set, the output is made from the call's text instead (a script
    // whose output follows what it was sent, such as a run of steps).
    std::function<std::string(const std::string& text)> Reply = nullptr;
  };

  void answer(Answer a);
  // Every call to host fails as the client does when it gets no connection.
  void unreachable(const std::string& host);

  std::vector<Call> calls() const;
  // The scripts sent to host (any host when empty), in order.
  std::vector<std::string> scripts(const std::string& host = "") const;

 protected:
  SSHResult runScript(const std::string& ip, const std::string& script, Stream stream,
                      std::chrono::milliseconds limit) override;
  Result<proc::Outcome> runCommand(const std::string& ip, const std::vector<std::string>& command,
                                   RemoteInput input) override;
  Status copyForUpload(ui::Reporter& out, const std::string& localPath, const std::string& ip,
                       const std::string& remotePath, Stream stream) override;
  Status copyToTemp(const std::string& ip, const std::vector<UploadItem>& items,
                    std::string& output) override;

 private:
  // Records c and finds its answer: the outcome the client would have had.
  proc::Outcome take(Call c);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<Answer> answers_;
};

// Puts a fresh double in place of run's remote and returns it.
RemoteDouble& useRemoteDouble(RunContext& run);

}  // namespace upcloud::test
