#pragma once
// Phrase correction: one `claude -p` run on claude-sonnet-4-6 turns what a Korean-speaking
// engineer wants to say (Korean, an optional English draft, the situation, the story so far)
// into one natural English line and the reusable pieces worth banking. Nothing is stored or
// cached; every call starts its own process (150 s bound, the process group killed at the
// time-out). Safe on any thread.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/summary_cards.hpp"

namespace correct {

struct PhraseChunk {
  std::string chunk;
  std::string kind;  // passed through unchecked
  std::optional<std::string> pattern;
  std::string note;
};

struct Corrected {
  std::string line;
  std::vector<PhraseChunk> chunks;
  // {line, chunks: [{chunk, kind, pattern?, note}]} in that key order.
  nlohmann::ordered_json to_json() const;
};

// The probe of summarize::find_claude.
std::string find_claude();

// The prompt with the four values in their delimited fields (the caller has already defused
// ">>>" in `ko`, `en` and `context`).
std::string build_prompt(std::string_view ko, std::string_view en, std::string_view context,
                         std::string_view story);

// The model's reply: the first JSON object in it when it has a non-blank `line`, else the
// whole reply without surrounding quotes as the line and no chunks. `line` may come out empty.
Corrected parse_corrected(std::string_view reply);

// Errors: "nothing to correct", "could not run claude ({}). Is Claude Code installed + on
// PATH?", "claude -p timed out (150s)", "claude failed: {}", "claude returned non-JSON: {}",
// "claude error: {}", "claude returned nothing", "claude returned no corrected line".
std::expected<Corrected, std::string> correct_phrase(const std::string& ko, const std::string& en,
                                                     const std::string& context,
                                                     const std::optional<std::string>& story,
                                                     const summarize::RunSettings& settings = {});

}  // namespace correct
