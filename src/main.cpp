// Entry point: one command line, one command function, one exit status.
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return upcloud::cli::run(args);
}
