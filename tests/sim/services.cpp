// The newer services: managed object storage (v2), load balancers and
// certificate bundles. Unwrapped bodies, bare arrays, problem+json errors.
// Titles of most 404s and the statuses of duplicate names are not confirmed
// by any source.
#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "state.h"

namespace upcloud::sim {

namespace {

using Problems = std::vector<std::pair<std::string, std::string>>;

// Each pair is a field path and its message. Handlers gather them in one list and reply once, so a
// request with three bad fields gets all three back in a single 400.
Reply invalid(const Problems& p) { return problem(400, "INVALID_REQUEST", "Validation error.", p); }
// For a body that could not be parsed. Handlers test for it before they look at the body, and keep
// it apart from a body that is absent or of the wrong type, which goes through invalid.
Reply malformedBody() {
  return problem(400, "INVALID_REQUEST", "Validation error.",
                 {{"body", "The request body is not valid JSON."}});
}
Reply notFound(const std::string& title) { return problem(404, "RESOURCE_NOT_FOUND", title); }
Reply badMethod() { return problem(405, "INVALID_REQUEST", "Method not allowed."); }
// Used for names already taken inside one parent: buckets and users of an instance, rules and TLS
// configs of a frontend.
Reply conflict(const std::string& title) { return problem(409, "RESOURCE_ALREADY_EXISTS", title); }

// Both cases pass here; createObjectStorage adds its own lower-case test. The empty string fails,
// and max is inclusive, so with 64 a name of 64 characters passes and one of 65 does not. The cast
// is needed because isalnum is undefined for negative char values.
bool isName(const std::string& s, size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// S3 bucket names: 3-63 of a-z, 0-9, '.', '-', starting and ending alphanumeric.
bool isBucketName(const std::string& s) {
  // The length test has to come first: front() and back() are undefined on an empty string.
  if (s.size() < 3 || s.size() > 63) return false;
  // Explicit ranges rather than isalnum, so upper-case letters are refused whatever the locale:
  // "logs-1" passes, "Logs-1" and "-logs" do not.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front()) || !alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '-' || c == '.'; });
}

// Wider than isName, as it also takes the punctuation + = , . @ so that "ops@example" is a valid
// user name. The limit of 64 is inclusive and the empty string fails.
bool isUsername(const std::string& s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string("+=,.@_-").find(c) != std::string::npos;
  });
}

// The result holds whatever characters the alphabet has, not just hexadecimal digits. Each
// character takes one draw from rng, so a call moves the generator on by n steps; adding, dropping
// or reordering calls changes the values that later calls give for the same seed.
std::string hexString(std::mt19937_64& rng, size_t n, const char* alphabet) {
  std::string s;
  size_t len = std::char_traits<char>::length(alphabet);
  for (size_t i = 0; i < n; ++i) s += alphabet[rng() % len];
  return s;
}

// Takes its argument by value, so the caller's string keeps its dashes. remove only shifts the
// kept characters forward, and erase cuts off the leftover tail. A UUID of 36 characters comes out
// with 32.
std::string noDashes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

// Goes by the JSON type, not the value: 5 passes, while 5.0 and "5" do not. Callers use it before
// get<int>, which would throw on a string and cut a fraction off.
bool isInt(const Json& v) { return v.is_number_integer(); }

// A whole number of decimal digits within [min, max], or none.
std::optional<long> queryNumber(const std::string& v, long min, long max) {
  // Nine digits at most keeps stol from overflowing even where long has 32 bits. Since each
  // character must be a digit, "-1", "+5" and "1e2" are refused before any conversion.
  if (v.empty() || v.size() > 9 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long n = std::stol(v);
  if (n < min || n > max) return std::nullopt;
  return n;
}

// One page of a paged list: `limit` (1-100; without it the list's default
// page) items from `offset` (default 0). A request that asks for no limit
// sees the first page only, as on the real API. Out-of-range values are
// refused (not confirmed: the real API may clamp them).
Reply page(const ApiRequest& req, const Json& list, int defaultLimit) {
  long limit = defaultLimit;
  long offset = 0;
  Problems p;
  // An absent parameter keeps its default, while one that is present but unusable is a problem.
  // "limit=0" and "limit=101" are both refused, not rounded to the nearest accepted value.
  if (auto it = req.Query.find("limit"); it != req.Query.end()) {
    if (auto n = queryNumber(it->second, 1, 100)) {
      limit = *n;
    } else {
      p.push_back({"limit", "A number from 1 to 100 is required."});
    }
  }
  if (auto it = req.Query.find("offset"); it != req.Query.end()) {
    if (auto n = queryNumber(it->second, 0, 999999999)) {
      offset = *n;
    } else {
      p.push_back({"offset", "A number of 0 or more is required."});
    }
  }
  // Tested after both parameters, so a bad limit and a bad offset come back in the same reply.
  if (!p.empty()) return invalid(p);
  Json out = Json::array();
  // The second condition cuts the last page short. With 120 items, limit 50 and offset 100 it
  // copies items 100 to 119, which makes 20; an offset of 120 or more gives an empty array, not an
  // error. The sum stays below 2^31 because queryNumber caps both terms.
  for (long i = offset; i < offset + limit && i < static_cast<long>(list.size()); ++i) {
    out.push_back(list[static_cast<size_t>(i)]);
  }
  return ok(200, out);
}

}  // namespace

// ---- Object storage ----

Json State::objectStorageJson(const ObjectStorageRec& rec) const {
  // Builds the form a client reads. Users are kept in rec.Users, outside rec.Obj, and merged in
  // here on a copy, so the record is not changed by reading it.
  Json j = rec.Obj;
  Json users = Json::array();
  for (const auto& u : rec.Users) {
    Json user = u;
    Json keys = Json::array();
    // The loop variable is a copy on purpose: the secret is removed from the reply while the
    // stored key keeps it. A client sees the secret in the reply that creates the key, so other
    // replies with users should be built through this method.
    for (auto k : u.value("access_keys", Json::array())) {
      k.erase("secret_access_key");
      keys.push_back(k);
    }
    user["access_keys"] = keys;
    users.push_back(user);
  }
  j["users"] = users;
  return j;
}

// Shared by the PATCH of object storage and of load balancers. Returns an error reply, or none
// once obj has been changed, so the caller builds its own success reply. No field of the body but
// "labels" is read.
std::optional<Reply> State::patchLabels(Json& obj, const ApiRequest& req) {
  if (req.BodyMalformed || !req.Body || !req.Body->is_object()) {
    return problem(400, "INVALID_REQUEST", "Validation error.",
                   {{"body", "A JSON object is required."}});
  }
  // The new list replaces the old one whole; nothing is merged. A bad list returns before the
  // first write, so a refused PATCH leaves both the labels and updated_at as they were. Without
  // "labels" the request succeeds and just moves updated_at.
  if (const Json* l = get(*req.Body, "labels")) {
    if (std::string bad = labelProblem(*l); !bad.empty()) {
      return problem(400, "INVALID_REQUEST", "Validation error.", {{"labels", bad}});
    }
    obj["labels"] = *l;
  }
  obj["updated_at"] = now();
  return std::nullopt;
}

// Checks the fields into one list of problems, then builds the record and stores it as the last
// step, so a refused request leaves no instance behind. The two body tests come first because what
// follows dereferences req.Body.
Reply State::createObjectStorage(const ApiRequest& req) {
  if (req.BodyMalformed) return malformedBody();
  if (!req.Body || !req.Body->is_object()) return invalid({{"body", "An object is required."}});
  const Json& r = *req.Body;
  Problems p;
  std::string name = str(r, "name");
  // Compares the name with a lower-case copy of itself: "Web-1" differs from "web-1" and is
  // refused, "web-1" equals its copy and passes. isName runs first, so an empty or overlong name
  // never reaches the lambda.
  if (!isName(name, 64) || name != [&] {
        std::string l = name;
        std::transform(l.begin(), l.end(), l.begin(), ::tolower);
        return l;
      }()) {
    p.push_back({"name", "A name of 1-64 lower-case letters, digits, '-' or '_' is required."});
  }
  std::string region = str(r, "region");
  const Json* regionObj = nullptr;
  // Regions is the same list that the "regions" path returns, so a client can create an instance
  // in each region it was shown.
  for (const auto& reg : Regions) {
    if (str(reg, "name") == region) regionObj = &reg;
  }
  if (regionObj == nullptr) p.push_back({"region", "Unknown region \"" + region + "\"."});
  std::string status = str(r, "configured_status");
  if (status != "started" && status != "stopped") {
    p.push_back({"configured_status", "One of \"started\", \"stopped\" is required."});
  }
  Json nets = Json::array();
  const Json* wanted = get(r, "networks");
  if (wanted == nullptr || !wanted->is_array()) {
    p.push_back({"networks", "A list of networks is required."});
  } else {
    // Problems carry the index in their path, as in "networks.1.family" for the second entry. A
    // bad entry does not stop the loop, so later entries are reported too.
    for (size_t i = 0; i < wanted->size(); ++i) {
      const Json& n = (*wanted)[i];
      std::string at = "networks." + std::to_string(i);
      if (str(n, "family") != "IPv4") p.push_back({at + ".family", "Must be \"IPv4\"."});
      if (str(n, "name").empty()) p.push_back({at + ".name", "A name is required."});
      std::string type = str(n, "type");
      if (type != "public" && type != "private")
        p.push_back({at + ".type", "One of \"public\", \"private\"."});
      // Just private networks have to exist beforehand; for a public one the uuid is not looked
      // at.
      if (type == "private" && findNetwork(str(n, "uuid")) == nullptr) {
        p.push_back({at + ".uuid", "An existing private network is required."});
      }
      // Copied as the client sent it, bad entries included. That does no harm, since the copy is
      // dropped when p is not empty.
      nets.push_back(n);
    }
  }
  // The code below relies on this return: from here on name, region, status and networks hold
  // accepted values.
  if (!p.empty()) return invalid(p);

  ObjectStorageRec rec;
  std::string uuid = newUUID("12");
  // Five draws from the shared generator make the first label of the domain, and both service URLs
  // below are built on the same string so that they agree with domain_name.
  std::string domain =
      hexString(Rng, 5, "abcdefghijklmnopqrstuvwxyz0123456789") + ".upcloudobjects.com";
  Json o = Json::object();
  o["uuid"] = uuid;
  o["name"] = name;
  o["region"] = region;
  o["configured_status"] = status;
  o["operational_state"] = "pending";
  o["endpoints"] = Json::array({Json{{"type", "public"},
                                     {"domain_name", domain},
                                     {"iam_url", "https://" + domain + ":4443/iam"},
                                     {"sts_url", "https://" + domain + ":4443/sts"}}});
  o["networks"] = nets;
  o["custom_domains"] = Json::array();
  // Labels are looked at after the other fields have passed, so a label problem is reported by
  // itself. The return still comes before the record is stored.
  if (r.contains("labels") && labelProblem(r["labels"]) != "") {
    return problem(400, "INVALID_REQUEST", "Validation error.",
                   {{"labels", labelProblem(r["labels"])}});
  }
  o["labels"] = r.contains("labels") ? r["labels"] : Json::array();
  o["usage"] = Json{{"total_objects", 0}, {"total_size_bytes", 0}};
  o["state_messages"] = Json::array();
  o["created_at"] = now();
  o["updated_at"] = now();
  rec.Obj = o;
  // Counts the reads of this instance that still answer "pending"; objectStorage lowers it.
  rec.RunningPollsLeft = Settings.OSRunningPolls;
  ObjectStorages.push_back(std::move(rec));
  // Reads the stored element because rec was moved from in the line above. The reply goes through
  // objectStorageJson so that it has a "users" list like later reads.
  return ok(201, objectStorageJson(ObjectStorages.back()));
}

// Picks the operation by the number of path segments first and the method second; s[0] is the
// service itself and s[1] an instance. It expects at least one segment. A known path with another
// method gives 405, an unknown one falls through to the 404 at the end.
Reply State::objectStorage(const ApiRequest& req) {
  const auto& s = req.Segs;
  const std::string& m = req.Method;
  if (s.size() == 1) {
    if (m == "POST") return createObjectStorage(req);
    if (m == "GET") {
      // The list shows each state as it stands. It does not count as a poll, so listing alone
      // never takes an instance from "pending" to "running".
      Json list = Json::array();
      for (const auto& o : ObjectStorages) list.push_back(objectStorageJson(o));
      return page(req, list, Settings.PageSize);
    }
    return badMethod();
  }
  // Has to come before the lookup, which would take "regions" for the UUID of an instance and
  // answer 404.
  if (s.size() == 2 && s[1] == "regions") {
    if (m != "GET") return badMethod();
    return ok(200, Regions);
  }
  // Points into the ObjectStorages vector, so it holds until that vector grows or loses an
  // element. The delete branch returns straight after its erase for this reason.
  ObjectStorageRec* os = findObjectStorage(s[1]);
  if (os == nullptr) return notFound("Service not found.");
  if (s.size() == 2) {
    if (m == "GET") {
      // Each GET of a pending instance uses up one poll. With RunningPollsLeft at 2 the first two
      // reads say "pending" and the third says "running"; with 0 the first read already says
      // "running". PATCH does not count.
      if (os->Obj.value("operational_state", "") == "pending") {
        if (os->RunningPollsLeft > 0) {
          --os->RunningPollsLeft;
        } else {
          os->Obj["operational_state"] = "running";
        }
      }
      return ok(200, objectStorageJson(*os));
    }
    if (m == "PATCH") {
      if (auto bad = patchLabels(os->Obj, req)) return *bad;
      return ok(200, objectStorageJson(*os));
    }
    if (m == "DELETE") {
      // Buckets still listed (deleted ones that linger included) hold the
      // instance back unless the deletion is forced. The refusal's status
      // and title were never recorded (not confirmed).
      auto force = req.Query.find("force");
      // Nothing but the exact text "true" forces the deletion; "1" or an empty value counts as not
      // forced.
      const bool forced = force != req.Query.end() && force->second == "true";
      // One whose lingering is over is gone, though not yet dropped.
      const auto listed = std::count_if(os->Buckets.begin(), os->Buckets.end(),
                                        [](const BucketRec& b) { return b.LingerLeft != 0; });
      if (listed > 0 && !forced) {
        return problem(409, "RESOURCE_IN_USE",
                       "Object storage still has " + std::to_string(listed) + " bucket(s).");
      }
      // erase needs an iterator, so the pointer is turned into an index first. Buckets and users
      // live inside the record and go with it.
      ObjectStorages.erase(ObjectStorages.begin() + (os - ObjectStorages.data()));
      return noContent();
    }
    return badMethod();
  }
  if (s.size() == 3 && s[2] == "policies") {
    // The policies the instance offers: the system ones and any a scenario
    // adds, each as an object with its name.
    if (m != "GET") return badMethod();
    Json list = Json::array();
    for (const auto& p : Policies) {
      // An entry of Policies may be a bare string or an object with a name; both come out in the
      // same shape.
      const std::string name = p.is_string() ? p.get<std::string>() : str(p, "name");
      list.push_back(Json{{"name", name}, {"arn", "urn:ecs:iam:::policy/" + name}});
    }
    return ok(200, list);
  }
  // Sizes 1 and 2 have returned by now, so s[2] exists.
  if (s[2] == "buckets") {
    if (s.size() == 3 && m == "GET") {
      Json list = Json::array();
      // LingerLeft is the whole life of a bucket: -1 is live, above 0 is deleted but listed that
      // many more times, 0 is gone. With a setting of 2, a deleted bucket shows in the next two
      // listings and is dropped by the third.
      for (auto it = os->Buckets.begin(); it != os->Buckets.end();) {
        if (it->LingerLeft == 0) {
          // erase returns the next valid iterator, so this path must skip the ++it below or it
          // would jump over a bucket.
          it = os->Buckets.erase(it);
          continue;
        }
        if (it->LingerLeft > 0) --it->LingerLeft;
        list.push_back(it->Obj);
        ++it;
      }
      // Paging comes after the countdown, so deleted buckets outside the requested page age as
      // well, and so they do when page refuses the query.
      return page(req, list, Settings.PageSize);
    }
    if (s.size() == 3 && m == "POST") {
      if (req.BodyMalformed) return malformedBody();
      // A missing body gives an empty name, which isBucketName refuses, so it needs no test of its
      // own.
      std::string name = req.Body ? str(*req.Body, "name") : "";
      if (!isBucketName(name)) return invalid({{"name", "A valid bucket name is required."}});
      // Deleted buckets still in the vector are compared too, so a name stays taken while its old
      // bucket lingers.
      for (const auto& b : os->Buckets) {
        if (str(b.Obj, "name") == name) return conflict("Bucket already exists.");
      }
      Json b =
          Json{{"name", name}, {"deleted", false}, {"total_objects", 0}, {"total_size_bytes", 0}};
      // The -1 marks the bucket as live. The countdown in the listing leaves it alone, and the
      // DELETE below looks for values under 0.
      os->Buckets.push_back(BucketRec{b, -1});
      return ok(201, b);
    }
    if (s.size() == 4 && m == "DELETE") {
      for (auto& b : os->Buckets) {
        // A bucket that is already lingering does not match, so deleting it a second time gives
        // 404 although it is still listed.
        if (str(b.Obj, "name") == s[3] && b.LingerLeft < 0) {
          b.Obj["deleted"] = true;
          b.LingerLeft = Settings.BucketLingerPolls;
          // With a linger setting of 0 the bucket goes at once. The erase breaks the range loop it
          // stands in, which is why the return must follow directly.
          if (b.LingerLeft == 0) {
            os->Buckets.erase(os->Buckets.begin() + (&b - os->Buckets.data()));
          }
          return noContent();
        }
      }
      return notFound("Bucket not found.");
    }
    return badMethod();
  }
  if (s[2] == "users") {
    if (s.size() == 3 && m == "GET") {
      // Takes the users from the merged view, not from os->Users, so that the secrets of their
      // keys are left out.
      return page(req, objectStorageJson(*os)["users"], Settings.PageSize);
    }
    if (s.size() == 3 && m == "POST") {
      if (req.BodyMalformed) return malformedBody();
      std::string username = req.Body ? str(*req.Body, "username") : "";
      if (!isUsername(username)) return invalid({{"username", "A valid user name is required."}});
      // User names are unique within one instance, and the path relies on it: s[3] picks a user by
      // name alone.
      for (const auto& u : os->Users) {
        if (str(u, "username") == username) return conflict("User already exists.");
      }
      Json u = Json::object();
      u["username"] = username;
      // The ARN holds the instance's UUID without dashes as its account part, so equal user names
      // in two instances have different ARNs.
      u["arn"] = "urn:ecs:iam::" + noDashes(str(os->Obj, "uuid")) + ":user/" + username;
      u["access_keys"] = Json::array();
      u["policies"] = Json::array();
      u["created_at"] = now();
      os->Users.push_back(u);
      return ok(201, u);
    }
    // Only the bare "users" path with another method than GET or POST gets here. The guard also
    // makes s[3] valid below.
    if (s.size() < 4) return badMethod();
    // Points into os->Users and stays valid for the rest of the method, as no branch but the
    // DELETE of the user changes that vector. The same pointer minus data() gives the index used
    // below.
    Json* user = nullptr;
    for (auto& u : os->Users) {
      if (str(u, "username") == s[3]) user = &u;
    }
    if (user == nullptr) return notFound("User not found.");
    if (s.size() == 4) {
      if (m == "GET")
        return ok(200,
                  objectStorageJson(*os)["users"][static_cast<size_t>(user - os->Users.data())]);
      // The user goes with its access keys and policies (whether the real API
      // first wants them removed is not confirmed).
      if (m == "DELETE") {
        os->Users.erase(os->Users.begin() + (user - os->Users.data()));
        return noContent();
      }
      return badMethod();
    }
    if (s.size() == 6 && s[4] == "policies") {
      if (m != "DELETE") return badMethod();
      Json& list = (*user)["policies"];
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (str(*it, "name") == s[5]) {
          // Erasing makes the iterators of this array invalid, so the method returns at once
          // instead of going on with the loop. The access-key branch does the same.
          list.erase(it);
          return noContent();
        }
      }
      return notFound("Policy not found.");
    }
    if (s.size() == 6 && s[4] == "access-keys") {
      if (m != "DELETE") return badMethod();
      Json& keys = (*user)["access_keys"];
      for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (str(*it, "access_key_id") == s[5]) {
          keys.erase(it);
          return noContent();
        }
      }
      // Not confirmed, like the other titles of missing object-storage parts.
      return notFound("Access key not found.");
    }
    if (s.size() == 5 && s[4] == "policies") {
      if (m == "GET") return ok(200, (*user)["policies"]);
      if (m != "POST") return badMethod();
      if (req.BodyMalformed) return malformedBody();
      std::string policy = req.Body ? str(*req.Body, "name") : "";
      if (policy.empty()) return invalid({{"name", "A policy name is required."}});
      // Only the service's policies can be attached: the system ones and any
      // a scenario adds. What the API answers for others is not confirmed.
      if (std::find(Policies.begin(), Policies.end(), Json(policy)) == Policies.end()) {
        return notFound("Policy not found.");
      }
      Json entry = Json{{"name", policy}, {"arn", "urn:ecs:iam:::policy/" + policy}};
      Json& list = (*user)["policies"];
      // Attaching a policy the user already has changes nothing and still succeeds, so a client
      // may repeat the request. Detaching can then remove the first match and be done.
      if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
      return noContent();
    }
    if (s.size() == 5 && s[4] == "access-keys") {
      if (m == "GET") {
        Json keys = Json::array();
        // Copies again, for the same reason as in objectStorageJson: the secret leaves the reply,
        // not the stored key.
        for (auto k : (*user)["access_keys"]) {
          k.erase("secret_access_key");
          keys.push_back(k);
        }
        return ok(200, keys);
      }
      if (m != "POST") return badMethod();
      if (req.BodyMalformed) return malformedBody();
      // An empty object is enough here. No field of it is read, since the server makes up the key
      // by itself.
      if (!req.Body || !req.Body->is_object()) return invalid({{"body", "An object is required."}});
      Json key = Json::object();
      // The prefix and 16 drawn characters make an ID of 20; the secret takes 40 more draws. The
      // ID is what the DELETE above finds the key by.
      key["access_key_id"] = "AKIA" + hexString(Rng, 16, "0123456789ABCDEF");
      key["secret_access_key"] =
          hexString(Rng, 40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
      key["status"] = "Active";
      key["created_at"] = now();
      // The creation reply has the zero time; every later read shows the
      // creation time, whether or not the key was used since.
      key["last_used_at"] = key["created_at"];
      (*user)["access_keys"].push_back(key);
      // Changes the local copy, after the push, so the stored key keeps the creation time. This
      // reply is the one that carries the secret.
      key["last_used_at"] = "0001-01-01T00:00:00Z";
      return ok(201, key);
    }
  }
  return notFound("The resource you requested does not exist.");
}

