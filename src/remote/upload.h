// Several files to one server in one scp session: each lands beside its
// target (uploadTempPath) and is installed later by a script of the caller
// (installUploadScript), so an update's files and the script that puts them
// in place take two sessions whatever their number.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/fsutil.h"

namespace upcloud {

struct UploadItem {
  std::string Local;   // the local file
  std::string Remote;  // its place on the server (it lands at uploadTempPath(Remote))
};

// What was copied: each file's digest and permission bits, in the items'
// order, for its install.
struct UploadedItem {
  FileDigest Digest;
  mode_t Mode = 0644;
};

// Copies every item to uploadTempPath(item.Remote) on root@ip with one scp
// (one session; a single file is copied straight to its temporary path, several
// through links named after their temporary paths when those share one
// directory, otherwise one scp each). Nothing on the server is replaced.
// scp's output is collected into output whatever the outcome. Errors: a
// local file that cannot be read, the refusal of the server's key, scp's
// failure (kind ExitStatus) or the failure to start it.
[[nodiscard]] Result<std::vector<UploadedItem>> uploadToTemp(const std::string& ip,
                                                             const std::vector<UploadItem>& items,
                                                             std::string& output);

}  // namespace upcloud
