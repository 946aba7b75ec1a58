// Compiled into each executable on its own, with the source directory that
// executable is bound to: the tool's repository for the real binary, a
// directory inside the build tree for the end-to-end copy.
#include <string>

#include "core/fsutil.h"
#include "core/state.h"

#ifndef UPCLOUD_SOURCE_DIR
#error "UPCLOUD_SOURCE_DIR must name the tool's source directory"
#endif

namespace upcloud {

const std::string& sourceDir() {
  static const std::string dir = cleanPath(UPCLOUD_SOURCE_DIR);
  return dir;
}

}  // namespace upcloud