// ---- Load balancers ----

namespace {

// The type also names the member that holds the matcher's properties: "host" goes with
// "match_host". This is the set that may be stored; matches evaluates a smaller one and throws for
// the others, so a new type needs an entry here and a branch there.
const std::set<std::string> kMatcherTypes = {
    "src_ip",    "src_port",       "body_size",   "path",           "url",
    "url_query", "host",           "http_method", "cookie",         "header",
    "url_param", "num_members_up", "http_status", "request_header", "response_header"};
// Built like the matcher types: "use_backend" keeps its properties in "action_use_backend".
const std::set<std::string> kActionTypes = {
    "use_backend",           "tcp_reject",         "http_return",        "http_redirect",
    "set_forwarded_headers", "set_request_header", "set_response_header"};

// Checks one rule (inside a frontend or on its own) and returns it as the API
// stores it: matchers gain "inverse": false, the rule gains timestamps.
Json checkRule(const Json& rule, const std::string& at, const std::string& mode,
               const std::set<std::string>& backends, Problems& p, const std::string& stamp) {
  // Problems go into p and a value is returned in any case, so the caller can check the remaining
  // rules. The result may be stored only if p is still empty afterwards. For something that is not
  // an object there is nothing more to check, so an empty one goes back.
  if (!rule.is_object()) {
    p.push_back({at, "A rule object is required."});
    return Json::object();
  }
  if (!isName(str(rule, "name"), 64)) p.push_back({at + ".name", "A name is required."});
  const Json* prio = get(rule, "priority");
  // The order matters: null is ruled out before the dereference and the type before get<int>,
  // which throws on a string. Both 0 and 100 are accepted.
  if (prio == nullptr || !isInt(*prio) || prio->get<int>() < 0 || prio->get<int>() > 100) {
    // The accepted range is not confirmed.
    p.push_back({at + ".priority", "An integer priority 0-100 is required."});
  }
  if (get(rule, "matching_condition") != nullptr && str(rule, "matching_condition") != "and" &&
      str(rule, "matching_condition") != "or") {
    p.push_back({at + ".matching_condition", "One of \"and\", \"or\"."});
  }
  Json out = Json::object();
  out["name"] = rule.value("name", Json(""));
  // The fallbacks let the build go on after a problem has been noted. A missing priority is
  // refused above, so its 0 never gets stored; a missing matching_condition is allowed and really
  // becomes "and".
  out["priority"] = prio != nullptr ? *prio : Json(0);
  out["matching_condition"] = rule.value("matching_condition", Json("and"));
  Json matchers = Json::array();
  const Json* ms = get(rule, "matchers");
  // Whether an empty matcher list is accepted is not confirmed; it is here.
  if (ms == nullptr || !ms->is_array()) {
    p.push_back({at + ".matchers", "A list of matchers is required."});
  } else {
    for (size_t i = 0; i < ms->size(); ++i) {
      const Json& m = (*ms)[i];
      // Paths grow from at: "frontends.0.rules.1" gives "frontends.0.rules.1.matchers.2". A rule
      // sent on its own passes an empty at, which leaves a leading dot that the caller cuts off.
      std::string mat = at + ".matchers." + std::to_string(i);
      std::string type = str(m, "type");
      if (kMatcherTypes.count(type) == 0) {
        p.push_back({mat + ".type", "Unknown matcher type \"" + type + "\"."});
        // Without a known type there is no telling which member holds the properties, so the other
        // checks for this matcher are skipped and the loop goes on with the next.
        continue;
      }
      const Json* body = get(m, ("match_" + type).c_str());
      if (body == nullptr || !body->is_object()) {
        p.push_back({mat + ".match_" + type, "The matcher's properties are required."});
        continue;
      }
      if (type == "host") {
        if (!isHostname(str(*body, "value")))
          p.push_back({mat + ".match_host.value", "A host name is required."});
        // Host matching needs an HTTP frontend (likely; not confirmed).
        if (mode != "http") p.push_back({mat, "Host matchers need mode \"http\"."});
      }
      if (type == "src_port") {
        static const std::set<std::string> methods = {"equal", "greater",       "greater_or_equal",
                                                      "less",  "less_or_equal", "range"};
        std::string method = str(*body, "method");
        if (methods.count(method) == 0)
          p.push_back({mat + ".match_src_port.method", "Unknown method."});
        // "range" works on range_start and range_end, the other methods on value, and each kind is
        // checked for its own members only. The integer test on value comes first because reading
        // an absent key from a const object with [] is undefined.
        if (method == "range") {
          if (!isInt(body->value("range_start", Json())) ||
              !isInt(body->value("range_end", Json()))) {
            p.push_back({mat + ".match_src_port", "range_start and range_end are required."});
          }
        } else if (!isInt(body->value("value", Json())) || (*body)["value"].get<int>() < 1 ||
                   (*body)["value"].get<int>() > 65535) {
          p.push_back({mat + ".match_src_port.value", "A port number is required."});
        }
      }
      if (get(m, "inverse") != nullptr && !m["inverse"].is_boolean()) {
        p.push_back({mat + ".inverse", "A boolean is required."});
      }
      Json stored = m;
      // Makes the default explicit, so a client that reads the rule back finds the member whether
      // or not it sent one.
      if (!stored.contains("inverse")) stored["inverse"] = false;
      matchers.push_back(stored);
    }
  }
  Json actions = Json::array();
  const Json* as = get(rule, "actions");
  if (as == nullptr || !as->is_array() || as->empty()) {
    p.push_back({at + ".actions", "A list of at least one action is required."});
  } else {
    for (size_t i = 0; i < as->size(); ++i) {
      const Json& a = (*as)[i];
      std::string aat = at + ".actions." + std::to_string(i);
      std::string type = str(a, "type");
      if (kActionTypes.count(type) == 0) {
        p.push_back({aat + ".type", "Unknown action type \"" + type + "\"."});
        continue;
      }
      const Json* body = get(a, ("action_" + type).c_str());
      if (body == nullptr || !body->is_object()) {
        p.push_back({aat + ".action_" + type, "The action's properties are required."});
        continue;
      }
      // The caller passes the names of the backends that the rule may refer to: those of the same
      // request on creation, those already stored for a rule added later.
      if (type == "use_backend" && backends.count(str(*body, "backend")) == 0) {
        p.push_back({aat + ".action_use_backend.backend",
                     "Unknown backend \"" + str(*body, "backend") + "\"."});
      }
      if (type == "http_redirect") {
        std::string scheme = str(*body, "scheme");
        bool hasScheme = get(*body, "scheme") != nullptr,
             hasLocation = get(*body, "location") != nullptr;
        // The two flags are equal when both members are given or neither is, and both cases are
        // refused. A scheme alone or a location alone makes them differ and passes.
        if (hasScheme == hasLocation)
          p.push_back({aat + ".action_http_redirect", "Either scheme or location is required."});
        if (hasScheme && scheme != "http" && scheme != "https") {
          p.push_back({aat + ".action_http_redirect.scheme", "One of \"http\", \"https\"."});
        }
      }
      actions.push_back(a);
    }
  }
  out["matchers"] = matchers;
  out["actions"] = actions;
  // Both times are the same for a new rule. The PUT handler puts the old created_at back
  // afterwards.
  out["created_at"] = stamp;
  out["updated_at"] = stamp;
  return out;
}

}  // namespace

