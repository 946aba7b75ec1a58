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
  int nth = 0;         // the N-th API request since reset (1-based), 0: any
  std::string method;  // empty or "*": any
  std::string path;    // glob on the path without query and trailing slash
  int status = 0;      // reply with this status (and body)
  std::optional<Json> body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the reply
  int delayMs = 0;                                           // wait before handling
  int delayAfterMs = 0;  // wait after handling, before the reply goes out
  // "", "drop", "malformed", "lose_reply" (handled, then the connection
  // closes without a reply), "signal" (a signal to a process, then dropped
  // unhandled).
  std::string action;
  int signal = 0;       // for "signal": the signal number
  int pid = 0;          // for "signal": the process, or
  std::string pidFile;  // a file its id is read from when the fault fires
  int waitMs = 5000;    // how long to wait for the pid file to be complete
  int times = 1;        // how often it fires; 0: always
  int skip = 0;         // matching requests let through before it fires
  int fired = 0;
  int skipped = 0;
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
  return *s == '\0';
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool isServicePath(const std::string& path) {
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
  f.nth = intField(j, "nth", 0);
  f.method = stringField(j, "method");
  f.path = stringField(j, "path");
  f.status = intField(j, "status", 0);
  if (j.contains("body")) f.body = j["body"];
  f.contentType = stringField(j, "content_type");
  f.delayMs = intField(j, "delay_ms", 0);
  f.delayAfterMs = intField(j, "delay_after_ms", 0);
  f.action = stringField(j, "action");
  f.signal = intField(j, "signal", 0);
  f.pid = intField(j, "pid", 0);
  f.pidFile = stringField(j, "pid_file");
  f.waitMs = intField(j, "wait_ms", 5000);
  f.times = intField(j, "times", 1);
  f.skip = intField(j, "skip", 0);
  if (j.contains("headers")) {
    if (!j["headers"].is_object()) throw std::runtime_error("headers: an object of strings");
    for (const auto& [k, v] : j["headers"].items()) {
      if (!v.is_string()) throw std::runtime_error("headers." + k + ": not a string");
      f.headers.emplace_back(k, v.get<std::string>());
    }
  }
  if (j.contains("retry_after")) {
    // Seconds, or a string sent as it is (an HTTP date, say); without a
    // status the fault answers 429.
    const Json& ra = j["retry_after"];
    if (ra.is_number_integer() && ra.get<int>() >= 0) {
      f.headers.emplace_back("Retry-After", std::to_string(ra.get<int>()));
    } else if (ra.is_string()) {
      f.headers.emplace_back("Retry-After", ra.get<std::string>());
    } else {
      throw std::runtime_error("retry_after: seconds (an integer >= 0) or a string");
    }
    if (f.status == 0) f.status = 429;
  }
  static const std::vector<std::string> actions = {"", "drop", "malformed", "lose_reply", "signal"};
  if (std::find(actions.begin(), actions.end(), f.action) == actions.end()) {
    throw std::runtime_error("action: one of \"drop\", \"malformed\", \"lose_reply\", \"signal\"");
  }
  if (f.nth <= 0 && f.method.empty() && f.path.empty()) {
    throw std::runtime_error("a fault needs nth, method or path");
  }
  if (f.action.empty() && f.status == 0 && f.delayMs == 0 && f.delayAfterMs == 0 &&
      f.headers.empty()) {
    throw std::runtime_error("a fault needs status, delay_ms, delay_after_ms, headers or action");
  }
  if (f.status != 0 && (f.status < 100 || f.status > 599)) throw std::runtime_error("bad status");
  if (f.delayMs < 0 || f.delayAfterMs < 0 || f.waitMs < 0) {
    throw std::runtime_error("delays: integers >= 0");
  }
  if (f.action == "signal") {
    if (f.signal < 1 || f.signal > SIGRTMAX) throw std::runtime_error("signal: a signal number");
    if ((f.pid == 0) == f.pidFile.empty()) throw std::runtime_error("signal: pid or pid_file");
    // Never a process group, every process (-1), init or the simulator.
    if (f.pidFile.empty() && (f.pid <= 1 || f.pid == ::getpid())) {
      throw std::runtime_error("pid: another process's id");
    }
  }
  return f;
}

