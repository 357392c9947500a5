/*
 * Serves HTTP on loopback from a table of JSON routes and keeps a copy of what was asked, for
 * tests to read back. A request reaches Impl::answer on an httplib worker thread, which records
 * it, picks a route and then answers, or hands over to authorize or token. authorize stores a
 * Grant that token looks up later, so an exchange works only after an authorize request. One mutex
 * guards the routes, their use counts, the requests, the grants and the running flag.
 */
#include "support/stand_in_server.hpp"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

using json = nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Cuts at each & and then at the first =, and decodes only after cutting, so an encoded %26 or %3D
// stays inside its value. "a=1&&b" gives (a, 1) and (b, empty): empty pieces are dropped.
std::vector<std::pair<std::string, std::string>> split_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(url_decode(piece), "");
      else out.emplace_back(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // A negative char would be an invalid argument to isalnum and would index kHex out of range,
    // hence the unsigned copy.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += ch;
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// What an OAuth authorize route handed out, for the token route to check.
struct Grant {
  std::string code, redirect_uri, challenge, method;
};

}  // namespace

// A % without two hex digits after it is kept as plain text, so malformed input does not throw:
// "50%" stays "50%", while "%2F" becomes "/".
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  if (sodium_init() < 0) std::abort();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  // The 32 digest bytes make 43 characters without padding, plus the closing zero that lets the
  // buffer be returned as a string.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return b64;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