// Validates and builds in one pass: networks, then backends, then frontends, since each later part
// names earlier ones. The output arrays are filled even when there are problems, and p decides at
// the end whether they are used. Nothing in the shared state but the ID generator is touched
// before that.
Reply State::createLoadBalancer(const ApiRequest& req) {
  if (req.BodyMalformed) return malformedBody();
  if (!req.Body || !req.Body->is_object()) return invalid({{"body", "An object is required."}});
  const Json& r = *req.Body;
  Problems p;
  // Taken once, so the load balancer and its parts all carry the same time.
  const std::string stamp = now();
  if (!isName(str(r, "name"), 64))
    p.push_back({"name", "A name of 1-64 letters, digits, '-' or '_' is required."});
  std::string plan = str(r, "plan");
  bool planKnown = false;
  for (const auto& lp : LBPlans) planKnown = planKnown || str(lp, "name") == plan;
  if (!planKnown) p.push_back({"plan", "Unknown plan \"" + plan + "\"."});
  std::string zone = str(r, "zone");
  if (!zoneExists(zone)) p.push_back({"zone", "Unknown zone \"" + zone + "\"."});
  std::string status = str(r, "configured_status");
  if (status != "started" && status != "stopped") {
    p.push_back({"configured_status", "One of \"started\", \"stopped\" is required."});
  }

  // Drawn before the checks are done because the DNS names of the networks are built from it. A
  // refused request has therefore used up an ID as well.
  std::string uuid = newUUID("0a");
  std::string hex = noDashes(uuid);
  Json networksOut = Json::array();
  std::set<std::string> networkNames;
  std::string publicDNS;
  const Json* nets = get(r, "networks");
  if (nets != nullptr && !nets->is_array()) p.push_back({"networks", "A list is required."});
  if (nets != nullptr && nets->is_array()) {
    for (size_t i = 0; i < nets->size(); ++i) {
      const Json& n = (*nets)[i];
      std::string at = "networks." + std::to_string(i);
      std::string name = str(n, "name");
      if (!isName(name, 64)) p.push_back({at + ".name", "A name is required."});
      // insert reports false in second when the name is already in the set, so the second of two
      // equal names is reported and the first is not. The set is used again when frontends name
      // their networks.
      if (!networkNames.insert(name).second)
        p.push_back({at + ".name", "Network names must be unique."});
      std::string type = str(n, "type");
      if (type != "public" && type != "private")
        p.push_back({at + ".type", "One of \"public\", \"private\"."});
      // IPv6 is not supported.
      if (str(n, "family") != "IPv4") p.push_back({at + ".family", "Must be \"IPv4\"."});
      Json out = Json::object();
      out["name"] = name;
      out["type"] = type;
      out["family"] = "IPv4";
      // A private network must exist and lie in the load balancer's own zone, while a public one
      // must not bring a UUID at all.
      if (type == "private") {
        NetworkRec* net = findNetwork(str(n, "uuid"));
        if (net == nullptr) {
          p.push_back({at + ".uuid", "An existing private network is required."});
        } else if (str(net->Obj, "zone") != zone) {
          p.push_back({at + ".uuid", "The network is in another zone."});
        }
        out["uuid"] = str(n, "uuid");
      } else if (get(n, "uuid") != nullptr) {
        p.push_back({at + ".uuid", "Only private networks take a UUID."});
      }
      // The number counts from 1 over all networks, private ones included: the network at index 0
      // ends in "-1". The first public one also gives the load balancer its own dns_name, which
      // stays empty if there is none.
      std::string dns = "lb-" + hex + "-" + std::to_string(i + 1) + ".upcloudlb.com";
      out["dns_name"] = dns;
      if (type == "public" && publicDNS.empty()) publicDNS = dns;
      out["created_at"] = stamp;
      out["updated_at"] = stamp;
      networksOut.push_back(out);
    }
  }

  // Backends first: rules and frontends refer to them.
  std::set<std::string> backendNames;
  Json backendsOut = Json::array();
  const Json* backends = get(r, "backends");
  if (backends != nullptr && !backends->is_array())
    p.push_back({"backends", "A list is required."});
  if (backends != nullptr && backends->is_array()) {
    for (size_t i = 0; i < backends->size(); ++i) {
      const Json& b = (*backends)[i];
      std::string at = "backends." + std::to_string(i);
      std::string name = str(b, "name");
      if (!isName(name, 64)) p.push_back({at + ".name", "A name is required."});
      // The names are gathered for the frontends and rules below, which may refer only to backends
      // of this request.
      if (!backendNames.insert(name).second)
        p.push_back({at + ".name", "Backend names must be unique."});
      const Json* members = get(b, "members");
      if (members == nullptr || !members->is_array()) {
        p.push_back({at + ".members", "A list of members is required."});
      } else {
        for (size_t k = 0; k < members->size(); ++k) {
          const Json& m = (*members)[k];
          std::string mat = at + ".members." + std::to_string(k);
          if (!isName(str(m, "name"), 64)) p.push_back({mat + ".name", "A name is required."});
          std::string type = str(m, "type");
          if (type != "static" && type != "dynamic")
            p.push_back({mat + ".type", "One of \"static\", \"dynamic\"."});
          // Address and port are required of static members only; weight, max_sessions and enabled
          // are required of both types.
          if (type == "static" && !isIPv4(str(m, "ip")))
            p.push_back({mat + ".ip", "An IPv4 address is required."});
          // Adds a problem unless the member is an integer within both bounds, which are inclusive
          // and go into the message: weight gives "An integer 0-100 is required." A missing member
          // counts as a problem, not as a default.
          auto intIn = [&](const char* key, int lo, int hi) {
            const Json* v = get(m, key);
            if (v == nullptr || !isInt(*v) || v->get<int>() < lo || v->get<int>() > hi) {
              p.push_back({mat + "." + key, "An integer " + std::to_string(lo) + "-" +
                                                std::to_string(hi) + " is required."});
            }
          };
          if (type == "static") intIn("port", 1, 65535);
          intIn("weight", 0, 100);
          intIn("max_sessions", 0, 500000);
          if (get(m, "enabled") == nullptr || !m["enabled"].is_boolean()) {
            p.push_back({mat + ".enabled", "A boolean is required."});
          }
        }
      }
      // The values a backend has when the client sends no properties. The given ones are laid over
      // them further down, so a client that sets only timeout_server to 30 still reads the other
      // members back with these values.
      Json props = Json{{"timeout_server", 10},
                        {"timeout_tunnel", 3600},
                        {"health_check_type", "tcp"},
                        {"health_check_interval", 10},
                        {"health_check_fall", 3},
                        {"health_check_rise", 3},
                        {"health_check_url", "/"},
                        {"health_check_expected_status", 200},
                        {"health_check_tls_verify", false},
                        {"sticky_session_cookie_name", ""},
                        {"outbound_proxy_protocol", ""},
                        {"tls_enabled", false},
                        {"tls_verify", false},
                        {"tls_use_system_ca", false},
                        {"http2_enabled", false}};
      if (const Json* given = get(b, "properties"); given != nullptr) {
        if (!given->is_object()) {
          p.push_back({at + ".properties", "An object is required."});
        } else {
          std::string hc = str(*given, "health_check_type");
          if (get(*given, "health_check_type") != nullptr && hc != "tcp" && hc != "http") {
            p.push_back({at + ".properties.health_check_type", "One of \"tcp\", \"http\"."});
          }
          // rfind with position 0 can match only at the start, so this is a prefix test: "/health"
          // gives 0 and passes, "health" gives npos and is refused.
          if (get(*given, "health_check_url") != nullptr &&
              str(*given, "health_check_url").rfind('/', 0) != 0) {
            p.push_back(
                {at + ".properties.health_check_url", "A path starting with '/' is required."});
          }
          // Copies each given member, including names that are not among the defaults, so unknown
          // properties are stored and not refused.
          for (const auto& [k, v] : given->items()) props[k] = v;
        }
      }
      Json out = Json::object();
      out["name"] = name;
      // The fallback covers members that are absent or not a list. That case is already in p, so
      // the empty list is never stored.
      out["members"] = members != nullptr && members->is_array() ? *members : Json::array();
      for (auto& m : out["members"]) {
        m["created_at"] = stamp;
        m["updated_at"] = stamp;
      }
      out["properties"] = props;
      out["resolver"] = b.value("resolver", Json(""));
      out["tls_configs"] = Json::array();
      out["created_at"] = stamp;
      out["updated_at"] = stamp;
      backendsOut.push_back(out);
    }
  }

  Json frontendsOut = Json::array();
  const Json* frontends = get(r, "frontends");
  // Unlike networks and backends, the list of frontends must be present, though it may be empty.
  if (frontends == nullptr || !frontends->is_array()) {
    p.push_back({"frontends", "A list of frontends is required."});
  } else {
    std::set<std::string> names;
    // Names and ports are unique within this one load balancer; others are not compared.
    std::set<long long> ports;
    for (size_t i = 0; i < frontends->size(); ++i) {
      const Json& f = (*frontends)[i];
      std::string at = "frontends." + std::to_string(i);
      std::string name = str(f, "name");
      if (!isName(name, 64)) p.push_back({at + ".name", "A name is required."});
      if (!names.insert(name).second) p.push_back({at + ".name", "Frontend names must be unique."});
      std::string mode = str(f, "mode");
      if (mode != "http" && mode != "tcp") p.push_back({at + ".mode", "One of \"http\", \"tcp\"."});
      const Json* port = get(f, "port");
      if (port == nullptr || !isInt(*port) || port->get<int>() < 1 || port->get<int>() > 65535) {
        p.push_back({at + ".port", "A port number is required."});
      } else if (!ports.insert(port->get<int>()).second) {
        p.push_back({at + ".port", "Frontend ports must be unique."});
      }
      // Also catches a frontend without default_backend. A load balancer with a frontend therefore
      // needs at least one backend, and lbRoute can count on a backend to fall back to.
      if (backendNames.count(str(f, "default_backend")) == 0) {
        p.push_back(
            {at + ".default_backend", "Unknown backend \"" + str(f, "default_backend") + "\"."});
      }
      Json fnets = Json::array();
      if (const Json* fn = get(f, "networks"); fn != nullptr) {
        if (!fn->is_array()) {
          p.push_back({at + ".networks", "A list is required."});
        } else {
          for (size_t k = 0; k < fn->size(); ++k) {
            std::string nn = str((*fn)[k], "name");
            if (networkNames.count(nn) == 0) {
              p.push_back({at + ".networks." + std::to_string(k) + ".name",
                           "Unknown network \"" + nn + "\"."});
            }
            // Just the name is kept: a frontend refers to a network of the load balancer and does
            // not repeat its type or address.
            fnets.push_back(Json{{"name", nn}});
          }
        }
      }
      Json rulesOut = Json::array();
      std::set<std::string> ruleNames;
      if (const Json* rules = get(f, "rules"); rules != nullptr) {
        if (!rules->is_array()) {
          p.push_back({at + ".rules", "A list is required."});
        } else {
          for (size_t k = 0; k < rules->size(); ++k) {
            std::string rat = at + ".rules." + std::to_string(k);
            // The frontend's mode goes along because host matchers are allowed only in "http".
            // Problems land in the same p, under a path such as "frontends.0.rules.1.priority".
            Json stored = checkRule((*rules)[k], rat, mode, backendNames, p, stamp);
            if (!ruleNames.insert(str(stored, "name")).second)
              p.push_back({rat + ".name", "Rule names must be unique."});
            rulesOut.push_back(stored);
          }
        }
      }
      Json tlsOut = Json::array();
      if (const Json* tls = get(f, "tls_configs"); tls != nullptr) {
        if (!tls->is_array()) {
          p.push_back({at + ".tls_configs", "A list is required."});
        } else {
          for (size_t k = 0; k < tls->size(); ++k) {
            const Json& t = (*tls)[k];
            std::string tat = at + ".tls_configs." + std::to_string(k);
            if (!isName(str(t, "name"), 64)) p.push_back({tat + ".name", "A name is required."});
            // The bundle has to exist already. Its own list of services is not touched here but
            // after the load balancer is stored, so a refused request leaves no trace in it.
            if (findBundle(str(t, "certificate_bundle_uuid")) == nullptr) {
              p.push_back({tat + ".certificate_bundle_uuid", "Unknown certificate bundle."});
            }
            tlsOut.push_back(Json{{"name", str(t, "name")},
                                  {"certificate_bundle_uuid", str(t, "certificate_bundle_uuid")},
                                  {"created_at", stamp},
                                  {"updated_at", stamp}});
          }
        }
      }
      Json props =
          Json{{"timeout_client", 10}, {"inbound_proxy_protocol", false}, {"http2_enabled", false}};
      if (const Json* given = get(f, "properties"); given != nullptr && given->is_object()) {
        for (const auto& [k, v] : given->items()) props[k] = v;
      }
      // Has to follow both the merge of the properties and the loop over tls_configs, as it
      // compares their results. HTTP/2 is off by default, so only a client that asks for it meets
      // this rule.
      if (props.value("http2_enabled", false) == true && tlsOut.empty()) {
        p.push_back({at + ".properties.http2_enabled",
                     "At least one certificate bundle must be attached to enable HTTP/2."});
      }
      Json out = Json::object();
      out["name"] = name;
      out["mode"] = mode;
      out["port"] = port != nullptr ? *port : Json(0);
      out["default_backend"] = str(f, "default_backend");
      out["networks"] = fnets;
      out["properties"] = props;
      out["rules"] = rulesOut;
      out["tls_configs"] = tlsOut;
      out["created_at"] = stamp;
      out["updated_at"] = stamp;
      frontendsOut.push_back(out);
    }
  }
  if (get(r, "resolvers") != nullptr && !r["resolvers"].is_array()) {
    p.push_back({"resolvers", "A list is required."});
  }
  // One reply for the problems of all sections. Past this point names, ports and references have
  // been checked.
  if (!p.empty()) return invalid(p);

  Json o = Json::object();
  o["uuid"] = uuid;
  o["name"] = str(r, "name");
  o["zone"] = zone;
  o["plan"] = plan;
  o["configured_status"] = status;
  o["operational_state"] = "pending";
  // Empty when the load balancer has no public network.
  o["dns_name"] = publicDNS;
  o["networks"] = networksOut;
  o["frontends"] = frontendsOut;
  o["backends"] = backendsOut;
  o["resolvers"] = r.value("resolvers", Json::array());
  o["nodes"] = Json::array();
  o["ip_addresses"] = Json::array();
  // As with object storage, labels are checked last and reported by themselves, still before
  // anything is stored.
  if (r.contains("labels") && labelProblem(r["labels"]) != "") {
    return problem(400, "INVALID_REQUEST", "Validation error.",
                   {{"labels", labelProblem(r["labels"])}});
  }
  o["labels"] = r.contains("labels") ? r["labels"] : Json::array();
  o["maintenance_dow"] = r.value("maintenance_dow", Json("sunday"));
  o["maintenance_time"] = r.value("maintenance_time", Json("02:00:00Z"));
  o["created_at"] = stamp;
  o["updated_at"] = stamp;
  LoadBalancerRec rec;
  rec.Obj = o;
  // The number of reads that will still say "pending" before loadBalancer turns the state to
  // "running".
  rec.RunningPollsLeft = Settings.LBRunningPolls;
  LoadBalancers.push_back(rec);
  // The load balancer is stored by now, so its UUID can be noted in the bundles it uses.
  // findBundle is asked again because the frontends keep the UUID of a bundle and no pointer to
  // it.
  for (const auto& f : frontendsOut) {
    for (const auto& t : f["tls_configs"]) {
      if (Json* b = findBundle(str(t, "certificate_bundle_uuid"))) (*b)["services"].push_back(uuid);
    }
  }
  return ok(201, o);
}

