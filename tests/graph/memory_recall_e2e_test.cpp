// Memory recall through the real headless program while the embedding model cannot arrive:
// its address at a dead local port, or at a hub that stalls mid-file.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ipc_call.hpp"
#include "support/net.hpp"
#include "support/plorin_process.hpp"
#include "support/stalling_hub.hpp"
#include "support/temp_home.hpp"

namespace memory_recall_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A stand-in for the agent program that writes answers: reads the prompt, answers in its
// output format.
void install_agent(const fs::path& home) {
  const fs::path agent = home / ".local" / "bin" / "claude";
  test_support::write_file(agent,
                           "#!/bin/sh\ncat >/dev/null\nprintf '%s' '{\"result\":\"It goes through CI.\"}'\n");
  fs::permissions(agent, fs::perms::owner_all);
}

json node(const std::string& title, const std::string& body) {
  return {{"startup_id", "acme"}, {"node_type", "decision"}, {"title", title}, {"body", body}};
}

class RecallEndToEnd : public ::testing::Test {
 protected:
  json call(test_support::PlorinProcess& p, const std::string& cmd, const json& args) {
    return test_support::invoke_ok(p, cmd, args);
  }
  // Three memories, two of them the same; stored without a write-time check (no model).
  void add_memories(test_support::PlorinProcess& p) {
    for (const auto& [title, body] : {std::pair{"Deployment runbook", "deploys go through CI"},
                                     std::pair{"Billing retry", "billing retries nightly"},
                                     std::pair{"Deployment runbook", "deploys go through CI"}}) {
      const json added = call(p, "memory_add_node", {{"node", node(title, body)}});
      ASSERT_TRUE(added.is_string()) << added.dump();
      EXPECT_TRUE(added.get<std::string>().starts_with("acme/manual/")) << added.dump();
      EXPECT_EQ(added.get<std::string>().find("conflict"), std::string::npos) << added.dump();
    }
  }
  // Every command that recalls answers, from keywords, and none names a download.
  void recall_answers(test_support::PlorinProcess& p) {
    const json hits = call(p, "memory_semantic_search", {{"query", {{"text", "deploy"}, {"startup_id", "acme"}}}});
    ASSERT_TRUE(hits.is_array()) << hits.dump();
    ASSERT_EQ(hits.size(), 2u) << hits.dump();
    for (const auto& h : hits) {
      EXPECT_EQ(h["_recall"], "keyword") << h.dump();
      EXPECT_EQ(h["title"], "Deployment runbook");
    }
    const json bundle = call(p, "memory_bundle", {{"query", {{"text", "billing"}, {"startup_id", "acme"}}}});
    EXPECT_EQ(bundle["count"], 1) << bundle.dump();
    const json answer = call(p, "memory_answer", {{"query", {{"text", "how do we deploy"}, {"startup_id", "acme"}}}});
    EXPECT_EQ(answer["answer"], "It goes through CI.") << answer.dump();
    EXPECT_EQ(answer["recall"], "keyword");
    EXPECT_FALSE(answer["cited_node_ids"].empty()) << answer.dump();
    const json clusters = call(p, "memory_conflicts", {{"startupId", "acme"}});
    ASSERT_EQ(clusters.size(), 1u) << clusters.dump();
    EXPECT_EQ(clusters[0]["recall"], "keyword");
    EXPECT_EQ(clusters[0]["node_ids"].size(), 2u);
    for (const json& r : {hits, bundle, answer, clusters})
      EXPECT_EQ(r.dump().find("cannot download"), std::string::npos) << r.dump();
  }
};

TEST_F(RecallEndToEnd, WithTheModelAddressAtADeadPortRecallAnswersAndTheFetchWaitsItsTurn) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port());
  test_support::PlorinProcess plorin{PLORIN_BINARY, {}, {{"PLORIN_EMBEDDING_MODEL_URL", dead}}};
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  install_agent(plorin.home());
  add_memories(plorin);
  for (int i = 0; i < 6; ++i) recall_answers(plorin);

  // The many calls above started one attempt; it failed and the next waits out its back-off.
  json embedding;
  for (int i = 0; i < 600; ++i) {
    embedding = call(plorin, "ai_brain_status", json::object())["embedding"];
    if (embedding["state"] == "failed") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(embedding["state"], "failed") << embedding.dump();
  EXPECT_EQ(embedding["attempts"], 1) << embedding.dump();
  EXPECT_GT(embedding["retry_in_ms"].get<std::int64_t>(), 0);
  EXPECT_NE(embedding["error"].get<std::string>().find(dead), std::string::npos) << embedding.dump();
  EXPECT_EQ(embedding["on_disk"], false);
  EXPECT_FALSE(embedding["needs"].get<std::string>().empty());

  // The answers tell once what semantic recall needs.
  const json later = call(plorin, "memory_answer", {{"query", {{"text", "deploy"}, {"startup_id", "acme"}}}});
  EXPECT_FALSE(later.contains("notice")) << later.dump();

  // The setup check's button tries again at once.
  const json forced = call(plorin, "ai_brain_status", {{"fetch", true}})["embedding"];
  EXPECT_EQ(forced["started"], true) << forced.dump();
}

TEST_F(RecallEndToEnd, WhileTheModelDownloadStallsEveryCommandAnswersAndProgressShows) {
  test_support::StallingHub hub;
  test_support::PlorinProcess plorin{PLORIN_BINARY, {}, {{"PLORIN_EMBEDDING_MODEL_URL", hub.url()}}};
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  install_agent(plorin.home());
  // The setup check's row starts the fetch; it hangs after the first bytes.
  EXPECT_EQ(call(plorin, "ai_brain_status", {{"fetch", true}})["embedding"]["started"], true);
  json embedding;
  for (int i = 0; i < 600; ++i) {
    embedding = call(plorin, "ai_brain_status", json::object())["embedding"];
    if (embedding["state"] == "fetching" && embedding["received_bytes"].get<std::uint64_t>() > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(embedding["state"], "fetching") << embedding.dump();
  EXPECT_EQ(embedding["file"], "model.onnx");
  EXPECT_EQ(embedding["total_bytes"], test_support::StallingHub::kAnnounced);

  add_memories(plorin);
  recall_answers(plorin);
  EXPECT_EQ(call(plorin, "ai_brain_status", json::object())["embedding"]["state"], "fetching");
}

}  // namespace
}  // namespace memory_recall_e2e_test
