// The HTTP side of the simulator: cpp-httplib on loopback, authentication,
// the request log, fault injection and the /__sim/ control path. The API's
// own behaviour lives in State (state.h).
#include "simulator.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Writing a reply to a connection a fault has shut down must give EPIPE, not
// a SIGPIPE that ends the test process.
#define CPPHTTPLIB_SEND_FLAGS MSG_NOSIGNAL
#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "state.h"

namespace upcloud::sim {

namespace {

struct Fault {
  int Nth = 0;         // the N-th API request since reset (1-based), 0: any
  std::string Method;  // empty or "*": any
  std::string Path;    // glob on the path without query and trailing slash
  int Status = 0;      // reply with this status (and body)
  std::optional<Json> Body;
  std::string ContentType;
  std::vector<std::pair<std::string, std::string>> Headers;  // added to the reply
  int DelayMs = 0;                                           // wait before handling
  int DelayAfterMs = 0;  // wait after handling, before the reply goes out
  // "", "drop", "malformed", "lose_reply" (handled, then the connection
  // closes without a reply), "signal" (a signal to a process, then dropped
  // unhandled).
  std::string Action;
  int Signal = 0;       // for "signal": the signal number
  int PID = 0;          // for "signal": the process, or
  std::string PIDFile;  // a file its id is read from when the fault fires
  int WaitMs = 5000;    // how long to wait for the pid file to be complete
  int Times = 1;        // how often it fires; 0: always
  int Skip = 0;         // matching requests let through before it fires
  int Fired = 0;
  int Skipped = 0;
};

// '*' matches any run of characters other than '/'.
bool globMatch(const char* p, const char* s) {
  for (; *p != '\0'; ++p, ++s) {
    if (*p == '*') {
      for (const char* t = s;; ++t) {
        if (globMatch(p + 1, t)) return true;
        if (*t == '\0' || *t == '/') return false;
      }
    }
    if (*s == '\0' || *p != *s) return false;
  }
  // The pattern has to cover the whole string; a mere prefix is no match.
  return *s == '\0';
}

std::string base64(const std::string& in) {
  // Every started group of 3 input bytes gives 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the + 1. For 5 bytes that is 4 * (7 / 3) + 1 = 9.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned length leaves out the NUL, so this trims it: 9 becomes 8 in the example above.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool isServicePath(const std::string& path) {
  // These are plain prefix tests, so everything below the two roots counts too. The answer decides
  // which error format and content type a reply gets.
  return path.rfind("/1.3/object-storage-2", 0) == 0 || path.rfind("/1.3/load-balancer", 0) == 0;
}

std::string defaultContentType(const std::string& path, int status) {
  if (isServicePath(path)) {
    return status >= 400 ? "application/problem+json" : "application/json";
  }
  return "application/json; charset=UTF-8";
}

// The inode of the TCP socket with this local and remote port, from the
// kernel's socket tables; 0 when there is none.
unsigned long socketInode(int localPort, int remotePort) {
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto port = [](const std::string& address) {
        size_t colon = address.rfind(':');
        return colon == std::string::npos
                   ? -1
                   : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
      };
      if (fields && inode != 0 && port(local) == localPort && port(remote) == remotePort) {
        return inode;
      }
    }
  }
  return 0;
}

// Ends the connection of this request without an answer: finds its socket
// among the process's descriptors and shuts it down, so the client reads
// nothing at all. The socket is found by its inode (the kernel's tables
// name it by its ports), never by asking each descriptor: in a test the
// client's own sockets are in the same process, used by other threads.
bool dropConnection(const httplib::Request& req) {
  const unsigned long inode = socketInode(req.local_port, req.remote_port);
  if (inode == 0) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool done = false;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char target[64] = {0};
    ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof(target) - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != wanted) continue;
    ::shutdown(std::atoi(name.c_str()), SHUT_RDWR);
    done = true;
    break;
  }
  ::closedir(dir);
  return done;
}

int intField(const Json& j, const char* key, int fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  // Only a missing key takes the fallback; an explicit null or a string throws.
  if (!it->is_number_integer()) throw std::runtime_error(std::string(key) + ": not an integer");
  return it->get<int>();
}