// Works like objectStorage: the path length picks the level, the method the operation. One being
// deleted can still be read on its own path, but each path below it answers 404. Reads of a single
// load balancer also move its state on, so the number of GETs matters.
Reply State::loadBalancer(const ApiRequest& req) {
  const auto& s = req.Segs;
  const std::string& m = req.Method;
  if (s.size() == 1) {
    if (m == "POST") return createLoadBalancer(req);
    if (m == "GET") {
      Json list = Json::array();
      // No filter lets each load balancer through. Filtering comes before paging, so limit and
      // offset count matching entries only.
      const std::optional<std::string> filter = labelFilterOf(req);
      for (const auto& l : LoadBalancers) {
        if (!filter || labelsMatch(l.Obj["labels"], *filter)) list.push_back(l.Obj);
      }
      return page(req, list, Settings.PageSize);
    }
    return badMethod();
  }
  // Must be tested before the lookup, or "plans" would be taken for a UUID. Plans have a default
  // page size of their own, so a client that sends no limit may need further requests to see them
  // all.
  if (s.size() == 2 && s[1] == "plans") {
    if (m != "GET") return badMethod();
    return page(req, LBPlans, Settings.LBPlanPageSize);
  }
  LoadBalancerRec* lb = findLoadBalancer(s[1]);
  if (lb == nullptr) return notFound("Service not found.");
  if (s.size() == 2) {
    if (m == "GET") {
      // With LBDeletePolls at 2, the first GET after the DELETE says "delete-server", the second
      // "delete-network", and the third finds the count at 0, erases the record and answers 404. A
      // count below 0 matches neither test, so such a load balancer keeps answering 200.
      if (lb->Deleting) {
        if (lb->DeletePollsLeft == 0) {
          eraseLoadBalancer(lb);
          return notFound("Service not found.");
        }
        if (lb->DeletePollsLeft > 0) {
          --lb->DeletePollsLeft;
          // It passes the deletion's states, one a poll, and stays in the
          // last; one that never goes stays where it began.
          static const char* const kDeleteStates[] = {"delete-server", "delete-network",
                                                      "delete-dns", "delete-service"};
          // DeletePolls counts the reads since the DELETE and is used before it is raised, so the
          // first read takes entry 0. The cap at 3 keeps later reads on "delete-service" and
          // inside the array.
          const size_t at = std::min<size_t>(static_cast<size_t>(lb->DeletePolls++), 3);
          lb->Obj["operational_state"] = kDeleteStates[at];
        }
      } else if (lb->Obj.value("operational_state", "") == "pending") {
        if (lb->RunningPollsLeft > 0) {
          --lb->RunningPollsLeft;
        } else {
          lb->Obj["operational_state"] = "running";
        }
      }
      return ok(200, lb->Obj);
    }
    if (m == "PATCH") {
      if (auto bad = patchLabels(lb->Obj, req)) return *bad;
      return ok(200, lb->Obj);
    }
    if (m == "DELETE") {
      // A second DELETE gets 404 although GET still shows the load balancer, and so it cannot
      // restart the countdown.
      if (lb->Deleting) return notFound("Service not found.");
      // Zero removes it within this request. Other values leave the record in place, and the GET
      // branch above does the rest.
      if (Settings.LBDeletePolls == 0) {
        eraseLoadBalancer(lb);
      } else {
        lb->Deleting = true;
        lb->DeletePollsLeft = Settings.LBDeletePolls;
        lb->DeletePolls = 0;
        lb->Obj["operational_state"] = "delete-server";
      }
      return noContent();
    }
    return badMethod();
  }
  // Stops reads and changes of rules and TLS configs during the deletion, while the load balancer
  // itself still answers above.
  if (lb->Deleting) return notFound("Service not found.");
  if (s.size() == 6 && s[2] == "frontends" && s[4] == "rules") {
    // One rule by name. Only PUT (replace it whole) is modelled; the path is
    // the API's (not in the recordings, not confirmed), as are the 404 title
    // and the reply 200 with the rule as stored.
    Json* frontend = nullptr;
    for (auto& f : lb->Obj["frontends"]) {
      if (str(f, "name") == s[3]) frontend = &f;
    }
    if (frontend == nullptr) return notFound("Frontend not found.");
    Json& list = (*frontend)["rules"];
    // Gives a frontend without a list of rules an empty one, so the loops below need no special
    // case and the request ends in "Rule not found."
    if (!list.is_array()) list = Json::array();
    // Points into list, so nothing may be added to or removed from it until the rule is written
    // back.
    Json* existing = nullptr;
    for (auto& r : list) {
      if (str(r, "name") == s[5]) existing = &r;
    }
    if (existing == nullptr) return notFound("Rule not found.");
    // Comes after both lookups, so a missing frontend or rule gives 404 whatever the method.
    if (m != "PUT") return badMethod();
    if (req.BodyMalformed) return malformedBody();
    if (!req.Body || !req.Body->is_object()) return invalid({{"body", "An object is required."}});
    std::set<std::string> backendNames;
    // A rule changed later is held against the backends the load balancer has stored, not against
    // names in the request.
    for (const auto& b : lb->Obj["backends"]) backendNames.insert(str(b, "name"));
    Problems p;
    // The empty path fits a body that is the rule itself. It leaves ".name" where the client
    // expects "name", so the loop below removes the dot.
    Json stored = checkRule(*req.Body, "", str(*frontend, "mode"), backendNames, p, now());
    for (auto& pr : p) {
      if (!pr.first.empty() && pr.first[0] == '.') pr.first = pr.first.substr(1);
    }
    if (!p.empty()) return invalid(p);
    for (const auto& e : list) {
      // The new body may carry another name than the path, which renames the rule. The address
      // test leaves out the rule being replaced, so keeping the name is no conflict, while taking
      // the name of another rule is.
      if (&e != existing && str(e, "name") == str(stored, "name")) {
        return conflict("Rule already exists.");
      }
    }
    // checkRule stamps both times with now; putting the old created_at back leaves only updated_at
    // as a sign of the change.
    if (existing->contains("created_at")) stored["created_at"] = (*existing)["created_at"];
    *existing = stored;
    return ok(200, stored);
  }
  // Both lists share the lookup, the body tests, the conflict test and the append; only the check
  // of the new entry differs.
  if (s.size() == 5 && s[2] == "frontends" && (s[4] == "rules" || s[4] == "tls-configs")) {
    Json* frontend = nullptr;
    for (auto& f : lb->Obj["frontends"]) {
      if (str(f, "name") == s[3]) frontend = &f;
    }
    if (frontend == nullptr) return notFound("Frontend not found.");
    // The path writes "tls-configs", the stored object "tls_configs". Being a reference, list lets
    // the push_back below change the load balancer itself.
    Json& list = (*frontend)[s[4] == "rules" ? "rules" : "tls_configs"];
    if (!list.is_array()) list = Json::array();
    if (m == "GET") return ok(200, list);
    if (m != "POST") return badMethod();
    if (req.BodyMalformed) return malformedBody();
    if (!req.Body || !req.Body->is_object()) return invalid({{"body", "An object is required."}});
    Problems p;
    Json stored;
    if (s[4] == "rules") {
      std::set<std::string> backendNames;
      for (const auto& b : lb->Obj["backends"]) backendNames.insert(str(b, "name"));
      stored = checkRule(*req.Body, "", str(*frontend, "mode"), backendNames, p, now());
      for (auto& pr : p) {
        if (!pr.first.empty() && pr.first[0] == '.') pr.first = pr.first.substr(1);
      }
    } else {
      const Json& t = *req.Body;
      if (!isName(str(t, "name"), 64)) p.push_back({"name", "A name is required."});
      // Unknown bundles: 400 with the field named (not confirmed).
      if (findBundle(str(t, "certificate_bundle_uuid")) == nullptr) {
        p.push_back({"certificate_bundle_uuid", "Unknown certificate bundle."});
      }
      stored = Json{{"name", str(t, "name")},
                    {"certificate_bundle_uuid", str(t, "certificate_bundle_uuid")},
                    {"created_at", now()},
                    {"updated_at", now()}};
    }
    if (!p.empty()) return invalid(p);
    // Names must be unique within the list because the path for a single rule finds it by name.
    // The test comes after the field checks, so a body with bad fields gets 400 even if its name
    // is taken.
    for (const auto& e : list) {
      if (str(e, "name") == str(stored, "name")) {
        return conflict(s[4] == "rules" ? "Rule already exists." : "TLS config already exists.");
      }
    }
    list.push_back(stored);
    // Does for one added config what createLoadBalancer does for all of its own: the bundle notes
    // the load balancer that uses it. Rules do not refer to bundles.
    if (s[4] == "tls-configs") {
      if (Json* b = findBundle(str(stored, "certificate_bundle_uuid"))) {
        (*b)["services"].push_back(str(lb->Obj, "uuid"));
      }
    }
    return ok(201, stored);
  }
  return notFound("The resource you requested does not exist.");
}

