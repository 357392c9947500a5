// The strict decoder of mission state files and command arguments, and the file writer.
#include "missions/records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include <fmt/format.h>

namespace records_test {
namespace {

using namespace parallel_mission;
using nlohmann::json;

template <class File>
std::string decode_error(std::string_view text) {
  auto r = decode_state_file<File>(text);
  if (r) return "(decoded)";
  return r.error().text();
}

template <class T>
std::string arg_error(const json& v) {
  auto r = decode_argument<T>(v);
  if (r) return "(decoded)";
  return r.error();
}

constexpr std::string_view kReceipt =
    R"({"id":"merge-receipt-merged-1","status":"merged","summary":"s","payload":{},"created_at_ms":5})";

std::string receipts_with(std::string_view record) {
  return std::string(R"({"schema_version":1,"repo_root":"/r","state_path":"p","receipts":[)") +
         std::string(record) + R"(],"updated_at_ms":0})";
}

// Every syntax and content message, with the position the prefix rules give.
TEST(StateFileDecoding, MessagesAndPositions) {
  using F = MissionControlMergeReceiptsFile;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {"{}", "missing field `schema_version` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct MissionControlMergeReceiptsFile with 5 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct MissionControlMergeReceiptsFile at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct MissionControlMergeReceiptsFile at line 1 column 3"},
      {"{\"schema_version\":1}{", "missing field `repo_root` at line 1 column 20"},
      {"{\"schema_version\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"{\"schema_version\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"{\"schema_version\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {"{\"schema_version\":1e0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {"{\"schema_version\":\"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {"{\"schema_version\":null}", "invalid type: null, expected u32 at line 1 column 22"},
      {"{\"schema_version\":[1]}", "invalid type: sequence, expected u32 at line 1 column 18"},
      {"{\"schema_version\":01}", "invalid number at line 1 column 20"},
      {"{\"schema_version\":1.}", "invalid number at line 1 column 21"},
      {"{\"schema_version\":-}", "invalid number at line 1 column 20"},
      {"{\"schema_version\":+1}", "expected value at line 1 column 19"},
      {"{\"schema_version\":1e999}", "number out of range at line 1 column 23"},
      {"{\"schema_version\"1}", "expected `:` at line 1 column 18"},
      {"{\"schema_version\":1 2}", "expected `,` or `}` at line 1 column 21"},
      {"{\"schema_version\":1,}", "trailing comma at line 1 column 21"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"schema_version\":1,3}", "key must be a string at line 1 column 21"},
      {"{\"schema_version\":1", "EOF while parsing an object at line 1 column 19"},
      {"{\"schema_version\":1,", "EOF while parsing a value at line 1 column 20"},
      {"{\"schema_version\":1,\"schema_version\":1}",
       "duplicate field `schema_version` at line 1 column 36"},
      {"{\"schema_version\":null,\"schema_version\" :1}", "invalid type: null, expected u32 at line 1 column 22"},
      {"{\"repo_root\":null,\"repo_root\" :1}", "invalid type: null, expected a string at line 1 column 17"},
      {"{\"repo_root\":\"a\",\"repo_root\" :1}", "duplicate field `repo_root` at line 1 column 29"},
      {"{\"repo_root\":\"a\\q\"}", "invalid escape at line 1 column 17"},
      {"{\"repo_root\":\"a\\u12G4\"}", "invalid escape at line 1 column 20"},
      {"{\"repo_root\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 20"},
      {"{\"repo_root\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 21"},
      {"{\"repo_root\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 26"},
      {"{\"repo_root\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {"{\"repo_root\":\"ab", "EOF while parsing a string at line 1 column 16"},
      {"{\"repo_root\":\"a\xff" "b\"}", "invalid unicode code point at line 1 column 16"},
      {"{\"x\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"Repo_Root\":\"a\",\"schema_version\":1,\"state_path\":\"p\",\"receipts\":[],\"updated_at_ms\":0}",
       "missing field `repo_root` at line 1 column 85"},
      {"{\"receipts\":null}", "invalid type: null, expected a sequence at line 1 column 16"},
      {"{\"receipts\":{}}", "invalid type: map, expected a sequence at line 1 column 12"},
      {"{\"receipts\":[1,]}", "invalid type: integer `1`, expected struct MissionControlMergeReceipt at line 1 column 14"},
      {"{\"receipts\":[" + std::string(kReceipt) + ",]}",
       fmt::format("trailing comma at line 1 column {}", 13 + kReceipt.size() + 2)},
      {"{\"receipts\":[", "EOF while parsing a list at line 1 column 13"},
      {"{\"receipts\":[null]}",
       "invalid type: null, expected struct MissionControlMergeReceipt at line 1 column 17"},
      {"{\"updated_at_ms\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {"{\"updated_at_ms\":-0}", "invalid type: floating point `-0.0`, expected i64 at line 1 column 19"},
      {"{\"updated_at_ms\":-9223372036854775809}",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 37"},
      {"[1,\"/r\",\"p\",[]]", "invalid length 4, expected struct MissionControlMergeReceiptsFile with 5 elements at line 1 column 15"},
      {"[1,\"/r\",\"p\",[],0,9]", "trailing characters at line 1 column 18"},
      {"[1,\"/r\",\"p\",[],0,]", "trailing comma at line 1 column 18"},
      {"[1,\"/r\",\"p\",[],0", "EOF while parsing a list at line 1 column 16"},
      {"[1 \"/r\"]", "expected `,` or `]` at line 1 column 4"},
      {"{\"schema_version\":1,\"repo_root\":\"/r\",\"state_path\":\"p\",\"receipts\":[],\"updated_at_ms\":0} {}",
       "trailing characters at line 1 column 88"},
      {"{\"runs\":[],\"schema_version\":1,\"repo_root\":\"/r\",\"state_path\":\"p\",\"updated_at_ms\":0}",
       "missing field `receipts` at line 1 column 82"},
      // Line feeds alone count lines; columns count bytes.
      {"{\r\n\"schema_version\": 1,\r\n\"repo_root\": \"é\" ,\r\n}",
       "trailing comma at line 4 column 1"},
      {receipts_with(R"({"status":"merged","summary":"s","payload":{},"created_at_ms":5})"),
       "missing field `id` at line 1 column 130"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<F>(c.text), c.error) << c.text;
}

TEST(StateFileDecoding, EnvelopeFormsAndUnknownKeys) {
  using F = MissionControlMergeReceiptsFile;
  auto a = decode_state_file<F>("[1,\"/r\",\"p\",[],0]");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->repo_root, "/r");
  EXPECT_TRUE(a->receipts.empty());
  // Keys in any order, unknown keys of any kind (nested deeply) dropped, schema 2 decoded.
  auto b = decode_state_file<F>(
      R"({"extra":{"a":[[[[{"b":null}]]]],"c":1e999},"updated_at_ms":-3,"receipts":[],"state_path":"p",)"
      R"("repo_root":"/r","schema_version":2,"extra2":"x"})"
      "\n");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->schema_version, 2u);
  EXPECT_EQ(b->updated_at_ms, -3);
  // A repeated unknown key is accepted.
  EXPECT_TRUE(decode_state_file<F>(receipts_with("").insert(1, R"("x":1,"x":2,)")));
}

TEST(StateFileDecoding, RecordFieldRules) {
  using F = MissionControlMergeReceiptsFile;
  auto r = decode_state_file<F>(receipts_with(kReceipt));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->receipts.size(), 1u);
  EXPECT_FALSE(r->receipts[0].decision_id);
  EXPECT_FALSE(r->receipts[0].note);
  EXPECT_EQ(r->receipts[0].payload, json::object());

  struct Case {
    std::string record;
    std::string error_start;  // "" when it decodes
  };
  const Case cases[] = {
      {R"({"id":"a","status":"x","summary":"s","payload":null,"created_at_ms":-5})", ""},
      {R"({"id":"a","status":"x","summary":"s","created_at_ms":5})", "missing field `payload`"},
      {R"({"id":"a","status":"x","summary":"s","payload":{},"created_at_ms":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"a","status":"x","summary":"s","payload":{},"created_at_ms":"5"})",
       "invalid type: string \"5\", expected i64"},
      {R"({"id":"a","status":"x","summary":"s","payload":{},"created_at_ms":null})",
       "invalid type: null, expected i64"},
      {R"({"id":"a","Status":"x","summary":"s","payload":{},"created_at_ms":5})", "missing field `status`"},
      {R"({"id":"a","note":null,"note":"n","status":"x","summary":"s","payload":{},"created_at_ms":5})",
       "duplicate field `note`"},
      {R"({"id":"a","status":"x","summary":" s ","payload":{"b":1,"a":{"z":[1,2.5,"x",true]}},"created_at_ms":5,"lesson":1})",
       ""},
      {R"(["a","x",null,null,"s",null,null,{},5])", ""},
      {R"(["a","x",null,null,"s",null,null,{}])",
       "invalid length 8, expected struct MissionControlMergeReceipt with 9 elements"},
  };
  for (const auto& c : cases) {
    const std::string err = decode_error<F>(receipts_with(c.record));
    if (c.error_start.empty()) EXPECT_EQ(err, "(decoded)") << c.record;
    else EXPECT_TRUE(err.starts_with(c.error_start + " at line 1 column ")) << c.record << "\n" << err;
  }
}

TEST(StateFileDecoding, CompletionRunDefaultsAndArrayLengths) {
  using F = MissionControlCompletionRunsFile;
  auto runs = [](std::string_view run) {
    return std::string(R"({"schema_version":1,"repo_root":"/r","state_path":"p","runs":[)") +
           std::string(run) + R"(],"updated_at_ms":0})";
  };
  const std::string object =
      R"({"id":"run-1","title":"t","outcome":"o","risk_level":"light","status":"intake","current_phase":"intent",)"
      R"("required_controls":["DIRECTIVE","GATE"],"human_approval_required":false,"next_actions":[],"created_at_ms":1,"updated_at_ms":2})";
  auto r = decode_state_file<F>(runs(object));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->runs[0].worker_packets.empty());
  EXPECT_FALSE(r->runs[0].source_request);

  auto with = [&](std::string_view extra) {
    std::string o = object;
    o.insert(1, extra);
    return runs(o);
  };
  EXPECT_TRUE(decode_error<F>(with(R"("worker_packets":null,)")).starts_with("invalid type: null, expected a sequence"));
  EXPECT_TRUE(decode_error<F>(with(R"("worker_packets":["x"],)"))
                  .starts_with("invalid type: string \"x\", expected struct MissionControlCompletionWorkerPacket"));
  EXPECT_TRUE(decode_error<F>(with(R"("human_approval_required":1,)"))
                  .starts_with("invalid type: integer `1`, expected a boolean"));
  EXPECT_TRUE(decode_error<F>(with(R"("human_approval_required":true,)")).starts_with("duplicate field"));
  EXPECT_TRUE(decode_error<F>(with(R"("source_request":"",)")) == "(decoded)");
  std::string no_phase = object;
  no_phase.replace(no_phase.find(R"("current_phase":"intent",)"), 25, "");
  EXPECT_TRUE(decode_error<F>(runs(no_phase)).starts_with("missing field `current_phase`"));

  // The defaulted third position still counts: two elements report 3, eleven report 12.
  EXPECT_TRUE(decode_error<F>(runs(R"(["a","b"])"))
                  .starts_with("invalid length 3, expected struct MissionControlCompletionRun with 14 elements"));
  EXPECT_TRUE(decode_error<F>(runs(R"(["a","b",null,"o","l","s","p",[],true,[],null])"))
                  .starts_with("invalid length 12, expected struct MissionControlCompletionRun with 14 elements"));
  EXPECT_EQ(decode_error<F>(runs(R"(["a","b",null,"o","l","s","p",[],true,[],null,[],1,2])")), "(decoded)");
}

TEST(StateFileDecoding, RegistryAndVerificationRunValueKinds) {
  auto registry = [](std::string_view worker) {
    return std::string(R"({"schema_version":1,"repo_root":"/r","registry_path":"p","workers":[)") +
           std::string(worker) + R"(],"updated_at_ms":0})";
  };
  using R = MissionControlRegistryFile;
  EXPECT_TRUE(decode_error<R>(registry(R"(["w",null,null,null,"odd",null,false,null,null,null,1])"))
                  .starts_with("invalid length 11, expected struct MissionControlRegistryWorker with 12 elements"));
  auto ok = decode_state_file<R>(registry(R"(["w",null,null,null,"odd",null,false,null,null,null,1,2])"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(ok->workers[0].branch);
  EXPECT_TRUE(decode_error<R>(registry(R"(["w",null,null,null,"s",null,"yes",null,null,null,1,2])"))
                  .starts_with("invalid type: string \"yes\", expected a boolean"));

  using V = MissionControlVerificationRunsFile;
  auto run = [](std::string_view exit_code, std::string_view duration) {
    return std::string(R"({"schema_version":1,"repo_root":"/r","state_path":"p","runs":[{"id":"v","command":"c","argv":[],"cwd":"/","status":"failed",)") +
           (exit_code.empty() ? "" : "\"exit_code\":" + std::string(exit_code) + ",") +
           "\"duration_ms\":" + std::string(duration) +
           R"(,"stdout_tail":"","stderr_tail":"","evidence_markdown":"","created_at_ms":1}],"updated_at_ms":0})";
  };
  struct Case {
    std::string exit_code, duration, error_start;
  };
  const std::string max128 = "340282366920938463463374607431768211455";
  const Case cases[] = {
      {"", "0", ""},
      {"null", max128, ""},
      {"2147483648", "1", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483648", "1", ""},
      {"", "007", "invalid number"},
      {"", "-1", "number out of range"},
      {"", "\"5\"", "invalid number"},
      {"", "null", "invalid number"},
      {"", "340282366920938463463374607431768211456", "number out of range"},
      {"", "1.5", "expected `,` or `}`"},
  };
  for (const auto& c : cases) {
    const std::string err = decode_error<V>(run(c.exit_code, c.duration));
    if (c.error_start.empty()) EXPECT_EQ(err, "(decoded)") << c.duration;
    else EXPECT_TRUE(err.starts_with(c.error_start + " at line 1 column ")) << c.duration << "\n" << err;
  }
  // The whole 128-bit range is written back unchanged.
  auto big = decode_state_file<V>(run("", max128));
  ASSERT_TRUE(big);
  auto text = encode_state_file(*big);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"duration_ms\": " + max128 + ","), std::string::npos);
  EXPECT_EQ(decode_state_file<V>(*text), big);
}

std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(StateFileDecoding, DepthBudgetAndDeepInput) {
  using F = MissionControlMergeReceiptsFile;
  // The envelope (1), the receipts array (2) and the record (3): a payload nested to 124 more
  // levels reaches 127 and decodes; one level more fails.
  auto with_payload = [](std::size_t depth) {
    std::string rec(kReceipt);
    rec.replace(rec.find("\"payload\":{}"), 12, "\"payload\":" + nested(depth));
    return receipts_with(rec);
  };
  EXPECT_EQ(decode_error<F>(with_payload(124)), "(decoded)");
  EXPECT_TRUE(decode_error<F>(with_payload(125)).starts_with("recursion limit exceeded at line 1 column "));
  // A million brackets: under a known key, a payload or an unknown key, never a crash.
  const std::string deep = nested(1'000'000);
  EXPECT_TRUE(decode_error<F>("{\"receipts\":" + deep + "}").starts_with("invalid type: sequence, expected a string"));
  EXPECT_TRUE(decode_error<F>(receipts_with("{\"payload\":" + deep + "}")).starts_with("recursion limit exceeded"));
  EXPECT_TRUE(decode_error<F>("{\"unknown\":" + deep + "}").starts_with("missing field `schema_version`"));
  EXPECT_TRUE(decode_error<F>("{\"unknown\":" + std::string(1'000'000, '[') + "}")
                  .starts_with("expected value"));
  EXPECT_TRUE(decode_error<F>(deep).starts_with("invalid type: sequence, expected u32"));
  // Deep arrays of strings under a known key spend the budget too.
  EXPECT_TRUE(decode_error<MissionControlReviewFindingsFile>(
                  R"({"findings":[{"evidence":)" + nested(1'000'000, "\"e\"") + "}]}")
                  .starts_with("invalid type: sequence, expected a string"));
}

TEST(StateFileWriting, PrettyDeclaredOrderSortedPayloadAndRoundTrip) {
  MissionControlMergeReceiptsFile file;
  file.repo_root = "/r";
  file.state_path = ".veskel/mission-control/merge-receipts.json";
  file.updated_at_ms = 7;
  MissionControlMergeReceipt r;
  r.id = "merge-receipt-merged-1";
  r.status = "merged";
  r.merge_commit = "abc1234";
  r.summary = "tab\t\"quote\" \x01 ü";
  r.payload = json::parse(R"({"b":1,"a":[],"c":{}})");
  r.created_at_ms = 1;
  file.receipts.push_back(r);
  auto text = encode_state_file(file);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({
  "schema_version": 1,
  "repo_root": "/r",
  "state_path": ".veskel/mission-control/merge-receipts.json",
  "receipts": [
    {
      "id": "merge-receipt-merged-1",
      "status": "merged",
      "decision_id": null,
      "merge_commit": "abc1234",
      "summary": "tab\t\"quote\" \u0001 ü",
      "verification_summary": null,
      "note": null,
      "payload": {
        "a": [],
        "b": 1,
        "c": {}
      },
      "created_at_ms": 1
    }
  ],
  "updated_at_ms": 7
})");
  EXPECT_EQ(decode_state_file<MissionControlMergeReceiptsFile>(*text + "\n"), file);
  file.receipts[0].note = std::string("\xff");
  EXPECT_FALSE(encode_state_file(file));
}

TEST(ArgumentDecoding, DraftRules) {
  using D = MissionControlReissueEventDraft;
  struct Case {
    json value;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), "missing field `kind`"},
      {{{"kind", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"summary", nullptr}, {"kind", true}}, "invalid type: boolean `true`, expected a string"},
      {{{"kind", "k"}, {"summary", "s"}}, "missing field `payload`"},
      {{{"kind", "k"}, {"summary", "s"}, {"payload", nullptr}, {"workerId", 3}, {"Kind", 1}}, "(decoded)"},
      {json::parse(R"(["k",null,null,null,"s",null,{}])"), "(decoded)"},
      {json::parse(R"(["k",null,null,null,"s",null])"),
       "invalid length 6, expected struct MissionControlReissueEventDraft with 7 elements"},
      {json::parse(R"(["k",null,null,null,"s",null,{},1])"), "invalid length 8, expected fewer elements in array"},
      {json::parse(R"([1,null,null,null,"s",null,{},1])"), "invalid type: integer `1`, expected a string"},
      {"text", "invalid type: string \"text\", expected struct MissionControlReissueEventDraft"},
      {1.5, "invalid type: floating point `1.5`, expected struct MissionControlReissueEventDraft"},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_error<D>(c.value), c.error) << c.value.dump();

  auto d = decode_argument<D>({{"kind", "k"}, {"summary", " s "}, {"payload", {{"b", 1}, {"a", 2}}}, {"workerId", "w"}});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->worker_id);
  EXPECT_EQ(d->summary, " s ");
  EXPECT_EQ(d->payload.dump(), R"({"a":2,"b":1})");

  EXPECT_EQ(arg_error<MissionControlMergeReceiptDraft>({{"status", nullptr}, {"summary", "s"}, {"payload", {}}}),
            "invalid type: null, expected a string");
  EXPECT_EQ(arg_error<MissionControlMergeDecisionDraft>(nullptr),
            "invalid type: null, expected struct MissionControlMergeDecisionDraft");
  EXPECT_EQ(arg_error<MissionControlHumanAcceptanceDraft>(
                {{"status", "s"}, {"target_kind", "t"}, {"summary", "s"}, {"payload", {}}, {"evidence", {"a", 2}}}),
            "invalid type: integer `2`, expected a string");
}

TEST(ArgumentDecoding, UpdatesPacketsAndDepth) {
  auto empty = decode_argument<MissionControlCompletionRunUpdate>(json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, MissionControlCompletionRunUpdate{});
  auto list = decode_argument<MissionControlCompletionRunUpdate>({{"next_actions", json::array()}});
  ASSERT_TRUE(list && list->next_actions);
  EXPECT_TRUE(list->next_actions->empty());
  EXPECT_EQ(arg_error<MissionControlRegistryWorkerUpdate>({{"result_doc_received", "yes"}}),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(arg_error<MissionControlRegistryWorkerUpdate>({{"result_doc_received", 1}}),
            "invalid type: integer `1`, expected a boolean");

  using D = MissionControlCompletionRunDraft;
  auto five = decode_argument<D>(json::parse(R"(["t",null,"o",null,null])"));
  ASSERT_TRUE(five);
  EXPECT_TRUE(five->worker_packets.empty());
  EXPECT_EQ(arg_error<D>(json::parse(R"(["t",null,"o"])")),
            "invalid length 3, expected struct MissionControlCompletionRunDraft with 6 elements");
  EXPECT_EQ(arg_error<D>({{"title", "t"}, {"outcome", "o"}, {"worker_packets", nullptr}}),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(arg_error<D>({{"title", "t"}, {"outcome", "o"}, {"worker_packets", {"x"}}}),
            "invalid type: string \"x\", expected struct MissionControlCompletionWorkerPacket");
  EXPECT_EQ(arg_error<D>({{"title", "t"},
                          {"outcome", "o"},
                          {"worker_packets",
                           {{{"id", "p"}, {"title", "t"}, {"focus", "f"}, {"risk_level", "light"},
                             {"suggested_files", json::array()}, {"acceptance", json::array()}}}}}),
            "missing field `prompt`");

  // The payload is copied whole, so its depth is measured first.
  // (Built by parsing and moved in: copying a deep document is itself recursive.)
  auto draft_with = [](std::size_t depth) {
    json draft = {{"kind", "k"}, {"summary", "s"}};
    draft["payload"] = json::parse(std::string(depth, '[') + std::string(depth, ']'));
    return draft;
  };
  EXPECT_EQ(arg_error<MissionControlReissueEventDraft>(draft_with(1'000'000)), "recursion limit exceeded");
  EXPECT_EQ(arg_error<MissionControlReissueEventDraft>(draft_with(126)), "(decoded)");
  EXPECT_EQ(arg_error<MissionControlReissueEventDraft>(draft_with(127)), "recursion limit exceeded");
}

}  // namespace

}  // namespace records_test

// The fuzz target's entry point, replayed over every input it kept.
#include "../fuzz/mission_state_fuzz.cpp"

namespace records_test {

namespace {

TEST(MissionStateFuzzRegressions, ReplayCorpus) {
  const auto dir = std::filesystem::path(PLORIN_TEST_SOURCE_DIR) / "fixtures/missions/fuzz_regressions";
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    ++n;
  }
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace records_test