std::string stringField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string(key) + ": not a string");
  return it->get<std::string>();
}

Fault parseFault(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("a fault is an object");
  Fault f;
  f.Nth = intField(j, "nth", 0);
  f.Method = stringField(j, "method");
  f.Path = stringField(j, "path");
  f.Status = intField(j, "status", 0);
  if (j.contains("body")) f.Body = j["body"];
  f.ContentType = stringField(j, "content_type");
  f.DelayMs = intField(j, "delay_ms", 0);
  f.DelayAfterMs = intField(j, "delay_after_ms", 0);
  f.Action = stringField(j, "action");
  f.Signal = intField(j, "signal", 0);
  f.PID = intField(j, "pid", 0);
  f.PIDFile = stringField(j, "pid_file");
  f.WaitMs = intField(j, "wait_ms", 5000);
  f.Times = intField(j, "times", 1);
  f.Skip = intField(j, "skip", 0);
  if (j.contains("headers")) {
    if (!j["headers"].is_object()) throw std::runtime_error("headers: an object of strings");
    for (const auto& [k, v] : j["headers"].items()) {
      if (!v.is_string()) throw std::runtime_error("headers." + k + ": not a string");
      f.Headers.emplace_back(k, v.get<std::string>());
    }
  }
  if (j.contains("retry_after")) {
    // Seconds, or a string sent as it is (an HTTP date, say); without a
    // status the fault answers 429.
    const Json& ra = j["retry_after"];
    if (ra.is_number_integer() && ra.get<int>() >= 0) {
      f.Headers.emplace_back("Retry-After", std::to_string(ra.get<int>()));
    } else if (ra.is_string()) {
      f.Headers.emplace_back("Retry-After", ra.get<std::string>());
    } else {
      throw std::runtime_error("retry_after: seconds (an integer >= 0) or a string");
    }
    if (f.Status == 0) f.Status = 429;
  }
  static const std::vector<std::string> actions = {"", "drop", "malformed", "lose_reply", "signal"};
  if (std::find(actions.begin(), actions.end(), f.Action) == actions.end()) {
    throw std::runtime_error("action: one of \"drop\", \"malformed\", \"lose_reply\", \"signal\"");
  }
  if (f.Nth <= 0 && f.Method.empty() && f.Path.empty()) {
    throw std::runtime_error("a fault needs nth, method or path");
  }
  if (f.Action.empty() && f.Status == 0 && f.DelayMs == 0 && f.DelayAfterMs == 0 &&
      f.Headers.empty()) {
    throw std::runtime_error("a fault needs status, delay_ms, delay_after_ms, headers or action");
  }
  if (f.Status != 0 && (f.Status < 100 || f.Status > 599)) throw std::runtime_error("bad status");
  if (f.DelayMs < 0 || f.DelayAfterMs < 0 || f.WaitMs < 0) {
    throw std::runtime_error("delays: integers >= 0");
  }
  if (f.Action == "signal") {
    if (f.Signal < 1 || f.Signal > SIGRTMAX) throw std::runtime_error("signal: a signal number");
    if ((f.PID == 0) == f.PIDFile.empty()) throw std::runtime_error("signal: pid or pid_file");
    // Never a process group, every process (-1), init or the simulator.
    if (f.PIDFile.empty() && (f.PID <= 1 || f.PID == ::getpid())) {
      throw std::runtime_error("pid: another process's id");
    }
  }
  return f;
}