// Expects at least two segments: exactly two mean the collection, and a third is the UUID of one
// bundle.
Reply State::certificateBundles(const ApiRequest& req) {
  const auto& s = req.Segs;
  const std::string& m = req.Method;
  if (s.size() == 2) {
    if (m == "GET") return page(req, Json(Bundles), Settings.PageSize);
    if (m != "POST") return badMethod();
    if (req.BodyMalformed) return malformedBody();
    if (!req.Body || !req.Body->is_object()) return invalid({{"body", "An object is required."}});
    const Json& r = *req.Body;
    Problems p;
    std::string type = str(r, "type");
    if (type != "dynamic" && type != "manual" && type != "authority") {
      p.push_back({"type", "One of \"dynamic\", \"manual\", \"authority\" is required."});
    }
    if (!isName(str(r, "name"), 64)) p.push_back({"name", "A name is required."});
    // What must be given depends on the type. A dynamic bundle needs a key type and host names, a
    // manual one a certificate and its private key, an authority a certificate alone. An unknown
    // type skips both branches, so only the type and name are reported.
    if (type == "dynamic") {
      std::string keyType = str(r, "key_type");
      if (keyType != "rsa" && keyType != "ecdsa")
        p.push_back({"key_type", "One of \"rsa\", \"ecdsa\"."});
      const Json* hosts = get(r, "hostnames");
      if (hosts == nullptr || !hosts->is_array() || hosts->empty()) {
        p.push_back({"hostnames", "A list of host names is required."});
      } else {
        for (size_t i = 0; i < hosts->size(); ++i) {
          const Json& h = (*hosts)[i];
          if (!h.is_string() || !isHostname(h.get<std::string>()) ||
              h.get<std::string>().find('.') == std::string::npos) {
            p.push_back(
                {"hostnames." + std::to_string(i), "A fully qualified host name is required."});
          }
        }
      }
    } else if (type == "manual" || type == "authority") {
      if (str(r, "certificate").empty())
        p.push_back({"certificate", "A base64 PEM certificate is required."});
      if (type == "manual" && str(r, "private_key").empty()) {
        p.push_back({"private_key", "A base64 PEM private key is required."});
      }
    }
    if (!p.empty()) return invalid(p);
    // Bundle names need not be unique (not confirmed either way).
    Json b = Json::object();
    b["uuid"] = newUUID("0a");
    b["type"] = type;
    b["name"] = str(r, "name");
    if (type == "dynamic") {
      // Stored for dynamic bundles only. The certificate and private key of the other types are
      // checked for presence but not kept, so they cannot turn up in a later reply.
      b["key_type"] = str(r, "key_type");
      b["hostnames"] = r["hostnames"];
    }
    b["operational_state"] = type == "dynamic" ? "idle" : "";
    // The zero time stands for a validity that is not known; no branch here sets it later.
    b["not_before"] = "0001-01-01T00:00:00Z";
    b["not_after"] = "0001-01-01T00:00:00Z";
    b["labels"] = Json::array();
    b["services"] = Json::array();
    b["created_at"] = now();
    b["updated_at"] = now();
    Bundles.push_back(b);
    return ok(201, b);
  }
  Json* b = findBundle(s[2]);
  // Also turns away longer paths, so past this line s has exactly three segments and b points into
  // Bundles.
  if (b == nullptr || s.size() != 3) return notFound("Certificate bundle not found.");
  if (m == "GET") return ok(200, *b);
  if (m == "DELETE") {
    // A bundle a load balancer still uses (one being deleted included) is
    // refused; the status and title of the real refusal are not confirmed.
    if (auto users = bundleUsers(s[2]); !users.empty()) {
      return problem(409, "RESOURCE_IN_USE",
                     "Certificate bundle is in use by load balancer " + users.front() + ".");
    }
    // Turns the pointer into an index for erase, after which b no longer points at this bundle.
    Bundles.erase(Bundles.begin() + (b - Bundles.data()));
    return noContent();
  }
  return badMethod();
}