// The process id a "signal" fault names: `pid`, or a whole line in
// `pidFile` (a number and a newline), waited for up to waitMs.
Result<pid_t> faultPid(const Fault& f) {
  if (f.pidFile.empty()) return static_cast<pid_t>(f.pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.waitMs);
  for (;;) {
    std::ifstream in(f.pidFile);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    if (!s.empty() && s.back() == '\n') {
      s.pop_back();
      char* end = nullptr;
      long v = std::strtol(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0' || v <= 1 || v == ::getpid()) {
        return fail("pid file " + f.pidFile + ": \"" + s + "\" is not another process's id");
      }
      return static_cast<pid_t>(v);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("pid file " + f.pidFile + ": no process id after " + std::to_string(f.waitMs) +
                  " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

const char* effectName(const Fault& f) {
  if (!f.action.empty()) return f.action.c_str();
  if (f.status != 0) return "status";
  if (f.delayMs > 0 || f.delayAfterMs > 0) return "delay";
  return "headers";
}

}  // namespace

struct Simulator::Impl {
  Credentials credentials;
  httplib::Server server;
  std::thread thread;
  std::string host;
  int port = 0;

  mutable std::mutex mu;
  State state;
  std::function<void(const std::string&, const std::string&)> serverCreated;
  std::vector<Fault> faults;
  // The request log in the order the requests arrived (each entry's "nth",
  // the number nth faults count), whatever order they were done in: one
  // that overlaps later ones (a delayed one, say) is logged before them once
  // it is done.
  Json log = Json::array();
  int requestCount = 0;
  // Bumped by every reset: a request that arrived before one (a delayed
  // one, say) is neither logged nor applied after it.
  uint64_t generation = 0;

  void resetLocked() {
    ++generation;
    state = State();
    faults.clear();
    log = Json::array();
    requestCount = 0;
  }

  // Puts a finished request's entry where its arrival puts it.
  void logLocked(Json entry) {
    const int nth = entry["nth"].get<int>();
    size_t at = log.size();
    while (at > 0 && log[at - 1]["nth"].get<int>() > nth) --at;
    log.insert(log.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  }

  bool authorized(const httplib::Request& req) const {
    std::string auth = req.get_header_value("Authorization");
    if (!credentials.token.empty() && auth == "Bearer " + credentials.token) return true;
    if (!credentials.username.empty() &&
        auth == "Basic " + base64(credentials.username + ":" + credentials.password)) {
      return true;
    }
    return false;
  }

  void send(httplib::Response& res, const std::string& path, const Reply& r) {
    res.status = r.status;
    if (!r.body) return;
    std::string ct = r.contentType.empty() ? defaultContentType(path, r.status) : r.contentType;
    if (r.body->is_string() && !r.contentType.empty() &&
        r.contentType.find("json") == std::string::npos) {
      res.set_content(r.body->get<std::string>(), ct);
    } else {
      res.set_content(r.body->dump(), ct);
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
    ar.method = req.method;
    for (const auto& [k, v] : req.params) ar.query[k] = v;
    Json loggedBody = nullptr;
    if (!req.body.empty()) {
      Json parsed = Json::parse(req.body, nullptr, false);
      if (parsed.is_discarded()) {
        ar.bodyMalformed = true;
      } else {
        ar.body = parsed;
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
      std::lock_guard<std::mutex> lock(mu);
      arrived = generation;
      delayMs = state.settings.delayMs;
      n = ++requestCount;
      for (auto& f : faults) {
        if (f.times != 0 && f.fired >= f.times) continue;
        if (f.nth > 0 && f.nth != n) continue;
        if (!f.method.empty() && f.method != "*" && f.method != req.method) continue;
        if (!f.path.empty() && !globMatch(f.path.c_str(), path.c_str())) continue;
        if (f.skipped < f.skip) {
          ++f.skipped;
          continue;
        }
        ++f.fired;
        fault = f;
        break;
      }
    }
    auto record = [&](int status, const std::function<void(Json&)>& extra = nullptr) {
      std::lock_guard<std::mutex> lock(mu);
      if (generation != arrived) return;
      Json entry = Json::object();
      entry["method"] = req.method;
      entry["path"] = rawPath;
      entry["query"] = query;
      entry["body"] = loggedBody;
      entry["status"] = status;
      entry["user_agent"] = req.get_header_value("User-Agent");
      entry["nth"] = n;
      if (ar.bodyMalformed) entry["body_text"] = req.body;
      if (fault) entry["fault"] = effectName(*fault);
      if (extra) extra(entry);
      logLocked(std::move(entry));
    };
    if (fault) {
      for (const auto& [k, v] : fault->headers) res.set_header(k, v);
    }
    auto sleepMs = [](int ms) {
      if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    sleepMs(delayMs);
    if (fault) sleepMs(fault->delayMs);
    if (fault && fault->action == "signal") {
      // The client's process is hit as its request arrives; the request is
      // never handled.
      auto pid = faultPid(*fault);
      std::string error;
      if (!pid) {
        error = pid.error().message();
      } else if (::kill(*pid, fault->signal) != 0) {
        error = "kill " + std::to_string(*pid) + ": " + std::strerror(errno);
      }
      if (!error.empty()) {
        Reply r = legacyError(500, "SIMULATOR_SIGNAL_FAILED", "simulator: " + error);
        send(res, path, r);
        record(r.status);
        return;
      }
      record(0, [&](Json& e) { e["signal"] = fault->signal; });
      closeUnanswered(req, res);
      return;
    }
    if (fault && fault->action == "drop") {
      record(0);
      closeUnanswered(req, res);
      return;
    }
    if (fault && fault->action == "malformed") {
      int status = fault->status != 0 ? fault->status : 200;
      sleepMs(fault->delayAfterMs);
      res.status = status;
      res.set_content("{\"server\": {\"uuid\": \"0", fault->contentType.empty()
                                                         ? defaultContentType(path, status)
                                                         : fault->contentType);
      record(status);
      return;
    }
    if (fault && fault->status != 0) {
      Reply r;
      r.status = fault->status;
      r.contentType = fault->contentType;
      if (fault->body) {
        r.body = *fault->body;
        if (r.contentType.empty() && fault->body->is_string()) r.contentType = "text/html";
      } else if (isServicePath(path)) {
        r = problem(fault->status, "SERVICE_ERROR", "Simulated failure.");
      } else {
        r = legacyError(fault->status, "SIMULATED_FAILURE", "Simulated failure.");
      }
      if (fault->status == 204) r.body.reset();
      sleepMs(fault->delayAfterMs);
      send(res, path, r);
      record(r.status);
      return;
    }

    Reply r;
    if (!authorized(req)) {
      // The body for a bad bearer token is not known; the basic-auth one is used.
      r = legacyError(401, "AUTHENTICATION_FAILED",
                      "Authentication failed using the given username and password.");
      r.contentType = "application/json; charset=UTF-8";
    } else if (path.rfind("/1.3/", 0) != 0) {
      r = legacyError(404, "NOT_FOUND", "The requested resource does not exist.");
    } else {
      std::string rest = path.substr(5);
      size_t start = 0;
      while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        if (slash == std::string::npos) slash = rest.size();
        ar.segs.push_back(rest.substr(start, slash - start));
        start = slash + 1;
      }
      std::lock_guard<std::mutex> lock(mu);
      try {
        r = generation == arrived
                ? state.handle(ar)
                : legacyError(503, "SIMULATOR_RESET", "The simulator was reset meanwhile.");
      } catch (const std::exception& e) {
        r = legacyError(500, "INTERNAL_ERROR", std::string("simulator: ") + e.what());
      }
    }
    notifyServerCreated(ar, r);
    if (fault && fault->action == "lose_reply") {
      // Handled in full; only the answer never reaches the client.
      record(0, [&](Json& e) { e["handled_status"] = r.status; });
      sleepMs(fault->delayAfterMs);
      closeUnanswered(req, res);
      return;
    }
    record(r.status);
    if (fault) sleepMs(fault->delayAfterMs);
    send(res, path, r);
  }

  // Tells the test world about a server that was just created, with its
  // public IPv4 address and its first-boot script.
  void notifyServerCreated(const ApiRequest& ar, const Reply& r) {
    if (!serverCreated || ar.method != "POST" || r.status != 202 || !r.body || !ar.body) return;
    if (ar.segs.empty() || ar.segs[0] != "server" || ar.segs.size() > 2) return;
    if (ar.segs.size() == 2 && !ar.segs[1].empty()) return;
    const Json& created = (*r.body)["server"];
    std::string publicIP;
    for (const auto& i : created["networking"]["interfaces"]["interface"]) {
      if (i.value("type", "") != "public") continue;
      for (const auto& a : i["ip_addresses"]["ip_address"]) {
        if (a.value("family", "") == "IPv4") publicIP = a.value("address", "");
      }
    }
    std::string userData;
    const Json& body = *ar.body;
    if (body.contains("server") && body["server"].contains("user_data") &&
        body["server"]["user_data"].is_string()) {
      userData = body["server"]["user_data"].get<std::string>();
    }
    if (!publicIP.empty()) serverCreated(publicIP, userData);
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
    std::lock_guard<std::mutex> lock(mu);
    try {
      if (path == "/__sim/reset" && req.method == "POST") {
        resetLocked();
        return reply(200, Json{{"ok", true}});
      }
      if (path == "/__sim/scenario" && req.method == "POST") {
        if (!body.is_object()) return bad("a scenario is a JSON object");
        resetLocked();
        state.load(body);
        return reply(200, Json{{"ok", true}});
      }
      if (path == "/__sim/settings") {
        if (req.method == "POST") {
          if (!body.is_object()) return bad("settings are a JSON object");
          state.applySettings(body);
        }
        return reply(200, state.settingsJson());
      }
      if (path == "/__sim/requests") {
        if (req.method == "DELETE") log = Json::array();
        return reply(200, log);
      }
      if (path == "/__sim/faults") {
        if (req.method == "POST") {
          if (body.is_array()) {
            for (const auto& f : body) faults.push_back(parseFault(f));
          } else {
            faults.push_back(parseFault(body));
          }
        } else if (req.method == "DELETE") {
          faults.clear();
        }
        Json list = Json::array();
        for (const auto& f : faults) {
          list.push_back(Json{{"nth", f.nth},
                              {"method", f.method},
                              {"path", f.path},
                              {"status", f.status},
                              {"action", f.action},
                              {"delay_ms", f.delayMs},
                              {"delay_after_ms", f.delayAfterMs},
                              {"headers",
                               [&] {
                                 Json h = Json::object();
                                 for (const auto& [k, v] : f.headers) h[k] = v;
                                 return h;
                               }()},
                              {"signal", f.signal},
                              {"pid", f.pid},
                              {"pid_file", f.pidFile},
                              {"times", f.times},
                              {"skip", f.skip},
                              {"fired", f.fired}});
        }
        return reply(200, list);
      }
      if (path == "/__sim/resources" && req.method == "GET") return reply(200, state.resources());
      if (path == "/__sim/counts" && req.method == "GET") return reply(200, state.counts());
      if (path == "/__sim/firewall" && req.method == "POST") {
        return reply(200, state.firewallVerdict(body));
      }
      if (path == "/__sim/lb-route" && req.method == "POST") return reply(200, state.lbRoute(body));
    } catch (const std::exception& e) {
      return bad(e.what());
    }
    reply(404, Json{{"error", "unknown control path " + path}});
  }
};

Simulator::Simulator(Credentials credentials) : impl_(std::make_unique<Impl>()) {
  impl_->credentials = std::move(credentials);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/__sim/", 0) == 0 || req.path == "/__sim") {
      impl_->control(req, res);
    } else {
      impl_->api(req, res);
    }
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.set_keep_alive_max_count(1000);
  impl_->server.set_tcp_nodelay(true);
  // Idle connections close after a second, so stop() never waits long.
  impl_->server.set_keep_alive_timeout(1);
}

Simulator::~Simulator() { stop(); }

Status Simulator::start(const std::string& host, int port) {
  if (impl_->thread.joinable()) return fail("simulator: already started");
  int bound = port;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host);
    if (bound <= 0) return fail("simulator: cannot bind " + host + ":0");
  } else if (!impl_->server.bind_to_port(host, port)) {
    return fail("simulator: cannot bind " + host + ":" + std::to_string(port));
  }
  impl_->host = host;
  impl_->port = bound;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only reaches a server that has entered its accept loop.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Simulator::stop() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Simulator::wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Simulator::baseURL() const {
  std::string h =
      impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
  return "http://" + h + ":" + std::to_string(impl_->port);
}

void Simulator::reset() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->resetLocked();
}

Status Simulator::loadScenario(const Json& scenario) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->resetLocked();
  try {
    impl_->state.load(scenario);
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
  Json scenario = Json::parse(text.str(), nullptr, false);
  if (scenario.is_discarded()) return fail("load scenario: " + path + " is not JSON");
  return loadScenario(scenario);
}

std::string scenarioPath(const std::string& name) {
  return std::string(UPCLOUD_SIM_SCENARIO_DIR) + "/" + name;
}

Status Simulator::updateSettings(const Json& settings) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  try {
    impl_->state.applySettings(settings);
  } catch (const std::exception& e) {
    return fail(std::string("settings: ") + e.what());
  }
  return {};
}

Json Simulator::settings() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->state.settingsJson();
}

Status Simulator::addFault(const Json& fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  try {
    if (fault.is_array()) {
      for (const auto& f : fault) impl_->faults.push_back(parseFault(f));
    } else {
      impl_->faults.push_back(parseFault(fault));
    }
  } catch (const std::exception& e) {
    return fail(std::string("fault: ") + e.what());
  }
  return {};
}

void Simulator::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

Json Simulator::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

void Simulator::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log = Json::array();
}

int Simulator::arrivals() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requestCount;
}

Json Simulator::resources() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->state.resources();
}

Json Simulator::counts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->state.counts();
}

Json Simulator::firewallVerdict(const Json& packet) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  try {
    return impl_->state.firewallVerdict(packet);
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

Json Simulator::lbRoute(const Json& request) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  try {
    return impl_->state.lbRoute(request);
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

void Simulator::onServerCreated(
    std::function<void(const std::string& publicIP, const std::string& userData)> hook) {
  impl_->serverCreated = std::move(hook);
}

}  // namespace upcloud::sim