// The process id a "signal" fault names: `pid`, or a whole line in
// `pidFile` (a number and a newline), waited for up to waitMs.
Result<pid_t> faultPid(const Fault& f) {
  if (f.PIDFile.empty()) return static_cast<pid_t>(f.PID);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.WaitMs);
  for (;;) {
    std::ifstream in(f.PIDFile);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    if (!s.empty() && s.back() == '\n') {
      s.pop_back();
      char* end = nullptr;
      long v = std::strtol(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0' || v <= 1 || v == ::getpid()) {
        return fail("pid file " + f.PIDFile + ": \"" + s + "\" is not another process's id");
      }
      return static_cast<pid_t>(v);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("pid file " + f.PIDFile + ": no process id after " + std::to_string(f.WaitMs) +
                  " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

const char* effectName(const Fault& f) {
  if (!f.Action.empty()) return f.Action.c_str();
  if (f.Status != 0) return "status";
  if (f.DelayMs > 0 || f.DelayAfterMs > 0) return "delay";
  return "headers";
}

}  // namespace

struct Simulator::Impl {
  sim::Credentials Credentials;
  httplib::Server Server;
  std::thread Thread;
  std::string Host;
  int Port = 0;

  mutable std::mutex Mu;
  sim::State State;
  std::function<void(const std::string&, const std::string&)> ServerCreated;
  std::vector<Fault> Faults;
  // The request log in the order the requests arrived (each entry's "nth",
  // the number nth faults count), whatever order they were done in: one
  // that overlaps later ones (a delayed one, say) is logged before them once
  // it is done.
  Json Log = Json::array();
  int RequestCount = 0;
  // Bumped by every reset: a request that arrived before one (a delayed
  // one, say) is neither logged nor applied after it.
  uint64_t Generation = 0;

  void resetLocked() {
    ++Generation;
    State = sim::State();
    Faults.clear();
    Log = Json::array();
    RequestCount = 0;
  }

  // Puts a finished request's entry where its arrival puts it.
  void logLocked(Json entry) {
    const int nth = entry["nth"].get<int>();
    size_t at = Log.size();
    while (at > 0 && Log[at - 1]["nth"].get<int>() > nth) --at;
    Log.insert(Log.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  }

  bool authorized(const httplib::Request& req) const {
    std::string auth = req.get_header_value("Authorization");
    if (!Credentials.Token.empty() && auth == "Bearer " + Credentials.Token) return true;
    if (!Credentials.Username.empty() &&
        auth == "Basic " + base64(Credentials.Username + ":" + Credentials.Password)) {
      return true;
    }
    return false;
  }

  void send(httplib::Response& res, const std::string& path, const Reply& r) {
    res.status = r.Status;
    if (!r.Body) return;
    std::string ct = r.ContentType.empty() ? defaultContentType(path, r.Status) : r.ContentType;
    if (r.Body->is_string() && !r.ContentType.empty() &&
        r.ContentType.find("json") == std::string::npos) {
      res.set_content(r.Body->get<std::string>(), ct);
    } else {
      res.set_content(r.Body->dump(), ct);
    }
  }

  // Closes the connection of `req` without a byte of reply.
  static void closeUnanswered(const httplib::Request& req, httplib::Response& res) {
    if (!dropConnection(req)) {
      // Fallback: promise a body and never send it.
      res.set_content_provider(64, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    }
  }

  void api(const httplib::Request& req, httplib::Response& res) {
    const std::string rawPath = req.target.substr(0, req.target.find('?'));
    const std::string query = req.target.find('?') == std::string::npos
                                  ? ""
                                  : req.target.substr(req.target.find('?') + 1);
    ApiRequest ar;
    ar.Method = req.method;
    for (const auto& [k, v] : req.params) ar.Query[k] = v;
    Json loggedBody = nullptr;
    if (!req.body.empty()) {
      Json parsed = Json::parse(req.body, nullptr, false);
      if (parsed.is_discarded()) {
        ar.BodyMalformed = true;
      } else {
        ar.Body = parsed;
        loggedBody = parsed;
      }
    }
    std::string path = req.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    // Faults first: they stand for trouble between the client and the API.
    std::optional<Fault> fault;
    uint64_t arrived = 0;
    int delayMs = 0;
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(Mu);
      arrived = Generation;
      delayMs = State.Settings.DelayMs;
      n = ++RequestCount;
      for (auto& f : Faults) {
        if (f.Times != 0 && f.Fired >= f.Times) continue;
        if (f.Nth > 0 && f.Nth != n) continue;
        if (!f.Method.empty() && f.Method != "*" && f.Method != req.method) continue;
        if (!f.Path.empty() && !globMatch(f.Path.c_str(), path.c_str())) continue;
        if (f.Skipped < f.Skip) {
          ++f.Skipped;
          continue;
        }
        ++f.Fired;
        fault = f;
        break;
      }
    }
    auto record = [&](int status, const std::function<void(Json&)>& extra = nullptr) {
      std::lock_guard<std::mutex> lock(Mu);
      if (Generation != arrived) return;
      Json entry = Json::object();
      entry["method"] = req.method;
      entry["path"] = rawPath;
      entry["query"] = query;
      entry["body"] = loggedBody;
      entry["status"] = status;
      entry["user_agent"] = req.get_header_value("User-Agent");
      entry["nth"] = n;
      if (ar.BodyMalformed) entry["body_text"] = req.body;
      if (fault) entry["fault"] = effectName(*fault);
      if (extra) extra(entry);
      logLocked(std::move(entry));
    };
    if (fault) {
      for (const auto& [k, v] : fault->Headers) res.set_header(k, v);
    }
    auto sleepMs = [](int ms) {
      if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    sleepMs(delayMs);
    if (fault) sleepMs(fault->DelayMs);
    if (fault && fault->Action == "signal") {
      // The client's process is hit as its request arrives; the request is
      // never handled.
      auto pid = faultPid(*fault);
      std::string error;
      if (!pid) {
        error = pid.error().message();
      } else if (::kill(*pid, fault->Signal) != 0) {
        error = "kill " + std::to_string(*pid) + ": " + std::strerror(errno);
      }
      if (!error.empty()) {
        Reply r = legacyError(500, "SIMULATOR_SIGNAL_FAILED", "simulator: " + error);
        send(res, path, r);
        record(r.Status);
        return;
      }
      record(0, [&](Json& e) { e["signal"] = fault->Signal; });
      closeUnanswered(req, res);
      return;
    }
    if (fault && fault->Action == "drop") {
      record(0);
      closeUnanswered(req, res);
      return;
    }
    if (fault && fault->Action == "malformed") {
      int status = fault->Status != 0 ? fault->Status : 200;
      sleepMs(fault->DelayAfterMs);
      res.status = status;
      res.set_content("{\"server\": {\"uuid\": \"0", fault->ContentType.empty()
                                                         ? defaultContentType(path, status)
                                                         : fault->ContentType);
      record(status);
      return;
    }
    if (fault && fault->Status != 0) {
      Reply r;
      r.Status = fault->Status;
      r.ContentType = fault->ContentType;
      if (fault->Body) {
        r.Body = *fault->Body;
        if (r.ContentType.empty() && fault->Body->is_string()) r.ContentType = "text/html";
      } else if (isServicePath(path)) {
        r = problem(fault->Status, "SERVICE_ERROR", "Simulated failure.");
      } else {
        r = legacyError(fault->Status, "SIMULATED_FAILURE", "Simulated failure.");
      }
      if (fault->Status == 204) r.Body.reset();
      sleepMs(fault->DelayAfterMs);
      send(res, path, r);
      record(r.Status);
      return;
    }

    Reply r;
    if (!authorized(req)) {
      // The body for a bad bearer token is not known; the basic-auth one is used.
      r = legacyError(401, "AUTHENTICATION_FAILED",
                      "Authentication failed using the given username and password.");
      r.ContentType = "application/json; charset=UTF-8";
    } else if (path.rfind("/1.3/", 0) != 0) {
      r = legacyError(404, "NOT_FOUND", "The requested resource does not exist.");
    } else {
      std::string rest = path.substr(5);
      size_t start = 0;
      while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        if (slash == std::string::npos) slash = rest.size();
        ar.Segs.push_back(rest.substr(start, slash - start));
        start = slash + 1;
      }
      std::lock_guard<std::mutex> lock(Mu);
      try {
        r = Generation == arrived
                ? State.handle(ar)
                : legacyError(503, "SIMULATOR_RESET", "The simulator was reset meanwhile.");
      } catch (const std::exception& e) {
        r = legacyError(500, "INTERNAL_ERROR", std::string("simulator: ") + e.what());
      }
    }
    notifyServerCreated(ar, r);
    if (fault && fault->Action == "lose_reply") {
      // Handled in full; only the answer never reaches the client.
      record(0, [&](Json& e) { e["handled_status"] = r.Status; });
      sleepMs(fault->DelayAfterMs);
      closeUnanswered(req, res);
      return;
    }
    record(r.Status);
    if (fault) sleepMs(fault->DelayAfterMs);
    send(res, path, r);
  }

  // Tells the test world about a server that was just created, with its
  // public IPv4 address and its first-boot script.
  void notifyServerCreated(const ApiRequest& ar, const Reply& r) {
    if (!ServerCreated || ar.Method != "POST" || r.Status != 202 || !r.Body || !ar.Body) return;
    if (ar.Segs.empty() || ar.Segs[0] != "server" || ar.Segs.size() > 2) return;
    if (ar.Segs.size() == 2 && !ar.Segs[1].empty()) return;
    const Json& created = (*r.Body)["server"];
    std::string publicIP;
    for (const auto& i : created["networking"]["interfaces"]["interface"]) {
      if (i.value("type", "") != "public") continue;
      for (const auto& a : i["ip_addresses"]["ip_address"]) {
        if (a.value("family", "") == "IPv4") publicIP = a.value("address", "");
      }
    }
    std::string userData;
    const Json& body = *ar.Body;
    if (body.contains("server") && body["server"].contains("user_data") &&
        body["server"]["user_data"].is_string()) {
      userData = body["server"]["user_data"].get<std::string>();
    }
    if (!publicIP.empty()) ServerCreated(publicIP, userData);
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    auto reply = [&](int status, const Json& body) {
      res.status = status;
      res.set_content(body.dump(2), "application/json");
    };
    auto bad = [&](const std::string& what) { reply(400, Json{{"error", what}}); };
    Json body = nullptr;
    if (!req.body.empty()) {
      body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded()) return bad("the body is not JSON");
    }
    std::string path = req.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::lock_guard<std::mutex> lock(Mu);
    try {
      if (path == "/__sim/reset" && req.method == "POST") {
        resetLocked();
        return reply(200, Json{{"ok", true}});
      }
      if (path == "/__sim/scenario" && req.method == "POST") {
        if (!body.is_object()) return bad("a scenario is a JSON object");
        resetLocked();
        State.load(body);
        return reply(200, Json{{"ok", true}});
      }
      if (path == "/__sim/settings") {
        if (req.method == "POST") {
          if (!body.is_object()) return bad("settings are a JSON object");
          State.applySettings(body);
        }
        return reply(200, State.settingsJson());
      }
      if (path == "/__sim/requests") {
        if (req.method == "DELETE") Log = Json::array();
        return reply(200, Log);
      }
      if (path == "/__sim/faults") {
        if (req.method == "POST") {
          if (body.is_array()) {
            for (const auto& f : body) Faults.push_back(parseFault(f));
          } else {
            Faults.push_back(parseFault(body));
          }
        } else if (req.method == "DELETE") {
          Faults.clear();
        }
        Json list = Json::array();
        for (const auto& f : Faults) {
          list.push_back(Json{{"nth", f.Nth},
                              {"method", f.Method},
                              {"path", f.Path},
                              {"status", f.Status},
                              {"action", f.Action},
                              {"delay_ms", f.DelayMs},
                              {"delay_after_ms", f.DelayAfterMs},
                              {"headers",
                               [&] {
                                 Json h = Json::object();
                                 for (const auto& [k, v] : f.Headers) h[k] = v;
                                 return h;
                               }()},
                              {"signal", f.Signal},
                              {"pid", f.PID},
                              {"pid_file", f.PIDFile},
                              {"times", f.Times},
                              {"skip", f.Skip},
                              {"fired", f.Fired}});
        }
        return reply(200, list);
      }
      if (path == "/__sim/resources" && req.method == "GET") return reply(200, State.resources());
      if (path == "/__sim/counts" && req.method == "GET") return reply(200, State.counts());
      if (path == "/__sim/firewall" && req.method == "POST") {
        return reply(200, State.firewallVerdict(body));
      }
      if (path == "/__sim/lb-route" && req.method == "POST") return reply(200, State.lbRoute(body));
    } catch (const std::exception& e) {
      return bad(e.what());
    }
    reply(404, Json{{"error", "unknown control path " + path}});
  }
};

Simulator::Simulator(Credentials credentials) : impl_(std::make_unique<Impl>()) {
  impl_->Credentials = std::move(credentials);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/__sim/", 0) == 0 || req.path == "/__sim") {
      impl_->control(req, res);
    } else {
      impl_->api(req, res);
    }
  };
  impl_->Server.Get(".*", handler);
  impl_->Server.Post(".*", handler);
  impl_->Server.Put(".*", handler);
  impl_->Server.Patch(".*", handler);
  impl_->Server.Delete(".*", handler);
  impl_->Server.set_keep_alive_max_count(1000);
  impl_->Server.set_tcp_nodelay(true);
  // Idle connections close after a second, so stop() never waits long.
  impl_->Server.set_keep_alive_timeout(1);
}

