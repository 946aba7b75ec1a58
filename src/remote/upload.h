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

// The copy itself is Remote::uploadToTemp (remote/ssh.h), so a step test's
// remote double sees it like every other call to a server.

}  // namespace upcloud
