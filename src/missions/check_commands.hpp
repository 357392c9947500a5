// A repository's own check commands (its tests, type checks, linters) as the code panel's
// run-button detection finds them in its build files. The detection lives with the code panel,
// above this module, so the mission commands are handed it as a `CheckDetector`; the drawer's
// buttons and the missions' checks thus come from one place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parallel_mission {

struct DetectedCheck {
  std::string label;              // the run button's label ("test", "pytest", "go test", …)
  std::string command;            // the text the verification runner accepts for it
  std::vector<std::string> argv;  // fixed words, run without a shell
  std::vector<std::string> setup;  // commands a verification script runs before it (CMake's
                                   // configure and build), in order
  std::string language;           // python, node, rust, go, cmake, make
  bool runs_tests = false;        // a test suite, rather than a linter or a type check
};

struct RepositoryChecks {
  std::vector<DetectedCheck> checks;  // in detection order
  // The first kind of project found (its build file), whether or not it gave a check.
  std::optional<std::string> project_language;
  bool ctest = false;  // the top CMakeLists.txt enables testing
};

// Reads only the given folder's files; never runs anything.
using CheckDetector = std::function<RepositoryChecks(const std::filesystem::path& folder)>;

// The check a verification script runs: the first that runs tests, else the first; none for
// an empty list.
const DetectedCheck* primary_check(const std::vector<DetectedCheck>& checks);

}  // namespace parallel_mission
