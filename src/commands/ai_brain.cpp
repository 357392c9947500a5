// Command rows of the AI-brain service: its client and its launcher.
#include "graph/ai_brain.hpp"
#include "graph/capture.hpp"
#include "graph/memory.hpp"
#include "graph/onnx_model.hpp"
#include "commands/args.hpp"
#include "support/paths.hpp"
#include "commands/dispatcher.hpp"

namespace commands {
namespace {

Reply ai_brain_classify(const Call& c) {
  auto a = read_args(c, arg<std::string>("text"), arg<std::vector<std::string>>("labels"));
  if (!a) return std::unexpected(a.error());
  auto& [text, labels] = *a;
  return to_reply(ai_brain::ai_brain_classify(text, labels));
}

Reply ai_brain_classify_fewshot(const Call& c) {
  auto a = read_args(c, arg<std::string>("text"), arg<nlohmann::json>("classes"));
  if (!a) return std::unexpected(a.error());
  auto& [text, classes] = *a;
  return to_reply(ai_brain::ai_brain_classify_fewshot(text, classes));
}

Reply ai_brain_health(const Call&) { return to_reply(ai_brain::ai_brain_health()); }

Reply ai_brain_rank(const Call& c) {
  auto a = read_args(c, arg<std::string>("query"), arg<std::vector<std::string>>("candidates"),
                     arg<std::optional<std::uint32_t>>("topK"));
  if (!a) return std::unexpected(a.error());
  auto& [query, candidates, top_k] = *a;
  return to_reply(ai_brain::ai_brain_rank(query, candidates, top_k));
}

Reply ai_brain_start(const Call&) { return to_reply(ai_brain::ai_brain_start()); }

// The service's status, and under `embedding` the in-process model's arrival that semantic
// memory falls back on: its state, the transfer's progress, the back-off before the next
// attempt, whether its files are on disk and what it needs. `fetch` true (the setup check's
// button) starts the download at once, also inside a back-off period.
Reply ai_brain_status(const Call& c) {
  auto a = read_args(c, arg<std::optional<bool>>("fetch"));
  if (!a) return std::unexpected(a.error());
  nlohmann::json status = ai_brain::ai_brain_status();
  if (auto* engine = c.app.states.try_get<memory::EmbeddingEngine>()) {
    bool started = false;
    if (std::get<0>(*a).value_or(false))
      started = engine->arrival.request(*engine, c.app.states.try_get<capture::GraphStore>(), true);
    nlohmann::json embedding = engine->arrival.status().to_json();
    embedding["on_disk"] =
        onnx_model::files_present(memory::model_folder(paths::app_dir() / "models"));
    embedding["needs"] = memory::kSemanticRecallNeeds;
    embedding["started"] = started;
    status["embedding"] = std::move(embedding);
  }
  return status;
}

Reply ai_brain_stop(const Call&) { return nlohmann::json(ai_brain::ai_brain_stop()); }

constexpr CommandRow kAiBrainRows[] = {
    {"ai_brain_classify", Mode::SyncLong, ai_brain_classify},
    {"ai_brain_classify_fewshot", Mode::SyncLong, ai_brain_classify_fewshot},
    {"ai_brain_health", Mode::SyncLong, ai_brain_health},
    {"ai_brain_rank", Mode::SyncLong, ai_brain_rank},
    {"ai_brain_start", Mode::SyncLong, ai_brain_start},
    {"ai_brain_status", Mode::SyncLong, ai_brain_status},
    {"ai_brain_stop", Mode::SyncLong, ai_brain_stop},
};

}  // namespace

std::span<const CommandRow> ai_brain_rows() { return kAiBrainRows; }

}  // namespace commands
