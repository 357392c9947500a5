// A command sent to a headless program's /ipc/invoke, as the page sends it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/plorin_process.hpp"

namespace test_support {

// The whole answer ({"ok": …} or {"err": …}); no answer or a status other than 200 fails the
// test and reads as null.
inline nlohmann::json invoke(const PlorinProcess& plorin, const std::string& cmd,
                             const nlohmann::json& args = nlohmann::json::object(),
                             int read_timeout_seconds = 90) {
  httplib::Client c("127.0.0.1", plorin.port());
  c.set_read_timeout(read_timeout_seconds);
  auto res = c.Post("/ipc/invoke", {{"X-Plorin-Token", plorin.token()}},
                    nlohmann::json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
  EXPECT_TRUE(res) << cmd;
  if (!res) return nullptr;
  EXPECT_EQ(res->status, 200) << res->body;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// The answer's "ok" member; an answer without one fails the test and reads as null.
inline nlohmann::json invoke_ok(const PlorinProcess& plorin, const std::string& cmd,
                                const nlohmann::json& args = nlohmann::json::object()) {
  nlohmann::json r = invoke(plorin, cmd, args);
  EXPECT_TRUE(r.is_object() && r.contains("ok")) << cmd << ": " << r.dump();
  return r.is_object() && r.contains("ok") ? r["ok"] : nlohmann::json();
}

}  // namespace test_support
