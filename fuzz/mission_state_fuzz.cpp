// Fuzz entry for the mission state decoder and writer: the input is decoded as every envelope
// and, parsed as JSON, as every draft and update. Built with libFuzzer (fuzz/CMakeLists.txt)
// and replayed over the kept regression inputs by the unit tests, so both run this function.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "missions/records.hpp"

namespace mission_state_fuzz {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mission_state_fuzz invariant failed: %s\n", what);
    std::abort();
  }
}

// " at line {} column {}" closing the message, both numbers decimal, line at least 1.
inline bool ends_with_position(std::string_view text) {
  const auto at = text.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + 9);
  const auto col = rest.find(" column ");
  if (col == std::string_view::npos || col == 0) return false;
  for (char c : rest.substr(0, col))
    if (c < '0' || c > '9') return false;
  if (rest.substr(0, col) == "0") return false;
  rest.remove_prefix(col + 8);
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

template <class File>
void envelope(std::string_view input) {
  auto file = parallel_mission::decode_state_file<File>(input);
  if (!file) {
    require(file.error().line >= 1, "a file error has a position");
    require(ends_with_position(file.error().text()), "a file error ends with its position");
    return;
  }
  auto text = parallel_mission::encode_state_file(*file);
  // Decoded text is valid UTF-8 (the escapes are checked), so it can always be written.
  require(text.has_value(), "a decoded envelope can be written");
  auto again = parallel_mission::decode_state_file<File>(*text + "\n");
  require(again.has_value(), "a written envelope decodes");
  require(*again == *file, "write-then-decode gives the same envelope");
  (void)parallel_mission::to_wire(*file);
}

template <class T>
void argument(const nlohmann::json& value) {
  auto r = parallel_mission::decode_argument<T>(value);
  if (!r) {
    require(!r.error().empty(), "an argument error has a message");
    // One of the content forms, never a syntax message (the value is already parsed) and so
    // never a position of its own.
    const std::string& e = r.error();
    require(e.starts_with("missing field `") || e.starts_with("invalid type: ") ||
                e.starts_with("invalid value: ") || e.starts_with("invalid length ") ||
                e == "recursion limit exceeded",
            "an argument error is a content error");
  }
}

}  // namespace mission_state_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mission_state_fuzz;
  using namespace parallel_mission;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  envelope<MissionControlRegistryFile>(input);
  envelope<MissionControlCompletionRunsFile>(input);
  envelope<MissionControlVerificationRunsFile>(input);
  envelope<MissionControlWorktreeCleanupReceiptsFile>(input);
  envelope<MissionControlReviewSnapshotsFile>(input);
  envelope<MissionControlMergeDecisionsFile>(input);
  envelope<MissionControlMergeReceiptsFile>(input);
  envelope<MissionControlReviewFindingsFile>(input);
  envelope<MissionControlReissueEventsFile>(input);
  envelope<MissionControlExternalApprovalsFile>(input);
  envelope<MissionControlExecutionReceiptsFile>(input);
  envelope<MissionControlHumanAcceptancesFile>(input);
  envelope<MissionControlLearningEventsFile>(input);

  // As the dispatcher hands arguments over: parsed, then decoded.
  const auto value = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    argument<MissionControlCompletionWorkerPacket>(value);
    argument<MissionControlCompletionRunDraft>(value);
    argument<MissionControlCompletionRunUpdate>(value);
    argument<MissionControlReviewSnapshotDraft>(value);
    argument<MissionControlMergeDecisionDraft>(value);
    argument<MissionControlMergeReceiptDraft>(value);
    argument<MissionControlReviewFindingDraft>(value);
    argument<MissionControlReissueEventDraft>(value);
    argument<MissionControlLearningEventDraft>(value);
    argument<MissionControlHumanAcceptanceDraft>(value);
    argument<MissionControlExecutionReceiptDraft>(value);
    argument<MissionControlExternalApprovalDraft>(value);
    argument<MissionControlWorktreeCleanupReceiptDraft>(value);
    argument<MissionControlRegistryWorkerUpdate>(value);
  }
  return 0;
}
