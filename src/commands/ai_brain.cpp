// Command rows of the AI-brain service: its client and its launcher.
#include "commands/dispatcher.hpp"

namespace commands {
namespace {

constexpr CommandRow kRows[] = {
    {"ai_brain_classify", Mode::Sync, not_implemented},
    {"ai_brain_classify_fewshot", Mode::Sync, not_implemented},
    {"ai_brain_health", Mode::Sync, not_implemented},
    {"ai_brain_rank", Mode::Sync, not_implemented},
    {"ai_brain_start", Mode::Sync, not_implemented},
    {"ai_brain_status", Mode::Sync, not_implemented},
    {"ai_brain_stop", Mode::Sync, not_implemented},
};

}  // namespace

std::span<const CommandRow> ai_brain_rows() { return kRows; }

}  // namespace commands
