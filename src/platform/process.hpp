// The program's own process: where its file is, and starting it afresh (the process plugin's
// restart, used after an update has replaced the file).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::process {

// Records the command line and resolves the program file (/proc/self/exe). Call once from
// `main`, before an update can replace the file: afterwards /proc/self/exe names the deleted
// old file, while the recorded path names the new one.
void remember(int argc, char** argv);

// The program file recorded by `remember` (or resolved now when it was not called).
std::filesystem::path executable();

// Replaces the process with a fresh run of the program file and the same arguments: queued log
// lines are written first, no descriptor beyond 0-2 survives, the signal mask is cleared.
// Returns only when exec fails, with the system's description.
std::expected<void, std::string> restart();

}  // namespace platform::process