// The thread has to be joined before Impl goes away: destroying a joinable std::thread ends the
// process.
Simulator::~Simulator() { stop(); }

Status Simulator::start(const std::string& host, int port) {
  if (impl_->Thread.joinable()) return fail("simulator: already started");
  int bound = port;
  if (port == 0) {
    bound = impl_->Server.bind_to_any_port(host);
    if (bound <= 0) return fail("simulator: cannot bind " + host + ":0");
  } else if (!impl_->Server.bind_to_port(host, port)) {
    return fail("simulator: cannot bind " + host + ":" + std::to_string(port));
  }
  impl_->Host = host;
  impl_->Port = bound;
  impl_->Thread = std::thread([this] { impl_->Server.listen_after_bind(); });
  // stop() only reaches a server that has entered its accept loop.
  while (!impl_->Server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Simulator::stop() {
  impl_->Server.stop();
  if (impl_->Thread.joinable()) impl_->Thread.join();
}

void Simulator::wait() {
  if (impl_->Thread.joinable()) impl_->Thread.join();
}

std::string Simulator::baseURL() const {
  std::string h =
      impl_->Host.find(':') != std::string::npos ? "[" + impl_->Host + "]" : impl_->Host;
  return "http://" + h + ":" + std::to_string(impl_->Port);
}

void Simulator::reset() {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  impl_->resetLocked();
}

Status Simulator::loadScenario(const Json& scenario) {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  impl_->resetLocked();
  try {
    impl_->State.load(scenario);
  } catch (const std::exception& e) {
    impl_->resetLocked();
    return fail(std::string("load scenario: ") + e.what());
  }
  return {};
}

Status Simulator::loadScenarioFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("load scenario: cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  // Reading and parsing come before any reset, so a missing or broken file leaves the current
  // scenario in place.
  Json scenario = Json::parse(text.str(), nullptr, false);
  if (scenario.is_discarded()) return fail("load scenario: " + path + " is not JSON");
  return loadScenario(scenario);
}

std::string scenarioPath(const std::string& name) {
  return std::string(UPCLOUD_SIM_SCENARIO_DIR) + "/" + name;
}

Status Simulator::updateSettings(const Json& settings) {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  try {
    impl_->State.applySettings(settings);
  } catch (const std::exception& e) {
    return fail(std::string("settings: ") + e.what());
  }
  return {};
}

Json Simulator::settings() const {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  return impl_->State.settingsJson();
}

Status Simulator::addFault(const Json& fault) {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  try {
    if (fault.is_array()) {
      for (const auto& f : fault) impl_->Faults.push_back(parseFault(f));
    } else {
      impl_->Faults.push_back(parseFault(fault));
    }
  } catch (const std::exception& e) {
    return fail(std::string("fault: ") + e.what());
  }
  return {};
}

void Simulator::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  impl_->Faults.clear();
}

Json Simulator::requests() const {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  return impl_->Log;
}

void Simulator::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  impl_->Log = Json::array();
}

int Simulator::arrivals() const {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  return impl_->RequestCount;
}

Json Simulator::resources() const {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  return impl_->State.resources();
}

Json Simulator::counts() const {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  return impl_->State.counts();
}

Json Simulator::firewallVerdict(const Json& packet) const {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  try {
    return impl_->State.firewallVerdict(packet);
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

Json Simulator::lbRoute(const Json& request) const {
  std::lock_guard<std::mutex> lock(impl_->Mu);
  try {
    return impl_->State.lbRoute(request);
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

void Simulator::onServerCreated(
    std::function<void(const std::string& publicIP, const std::string& userData)> hook) {
  impl_->ServerCreated = std::move(hook);
}

}  // namespace upcloud::sim