// Reads target because path has no query. emplace leaves an existing key alone, so "?a=1&a=2"
// gives a = 1.
std::map<std::string, std::string> RecordedRequest::query() const {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  for (auto& [k, v] : split_pairs(std::string_view(target).substr(q + 1))) out.emplace(k, v);
  return out;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::form() const {
  return split_pairs(body);
}

json RecordedRequest::to_json() const {
  json h = json::array();
  for (const auto& [k, v] : headers) h.push_back(json::array({k, v}));
  return json{{"method", method}, {"target", target}, {"path", path}, {"headers", h}, {"body", body}};
}

struct StandInServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  json routes = json::array();
  std::vector<int> used;  // answers given per route
  std::vector<RecordedRequest> requests;
  std::vector<Grant> grants;
  std::condition_variable stopped;
  bool running = true;

  void answer(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.body = req.body;
    // httplib keeps headers by name, so the order received is lost here; the client's own
    // test reads a raw socket for that.
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        r.headers.emplace_back(k, v);

    if (req.method == "GET" && req.path == "/__stand_in/requests") {
      json all = json::array();
      std::lock_guard lock(mutex);
      for (const auto& rec : requests) all.push_back(rec.to_json());
      res.set_content(all.dump(), "application/json");
      return;
    }

    // Stays null when no route matches. The chosen route is copied out, so set_routes can replace
    // the table while this request is still being delayed or answered.
    json route;
    {
      std::lock_guard lock(mutex);
      requests.push_back(r);
      for (std::size_t i = 0; i < routes.size(); ++i) {
        const json& candidate = routes[i];
        if (candidate.contains("method") && candidate["method"] != req.method) continue;
        if (candidate.contains("path") && candidate["path"] != req.path) continue;
        if (candidate.contains("prefix") &&
            !req.path.starts_with(candidate["prefix"].get<std::string>()))
          continue;
        // Counted under the same lock as the check, so two requests at once cannot both take a
        // last answer. With "times" 1 the first request sees 0 >= 1, matches and raises the count
        // to 1; the next sees 1 >= 1 and moves on to later routes.
        if (candidate.contains("times") && used[i] >= candidate["times"].get<int>()) continue;
        ++used[i];
        route = candidate;
        break;
      }
    }
    if (route.is_null()) {
      res.status = 404;
      res.set_content(R"({"error":"no stand-in route"})", "application/json");
      return;
    }
    if (route.contains("delay_ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds(route["delay_ms"].get<int>()));
    // Set ahead of the branches below, so extra headers also go with redirects and OAuth answers,
    // refusals included.
    if (route.contains("headers"))
      for (const auto& [k, v] : route["headers"].items()) res.set_header(k.c_str(), v.get<std::string>());
    const std::string oauth = route.value("oauth", "");
    if (oauth == "authorize") return authorize(r, route, res);
    if (oauth == "token") return token(r, route, res);
    if (route.contains("redirect")) {
      res.status = route.value("status", 302);
      res.set_header("Location", route["redirect"].get<std::string>());
      return;
    }
    res.status = route.value("status", 200);
    if (route.contains("json")) res.set_content(route["json"].dump(), "application/json");
    else res.set_content(route.value("body", ""), route.value("content_type", "text/plain").c_str());
  }

  // A parameter the client left out reads as an empty string from the map, so nothing is rejected
  // here. A missing challenge, or a method other than S256, leads to a refusal later in token.
  void authorize(const RecordedRequest& r, const json& route, httplib::Response& res) {
    auto q = r.query();
    Grant g{route.value("code", "stand-in-code"), q["redirect_uri"], q["code_challenge"],
            q["code_challenge_method"]};
    std::string location = g.redirect_uri + "?";
    if (route.value("deny", false)) {
      location += "error=access_denied&state=" + encode(q["state"]);
    } else {
      location += "code=" + encode(g.code) + "&state=" + encode(q["state"]) + "&scope=" + encode(q["scope"]);
      std::lock_guard lock(mutex);
      grants.push_back(g);
    }
    res.status = 302;
    res.set_header("Location", location);
  }

  void token(const RecordedRequest& r, const json& route, httplib::Response& res) {
    std::map<std::string, std::string> form;
    for (auto& [k, v] : r.form()) form.emplace(k, v);
    auto refuse = [&](const char* why) {
      res.status = 400;
      res.set_content(json{{"error", "invalid_grant"}, {"error_description", why}}.dump(),
                      "application/json");
    };
    if (route.contains("client_id") && form["client_id"] != route["client_id"]) return refuse("client_id");
    if (route.contains("client_secret") && form["client_secret"] != route["client_secret"])
      return refuse("client_secret");
    const std::string access = route.value("access_token", "stand-in-access-token");
    if (form["grant_type"] == "authorization_code") {
      // Grants from one route share its code, so several may fit by code alone. The search wants
      // one whose redirect_uri fits too and whose stored challenge equals the hash of the verifier
      // sent now.
      bool found = false;
      {
        std::lock_guard lock(mutex);
        for (const auto& g : grants)
          if (g.code == form["code"] && g.redirect_uri == form["redirect_uri"] && g.method == "S256" &&
              g.challenge == pkce_challenge(form["code_verifier"]))
            found = true;
      }
      if (!found) return refuse("code, redirect_uri or code_verifier");
      json answer{{"access_token", access}, {"expires_in", 3599}, {"token_type", "Bearer"}};
      // A missing key gives the default token, null leaves the field out of the answer, and
      // another value is passed on as it is.
      const json refresh = route.contains("refresh_token") ? route["refresh_token"] : json("stand-in-refresh-token");
      if (!refresh.is_null()) answer["refresh_token"] = refresh;
      res.set_content(answer.dump(), "application/json");
      return;
    }
    // Without a string "refresh_token" in the route, every refresh is refused. The key's presence
    // is tested before it is read.
    if (form["grant_type"] == "refresh_token") {
      if (!route.contains("refresh_token") || !route["refresh_token"].is_string() ||
          form["refresh_token"] != route["refresh_token"])
        return refuse("refresh_token");
      res.set_content(json{{"access_token", access}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump(),
                      "application/json");
      return;
    }
    refuse("grant_type");
  }
};

// The routes are in place before the socket is bound, so the first request already finds them.
// Waiting until the server runs lets a caller connect as soon as the constructor returns.
StandInServer::StandInServer(json routes, int port) : impl_(std::make_unique<Impl>()) {
  set_routes(std::move(routes));
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); };
  auto& s = impl_->server;
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Delete(".*", handler);
  s.Patch(".*", handler);
  // A worker sleeping through delay_ms serves nobody else, so the pool leaves room for other
  // requests beside slow ones. httplib owns the returned pool.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  if (port == 0) impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  else impl_->port = impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
  // Both ways of binding give -1 on failure. Throwing before the thread is started leaves nothing
  // to join.
  if (impl_->port <= 0) throw std::runtime_error("stand-in: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The listening thread uses impl_, so it has to end before impl_ is freed. stop may already have
// been called.
StandInServer::~StandInServer() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

json StandInServer::load_routes(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("stand-in: cannot read " + file.string());
  return json::parse(in);
}

// An object without "routes" becomes an empty table, so requests get 404. Resetting the counts
// lets "times" start afresh, while recorded requests and grants stay.
void StandInServer::set_routes(json routes) {
  if (routes.is_object()) routes = routes.value("routes", json::array());
  std::lock_guard lock(impl_->mutex);
  impl_->routes = std::move(routes);
  impl_->used.assign(impl_->routes.size(), 0);
}

int StandInServer::port() const { return impl_->port; }
std::string StandInServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Moves entries out of the copy that requests() returns, so the record itself keeps them.
std::vector<RecordedRequest> StandInServer::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

void StandInServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

void StandInServer::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopped.wait(lock, [&] { return !impl_->running; });
}

// The flag changes under the mutex, so a thread in wait cannot test it, miss the notification and
// then sleep on.
void StandInServer::stop() {
  impl_->server.stop();
  std::lock_guard lock(impl_->mutex);
  impl_->running = false;
  impl_->stopped.notify_all();
}

}  // namespace test_support