// ---- A frontend's rules as a request meets them ----

namespace {

// The parameter is an unsigned char because tolower, like isalnum, is undefined for negative
// values.
std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Whether one matcher (its inverse aside) matches the request.
bool matches(const Json& matcher, const Json& request) {
  // Relies on checkRule having stored the properties under "match_" plus the type. lbRoute applies
  // the inverse flag to the result.
  const std::string type = str(matcher, "type");
  const Json& body = matcher["match_" + type];
  if (type == "host") {
    std::string host = lowered(str(request, "host"));
    if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    return host == lowered(str(body, "value"));
  }
  if (type == "src_port") {
    // Without a source port there is no true or false answer, so the call fails and the missing
    // input shows up instead of a wrong route.
    if (!request.contains("src_port") || !request["src_port"].is_number_integer()) {
      throw std::runtime_error("src_port: the client's source port is needed");
    }
    const long long port = request["src_port"].get<long long>();
    const std::string method = str(body, "method");
    const long long v = body.value("value", 0LL);
    if (method == "equal") return port == v;
    if (method == "greater") return port > v;
    if (method == "greater_or_equal") return port >= v;
    if (method == "less") return port < v;
    if (method == "less_or_equal") return port <= v;
    // Only "range" is left, as checkRule admits no other method. Both ends belong to it: 1000 to
    // 2000 includes 1000 and 2000.
    return port >= body.value("range_start", 0LL) && port <= body.value("range_end", 0LL);
  }
  // Compares the whole text of the two addresses.
  if (type == "src_ip") return str(request, "src_ip") == str(body, "value");
  // Rules may hold types that are not evaluated here. Throwing keeps such a rule from silently
  // counting as a match or a miss.
  throw std::runtime_error("matcher type \"" + type + "\" is not modelled");
}

}  // namespace

