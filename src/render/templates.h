// The nine built-in templates, compiled in from the files under templates/.
// Their only construct is a field reference such as {{.HoldDid}}; everything
// else is copied to the output as it stands.
#pragma once

#include <string_view>

namespace upcloud {

// Service configurations (filled from ConfigValues).
extern const std::string_view appviewConfigTmpl;
extern const std::string_view holdConfigTmpl;
extern const std::string_view scannerConfigTmpl;
extern const std::string_view labelerConfigTmpl;

// systemd units (filled from serviceUnitParams and its two extensions).
extern const std::string_view appviewServiceTmpl;
extern const std::string_view holdServiceTmpl;
extern const std::string_view scannerServiceTmpl;
extern const std::string_view labelerServiceTmpl;

// The first-boot script of a server (filled from cloudInitParams).
extern const std::string_view cloudInitTmpl;

}  // namespace upcloud
