#include "sources/reply_memory.hpp"

#include <fmt/format.h>
#include <functional>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "graph/memory_recall.hpp"
#include "sources/stamped_ids.hpp"

namespace reply_memory {
namespace {

using json = nlohmann::json;

bool blank(const std::string& s) { return graph_index::trim_unicode_space(s).empty(); }
std::string cut(const std::string& s, std::size_t n) {
  return std::string(memory::utf8_prefix(s, n));
}

std::expected<json, std::string> append(capture::GraphStore& store, const std::string& startup_id,
                                        const char* kind, const char* error_prefix,
                                        const std::string& at, const std::function<json()>& make) {
  const std::string base = fmt::format("{}/{}/{}", startup_id, kind, stamped_ids::stamp(at));
  json node = make();
  auto id = capture::append_with_fresh_id(store, startup_id, node, base);
  if (!id) return std::unexpected(error_prefix + id.error());
  return json{{"node_id", *id}};
}

json common(const std::string& startup_id, const std::string& at, const char* action_kind,
            const char* node_type, const char* provenance) {
  return json{{"action_kind", action_kind}, {"created_at", at},       {"domain", "support"},
              {"node_type", node_type},     {"provenance", provenance}, {"schema_version", 1},
              {"startup_id", startup_id}};
}

}  // namespace

std::expected<json, std::string> remember_reply_draft(
    capture::GraphStore& store, const std::string& startup_id, const std::string& source_node_id,
    const std::string& intent, const std::string& subject, const std::string& to,
    const std::string& body) {
  if (blank(startup_id) || blank(body))
    return std::unexpected(std::string("startup_id and body are required"));
  const std::string at = capture::now_rfc3339();
  return append(store, startup_id, "draft", "remember draft: ", at, [&] {
    json n = common(startup_id, at, "reply_draft", "action", "inferred");
    n["body"] = fmt::format("To {}:\n\n{}", to, cut(body, 800));
    n["evidence"] = {{"drafted_at", at}, {"in_reply_to", source_node_id}, {"intent", intent},
                     {"source", "agent"}};
    n["title"] = fmt::format("답장 초안: {}", cut(subject, 140));
    return n;
  });
}

std::expected<json, std::string> remember_reply_approval(
    capture::GraphStore& store, const std::string& startup_id, const std::string& draft_node_id,
    const std::string& approval_receipt_id, const std::string& to, const std::string& subject) {
  if (blank(startup_id) || blank(approval_receipt_id))
    return std::unexpected(std::string("startup_id and approval_receipt_id are required"));
  const std::string at = capture::now_rfc3339();
  return append(store, startup_id, "approval", "remember approval: ", at, [&] {
    json n = common(startup_id, at, "send_approval", "approval", "confirmed");
    n["body"] = fmt::format("{} 에게 발송 승인됨", to);
    n["evidence"] = {{"approval_receipt_id", approval_receipt_id}, {"approved_at", at},
                     {"draft_node_id", draft_node_id}, {"source", "user"}};
    n["title"] = fmt::format("발송 승인: {}", cut(subject, 140));
    return n;
  });
}

std::expected<json, std::string> remember_reply_correction(
    capture::GraphStore& store, const std::string& startup_id, const std::string& intent,
    const std::string& ai_draft, const std::string& final_body) {
  if (blank(startup_id) || blank(final_body))
    return std::unexpected(std::string("startup_id and final_body are required"));
  const bool edited = graph_index::trim_unicode_space(ai_draft) !=
                      graph_index::trim_unicode_space(final_body);
  const std::string at = capture::now_rfc3339();
  return append(store, startup_id, "learning", "remember correction: ", at, [&] {
    json n = common(startup_id, at, "reply_correction", "learning", "confirmed");
    n["body"] = fmt::format("intent={}\nedited={}\n--- AI 초안 ---\n{}\n--- 보낸 최종 ---\n{}", intent,
                            edited ? "true" : "false", cut(ai_draft, 600), cut(final_body, 600));
    n["evidence"] = {{"captured_at", at}, {"edited", edited}, {"intent", intent}, {"source", "user"}};
    n["title"] = fmt::format("교정 캡처: {} 답장 {}", intent, edited ? "수정 후 발송" : "그대로 발송");
    return n;
  });
}

}  // namespace reply_memory