// Works out which backend or redirect a described request would get, without sending one. It is
// const, so it does not count as a poll, and apart from a deletion it ignores the operational
// state. The load balancer is picked by UUID, the frontend by name; bad input throws a
// std::runtime_error.
Json State::lbRoute(const Json& request) const {
  if (!request.is_object()) throw std::runtime_error("a request is a JSON object");
  const LoadBalancerRec* lb = nullptr;
  for (const auto& l : LoadBalancers) {
    if (str(l.Obj, "uuid") == str(request, "load_balancer")) lb = &l;
  }
  if (lb == nullptr || lb->Deleting) {
    throw std::runtime_error("no load balancer \"" + str(request, "load_balancer") + "\"");
  }
  const Json* frontend = nullptr;
  for (const auto& f : lb->Obj["frontends"]) {
    if (str(f, "name") == str(request, "frontend")) frontend = &f;
  }
  if (frontend == nullptr)
    throw std::runtime_error("no frontend \"" + str(request, "frontend") + "\"");

  // Sorting pointers leaves the stored rules in the order the client gave them, which is what GET
  // returns. They stay valid because nothing changes the load balancer during the call.
  std::vector<const Json*> rules;
  if (frontend->contains("rules")) {
    for (const auto& r : (*frontend)["rules"]) rules.push_back(&r);
  }
  // Priority order as the setting reads it, ties by name.
  const bool higherFirst = Settings.LBPriorityOrder == "higher_first";
  // For priorities a=10, c=50 and b=50, "higher_first" gives b, c, a; each other setting puts the
  // lower numbers first and gives a, b, c. The tie by name holds in both directions, which makes
  // the order independent of the one in storage.
  std::stable_sort(rules.begin(), rules.end(), [&](const Json* a, const Json* b) {
    const int pa = a->value("priority", 0), pb = b->value("priority", 0);
    if (pa != pb) return higherFirst ? pa > pb : pa < pb;
    return str(*a, "name") < str(*b, "name");
  });

  // The answer when no rule matches: rule stays null and the frontend's default backend is used.
  Json out = Json{{"rule", nullptr},
                  {"backend", str(*frontend, "default_backend")},
                  {"forwarded_headers", false},
                  {"redirect", nullptr}};
  for (const Json* rule : rules) {
    const Json& ms = (*rule)["matchers"];
    const bool any = str(*rule, "matching_condition") == "or";
    // No matcher: every request.
    bool hit = !any || ms.empty();
    for (const auto& m : ms) {
      // Unequal flips the result when inverse is set: a match with inverse true counts as a miss.
      // Each matcher is evaluated even if the outcome is settled, so one that throws does so
      // wherever it stands in the list.
      const bool one = matches(m, request) != m.value("inverse", false);
      // "or" starts from false and needs one hit; "and" starts from true and is lost with the
      // first miss.
      hit = any ? (hit || one) : (hit && one);
    }
    if (!hit) continue;
    // The first rule that matches runs its actions in order, and no other.
    out["rule"] = str(*rule, "name");
    // Later actions overwrite earlier ones: of two use_backend actions the second counts.
    for (const auto& a : (*rule)["actions"]) {
      const std::string type = str(a, "type");
      if (type == "set_forwarded_headers") out["forwarded_headers"] = true;
      if (type == "use_backend") out["backend"] = str(a["action_use_backend"], "backend");
      if (type == "http_redirect") {
        out["redirect"] = a["action_http_redirect"];
        // A redirect answers the client itself, so the backend set before it, default included, is
        // cleared.
        out["backend"] = nullptr;
      }
    }
    break;
  }
  return out;
}

}  // namespace upcloud::sim
