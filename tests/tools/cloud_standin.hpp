// The hosted-database stand-in (tests/support/cloud_standin/standin.py: a real PostgreSQL on
// loopback behind a small REST and token layer) started for one test, and its controls.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/env_support.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace test_support {

class CloudStandin {
 public:
  struct User {
    std::string email, password, id;
  };
  static constexpr const char* kKey = "standin-anon-key";

  explicit CloudStandin(const std::vector<User>& users, int expires_in = 3600) {
    const auto ready = dir_.path() / "ready";
    std::vector<std::string> argv{
        "/usr/bin/python3",
        (std::filesystem::path(PLORIN_TEST_SOURCE_DIR) / "support" / "cloud_standin" / "standin.py").string(),
        "--ready-file", ready.string(), "--expires-in", std::to_string(expires_in)};
    for (const auto& u : users) {
      argv.push_back("--user");
      argv.push_back(u.email + ":" + u.password + (u.id.empty() ? "" : ":" + u.id));
    }
    thread_ = std::jthread([argv = std::move(argv), this](std::stop_token stop) {
      env_support::RunOptions options;
      options.stop = stop;
      options.output_cap = 1 << 20;
      // The script stops PostgreSQL and removes its folder on TERM; KILL only if it hangs.
      options.kill_grace = std::chrono::seconds(30);
      auto r = env_support::run(env_support::child_spec(argv), options);
      if (r) output_ = r->out + r->err;
      else output_ = r.error();
      ended_ = true;
    });
    // initdb and the first start on two loaded cores: a generous bound.
    eventually([&] { return ended_.load() || std::filesystem::exists(ready); }, std::chrono::seconds(180),
               std::chrono::milliseconds(20));
    std::ifstream in(ready);
    std::getline(in, url_);
    if (url_.empty()) {
      thread_.request_stop();
      thread_.join();
      throw std::runtime_error("the cloud stand-in did not start: " + output_);
    }
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
  }
  ~CloudStandin() {
    thread_.request_stop();
    thread_.join();
  }
  CloudStandin(const CloudStandin&) = delete;
  CloudStandin& operator=(const CloudStandin&) = delete;

  const std::string& url() const { return url_; }
  std::string key() const { return kKey; }

  // A control call; its JSON answer. A failing one throws, so a broken test set-up is loud.
  nlohmann::json control(const std::string& method, const std::string& route,
                         const nlohmann::json& body = nlohmann::json::object()) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    const std::string path = "/__control/" + route;
    httplib::Result res = method == "GET"      ? c.Get(path.c_str())
                          : method == "DELETE" ? c.Delete(path.c_str())
                                               : c.Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status != 200)
      throw std::runtime_error("control " + route + " failed: " + (res ? res->body : std::string("no answer")));
    return res->body.empty() ? nlohmann::json() : nlohmann::json::parse(res->body);
  }
  nlohmann::json requests() const { return control("GET", "requests"); }
  void clear_requests() const { control("DELETE", "requests"); }
  // Rows of a query run as the database owner.
  nlohmann::json rows(const std::string& sql, const nlohmann::json& params = nullptr) const {
    nlohmann::json body{{"sql", sql}};
    if (!params.is_null()) body["params"] = params;
    return control("POST", "sql", body)["rows"];
  }
  void exec(const std::string& sql, const nlohmann::json& params = nullptr) const {
    nlohmann::json body{{"sql", sql}};
    if (!params.is_null()) body["params"] = params;
    control("POST", "sql", body);
  }
  // The user's live access and refresh tokens.
  std::vector<std::string> tokens(const std::string& email) const {
    const auto t = control("GET", "tokens?email=" + email);
    std::vector<std::string> out;
    for (const auto& k : {"access", "refresh"})
      for (const auto& v : t[k]) out.push_back(v.get<std::string>());
    return out;
  }

 private:
  TempDir dir_;
  std::string url_;
  int port_ = 0;
  std::string output_;
  std::atomic<bool> ended_ = false;
  std::jthread thread_;
};

}  // namespace test_support
