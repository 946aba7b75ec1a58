// Where the API credentials come from, in this order: the --token flag; the
// environment (UPCLOUD_TOKEN, or UPCLOUD_USERNAME with UPCLOUD_PASSWORD);
// upctl's configuration file (its keys token, or username with password).
// The first source that holds anything is the one used; a source that holds
// half a login, or both a token and a login, is an error rather than a
// reason to look further.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace upcloud::cloud {

// Where the client's credentials came from.
enum class CredentialSource {
  TokenFlag,     // --token
  TokenEnv,      // UPCLOUD_TOKEN
  Password,      // UPCLOUD_USERNAME and UPCLOUD_PASSWORD
  FileToken,     // token: in upctl's configuration file
  FilePassword,  // username: and password: in upctl's configuration file
};

struct Credentials {
  CredentialSource Source = CredentialSource::TokenFlag;
  std::string Token;  // a bearer token, or empty for a username and password
  std::string Username;
  std::string Password;
  // What they are and where they came from, for the operator: "the API token
  // from --token", "the username and password from /home/o/.config/upctl.yaml".
  std::string Description;
};

// upctl's configuration file: $XDG_CONFIG_HOME/upctl.yaml when that is an
// absolute path, otherwise $HOME/.config/upctl.yaml; empty when neither
// variable gives a directory.
std::string upctlConfigPath();

// The credentials of the first source that has any (see above). Errors
// (kind Invalid, or NotFound when no source has any) name the sources
// tried, in order, and end with a hint that fits: "<what is wrong> (tried,
// in order: ...)\n\n<what to do>". The file is read only when the flag and
// the environment give nothing; a file that cannot be read or parsed is an
// error then, one that does not exist is a source tried.
[[nodiscard]] Result<Credentials> findCredentials(const std::string& flagToken);

// The sentence that tells how to fix credentials that the API refused, for
// credentials from source: "Check the token, or pass another with ...".
std::string refusedCredentialsHint(CredentialSource source);

}  // namespace upcloud::cloud
