// The five command functions. Each owns one run: it loads the state, does its
// work and returns one error value or none; the entry point prints the error.
#pragma once

#include <string>

#include "core/error.h"

namespace upcloud {

// Two-valued switches of the provision and update commands.
enum class Scanner { Off, On };
enum class Labeler { Off, On };

[[nodiscard]] Status cmdProvision(const std::string& token, const std::string& zone,
                                  const std::string& plan, const std::string& sshKeyPath,
                                  const std::string& s3Secret, Scanner withScanner,
                                  Labeler withLabeler);
[[nodiscard]] Status cmdStatus(const std::string& token);
[[nodiscard]] Status cmdTeardown(const std::string& token);
[[nodiscard]] Status cmdUpdate(const std::string& target, Scanner withScanner, Labeler withLabeler);
[[nodiscard]] Status cmdSSH(const std::string& target);

}  // namespace upcloud
