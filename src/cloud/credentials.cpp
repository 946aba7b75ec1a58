/*
 * Picks the one set of API credentials a run uses and words the errors for when there is none or a
 * source contradicts itself. findCredentials goes through the flag, the environment and upctl's
 * configuration file, and returns at the first that gives a usable answer or a fault. Within the
 * environment and the file the order of checks is the same: token and login together, then half a
 * login, then the values themselves. Because the faults are ruled out first, the later branches
 * can fill in Credentials without testing them again.
 */
#include "cloud/credentials.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>

#include "core/fsutil.h"
#include "yamltree/node.h"

namespace upcloud::cloud {

namespace {

// An unset variable and one set to the empty string look the same to the callers, so exporting an
// empty UPCLOUD_TOKEN counts as not having it.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

constexpr const char* kFlagAndEnvironment =
    "--token, UPCLOUD_TOKEN, UPCLOUD_USERNAME and UPCLOUD_PASSWORD";

// Builds the two-part message: what is wrong with the sources tried, then a blank line and the
// hint. The kind is Invalid unless the caller passes another; findCredentials passes NotFound
// where no source held anything.
Error credentialError(const std::string& what, const std::string& tried, const std::string& hint,
                      ErrorKind kind = ErrorKind::Invalid) {
  return Error(fmt::format("{} (tried, in order: {})\n\n{}", what, tried, hint), kind);
}

// The root mapping's scalar values of token, username and password in the
// file's text; a key of another kind is refused.
struct FileKeys {
  std::string Token, Username, Password;
};

Result<FileKeys> parseUpctlConfig(const std::string& text) {
  UC_TRY_ASSIGN(YamlNode doc, parseYAML(text));
  FileKeys keys;
  // An empty document is not a fault of its own: the empty keys make findCredentials report
  // NotFound rather than Invalid.
  if (doc.Children.empty()) return keys;
  const YamlNode& root = doc.Children[0];
  if (!root.isMapping()) return fail("the file is not a mapping of keys", ErrorKind::Invalid);
  // A mapping's children alternate between key and value, so pair n sits at 2n and 2n + 1. Testing
  // i + 1 keeps the value's index within the list.
  for (size_t i = 0; i + 1 < root.Children.size(); i += 2) {
    const YamlNode& key = root.Children[i];
    const YamlNode& value = root.Children[i + 1];
    std::string* into = key.Value == "token"      ? &keys.Token
                        : key.Value == "username" ? &keys.Username
                        : key.Value == "password" ? &keys.Password
                                                  : nullptr;
    // Other settings in the file are passed over before their kind is looked at, so they may hold
    // lists or mappings.
    if (into == nullptr) continue;
    if (!value.isScalar()) {
      return fail(fmt::format("{}: not a text value", key.Value), ErrorKind::Invalid);
    }
    *into = value.Value;
  }
  return keys;
}

}  // namespace

std::string upctlConfigPath() {
  std::string xdg = envValue("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored as if unset, and HOME decides instead.
  if (!xdg.empty() && xdg[0] == '/') return joinPath(xdg, "upctl.yaml");
  std::string home = envValue("HOME");
  if (home.empty()) return "";
  return joinPath(home, ".config/upctl.yaml");
}

Result<Credentials> findCredentials(const std::string& flagToken) {
  Credentials c;
  // The flag wins before the environment is read, so contradictory variables do not get in the way
  // of an explicit --token.
  if (!flagToken.empty()) {
    c.Source = CredentialSource::TokenFlag;
    c.Token = flagToken;
    c.Description = "the API token from --token";
    return c;
  }

  const std::string tokenHint = "use an API token instead: --token or UPCLOUD_TOKEN";
  std::string envToken = envValue("UPCLOUD_TOKEN");
  std::string user = envValue("UPCLOUD_USERNAME");
  std::string password = envValue("UPCLOUD_PASSWORD");
  const std::string envTried = "--token, the environment";
  // This has to come before the token is accepted below, or a login set beside it would be ignored
  // in silence. One half of a login is enough to conflict; with both halves set the message names
  // UPCLOUD_USERNAME.
  if (!envToken.empty() && (!user.empty() || !password.empty())) {
    return fail(credentialError(
        fmt::format("only one authentication method (token or basic auth) can be provided: "
                    "UPCLOUD_TOKEN and {} are both set",
                    user.empty() ? "UPCLOUD_PASSWORD" : "UPCLOUD_USERNAME"),
        envTried, "Unset UPCLOUD_TOKEN, or unset UPCLOUD_USERNAME and UPCLOUD_PASSWORD"));
  }
  // The two emptiness tests differ exactly when one half is missing. With only UPCLOUD_USERNAME
  // set, the message reads "UPCLOUD_USERNAME is set but UPCLOUD_PASSWORD is not".
  if (envToken.empty() && user.empty() != password.empty()) {
    const char* set = user.empty() ? "UPCLOUD_PASSWORD" : "UPCLOUD_USERNAME";
    const char* unset = user.empty() ? "UPCLOUD_USERNAME" : "UPCLOUD_PASSWORD";
    return fail(credentialError(fmt::format("{} is set but {} is not", set, unset), envTried,
                                fmt::format("Set {} as well, or {}", unset, tokenHint)));
  }
  if (!envToken.empty()) {
    c.Source = CredentialSource::TokenEnv;
    c.Token = envToken;
    c.Description = "the API token from UPCLOUD_TOKEN";
    return c;
  }
  // Half a login was refused above, so a username here implies a password.
  if (!user.empty()) {
    c.Source = CredentialSource::Password;
    c.Username = user;
    c.Password = password;
    c.Description = "the username and password from UPCLOUD_USERNAME and UPCLOUD_PASSWORD";
    return c;
  }

  const std::string path = upctlConfigPath();
  const std::string nothingHint =
      path.empty() ? "Pass --token or set UPCLOUD_TOKEN (or UPCLOUD_USERNAME and UPCLOUD_PASSWORD)"
                   : fmt::format(
                         "Pass --token, set UPCLOUD_TOKEN (or UPCLOUD_USERNAME and "
                         "UPCLOUD_PASSWORD), or write \"token: <your API token>\" into {}",
                         path);
  // No path means neither variable gave a directory, so there is no file to try and the message
  // says so in place of a path.
  if (path.empty()) {
    return fail(credentialError(
        "no UpCloud credentials found",
        std::string(kFlagAndEnvironment) + ", upctl's configuration file (HOME is not set)",
        nothingHint, ErrorKind::NotFound));
  }
  const std::string tried = std::string(kFlagAndEnvironment) + ", " + path;
  auto text = readFile(path);
  if (!text) {
    // A missing file is just one more source without credentials, hence NotFound. Any other read
    // failure keeps the kind Invalid, since the file may hold credentials that could not be seen.
    if (text.error().is(ErrorKind::NotFound)) {
      return fail(
          credentialError("no UpCloud credentials found",
                          std::string(kFlagAndEnvironment) + ", " + path + " (no such file)",
                          nothingHint, ErrorKind::NotFound));
    }
    return fail(credentialError(fmt::format("read {}: {}", path, text.error().message()), tried,
                                "Make the file readable, or pass --token or set UPCLOUD_TOKEN"));
  }
  auto keys = parseUpctlConfig(*text);
  if (!keys) {
    return fail(credentialError(fmt::format("read {}: {}", path, keys.error().message()), tried,
                                "Fix the file, or pass --token or set UPCLOUD_TOKEN"));
  }
  // True for half a login too, so that a token beside a lone username or password is refused as a
  // conflict.
  const bool login = !keys->Username.empty() || !keys->Password.empty();
  if (!keys->Token.empty() && login) {
    return fail(credentialError(
        fmt::format("only one authentication method (token or basic auth) can be provided: {} "
                    "has a token and a {}",
                    path, keys->Username.empty() ? "password" : "username"),
        tried, fmt::format("Keep either token or username and password in {}", path)));
  }
  if (keys->Token.empty() && keys->Username.empty() != keys->Password.empty()) {
    const char* has = keys->Username.empty() ? "password" : "username";
    const char* lacks = keys->Username.empty() ? "username" : "password";
    return fail(
        credentialError(fmt::format("{} has a {} but no {}", path, has, lacks), tried,
                        fmt::format("Add \"{}: ...\" to {}, or {}", lacks, path, tokenHint)));
  }
  if (!keys->Token.empty()) {
    c.Source = CredentialSource::FileToken;
    c.Token = keys->Token;
    c.Description = "the API token from " + path;
    return c;
  }
  // No token and no login: the file exists and parses but holds none of the three keys with a
  // value. That is NotFound, like a missing file.
  if (!login) {
    return fail(credentialError(
        fmt::format("no UpCloud credentials found: {} has no token, username or password", path),
        tried, nothingHint, ErrorKind::NotFound));
  }
  c.Source = CredentialSource::FilePassword;
  c.Username = keys->Username;
  c.Password = keys->Password;
  c.Description = "the username and password from " + path;
  return c;
}

std::string refusedCredentialsHint(CredentialSource source) {
  switch (source) {
    case CredentialSource::TokenFlag:
      return "Check the token, or pass another with --token or UPCLOUD_TOKEN";
    case CredentialSource::TokenEnv:
      return "Check the token, or set another in UPCLOUD_TOKEN (or pass --token)";
    case CredentialSource::Password:
      return "Check them (the account needs API access), or use an API token: --token or "
             "UPCLOUD_TOKEN";
    case CredentialSource::FileToken:
      // The path is worked out again from the environment instead of being taken from the
      // credentials in use.
      return "Check the token in " + upctlConfigPath() +
             ", or pass another with --token or UPCLOUD_TOKEN";
    case CredentialSource::FilePassword:
      return "Check them in " + upctlConfigPath() +
             " (the account needs API access), or use an API token: --token or UPCLOUD_TOKEN";
  }
  // Reached only by a value outside the enumeration, as each source returns above.
  return "";
}

}  // namespace upcloud::cloud
