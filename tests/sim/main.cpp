// upcloud-sim: the UpCloud API simulator as a program. Prints its base URL
// (the value UPCLOUD_DEBUG_API_BASE_URL takes) on the first line of standard
// output and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "simulator.h"

namespace {

// Writes to stderr, so standard output stays free for the base URL. The 2 it returns is the exit
// status for bad arguments; the help branch drops it and exits with 0.
int usage(const char* why) {
  std::fprintf(stderr,
               "upcloud-sim: %s\n"
               "usage: upcloud-sim [--listen HOST:PORT] [--token T | --username U --password P]\n"
               "                   [--scenario FILE] [--user-data-dir DIR]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string scenarioPath;
  std::string userDataDir;
  upcloud::sim::Credentials creds;
  bool tokenGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. With
    // none left it returns false and leaves out unchanged.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--listen") {
      ok = value(listen);
    } else if (a == "--token") {
      ok = value(creds.Token);
      tokenGiven = true;
    } else if (a == "--username") {
      ok = value(creds.Username);
    } else if (a == "--password") {
      ok = value(creds.Password);
    } else if (a == "--scenario") {
      ok = value(scenarioPath);
    } else if (a == "--user-data-dir") {
      // Each created server's first-boot script is written to DIR/<public IP>
      // (the sandboxed test servers pick it up from there).
      ok = value(userDataDir);
    } else if (a == "-h" || a == "--help") {
      usage("the UpCloud API simulator");
      return 0;
    } else {
      return usage(("unknown argument " + a).c_str());
    }
    if (!ok) return usage(("missing value after " + a).c_str());
  }
  // A user name without --token drops whatever token the credentials began with, leaving the
  // password pair alone.
  if (!creds.Username.empty() && !tokenGiven) creds.Token.clear();
  if (creds.Username.empty() != creds.Password.empty()) {
    return usage("--username and --password go together");
  }

  // The last colon splits the two, since an IPv6 host has its own: "[::1]:8080" gives host "::1"
  // and port 8080.
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen takes HOST:PORT");
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long port = std::strtol(listen.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return usage("bad port in --listen");

  upcloud::sim::Simulator sim(creds);
  if (!userDataDir.empty()) {
    sim.onServerCreated([userDataDir](const std::string& ip, const std::string& userData) {
      std::ofstream(userDataDir + "/" + ip, std::ios::binary | std::ios::trunc) << userData;
    });
  }
  if (!scenarioPath.empty()) {
    auto st = sim.loadScenarioFile(scenarioPath);
    if (!st) return usage(st.error().message().c_str());
  }

  // Signals are taken by sigwait below, not by the server's threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Must come before sim.start: new threads inherit this mask, and sigwait needs the signals
  // blocked. Otherwise SIGTERM could end the process before sim.stop runs.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process.
  signal(SIGPIPE, SIG_IGN);

  auto st = sim.start(host, static_cast<int>(port));
  if (!st) {
    std::fprintf(stderr, "upcloud-sim: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", sim.baseURL().c_str());
  // Into a pipe, standard output is buffered in full, so without the flush a waiting parent would
  // not see the URL while the simulator serves.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  sim.stop();
  return 0;
}
