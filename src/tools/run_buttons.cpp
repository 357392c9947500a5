/*
 * Works out from the marker files in a project folder which commands to offer as buttons and which
 * to use as checks; it reads files but runs nothing. Detection passes one collector through the
 * package.json, Cargo, Make, Go, Python and CMake rules in a fixed order. That order matters: the
 * first rule that matches names the project's language, and the Makefile rule stops on a count
 * that includes the buttons added before it. Buttons carry shell text, while checks also carry an
 * argument list, so the two differ wherever quoting is needed. Marker files are tested for type
 * and place before they are opened.
 */
#include "tools/run_buttons.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "agents/transcript_text.hpp"
#include "support/text.hpp"

namespace code_panel {
namespace {

namespace fs = std::filesystem;
namespace pm = parallel_mission;

constexpr std::size_t kMaxScripts = 16;
// Compared with the count of all buttons collected so far, not just those for make.
constexpr std::size_t kMakeStop = 40;
// What is read of a marker file, and how many entries of a folder are looked at.
constexpr std::size_t kMarkerBytes = 1 << 20;
constexpr std::size_t kFolderEntries = 4096;

// An entry of the given type (links followed) whose real place is still inside the folder; a
// link that leads out of the granted folder counts as absent.
bool present_as(const fs::path& folder, const fs::path& name, mode_t type) {
  const fs::path p = folder / name;
  struct stat st {};
  // The type is tested before anything is opened: opening a FIFO with a marker's name could block.
  if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  // A path that cannot be resolved counts as absent, just like one that resolves outside the
  // folder.
  return !ec && paths::is_within(folder, real);
}

bool present(const fs::path& folder, const fs::path& name) { return present_as(folder, name, S_IFREG); }
bool folder_present(const fs::path& folder, const fs::path& name) { return present_as(folder, name, S_IFDIR); }

bool exists_at(const fs::path& p) {
  struct stat st {};
  // Does not follow links, so a dangling link also exists here; neither type nor place is checked.
  return ::lstat(p.c_str(), &st) == 0;
}

// Returns nothing when the file cannot be opened, a read fails or the bytes are not valid UTF-8.
// An empty file gives an empty text.
std::optional<std::string> read_text(const fs::path& p, std::size_t limit = std::string::npos) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s;
  if (limit == std::string::npos) {
    s.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    s.resize(limit);
    in.read(s.data(), static_cast<std::streamsize>(limit));
    // A file shorter than the limit sets eof and fail but not bad, so the text is cut to what was
    // read and still accepted.
    s.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad() || !text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The names of a folder's entries, at most kFolderEntries of them, in byte order.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened gives an empty list, and an error on the way ends the list with
  // the names met so far.
  for (; !ec && it != fs::directory_iterator() && names.size() < kFolderEntries; it.increment(ec))
    names.push_back(it->path().filename().native());
  // Directory order is unspecified; sorting makes the result repeatable. The cap applies before
  // this, so in a larger folder the directory order decides which names are kept.
  std::sort(names.begin(), names.end());
  return names;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Characters that a shell takes literally, so a word made of them needs no quotes.
bool plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(":._@/+-").find(c) != std::string_view::npos;
}

// The empty word is not plain: unquoted, it would vanish from a command line.
bool plain_word(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), plain_word_char); }

// Narrower than plain_word_char: targets such as "out/app" or "$(BIN)" contain other characters
// and get no button.
bool make_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// What the rules below collect, in the order they run.
struct Collector {
  Detection out;
  // Buttons are not compared with earlier ones; only checks are kept unique.
  void button(std::string label, std::string command) { out.buttons.push_back({std::move(label), std::move(command)}); }
  void check(std::string label, std::vector<std::string> argv, std::string language, bool runs_tests,
             std::vector<std::string> setup = {}) {
    // Joined without quoting, so callers must pass arguments that the shell reads unchanged. Where
    // quoting is needed, check_as takes the command text separately.
    std::string command = text::join(argv, " ");
    check_as(std::move(label), std::move(command), std::move(argv), std::move(language), runs_tests, std::move(setup));
  }
  // Checks are identified by their command text; for a repeated command the first entry stays and
  // the later label, setup and flags are dropped.
  void check_as(std::string label, std::string command, std::vector<std::string> argv, std::string language,
                bool runs_tests, std::vector<std::string> setup = {}) {
    // A Makefile may define a target twice: one check of each text.
    for (const auto& known : out.checks.checks)
      if (known.command == command) return;
    out.checks.checks.push_back(
        {std::move(label), std::move(command), std::move(argv), std::move(setup), std::move(language), runs_tests});
  }
  void kind(const char* language) {
    // The first rule to match sets the language, so a folder with both package.json and go.mod is
    // "node".
    if (!out.checks.project_language) out.checks.project_language = language;
  }
};

// A package script that checks the project: its tests, a type check or a linter.
bool is_check_script(std::string_view name) {
  return name == "test" || name == "check" || name == "typecheck" || name == "lint" || name.starts_with("test:") ||
         name.starts_with("check:");
}

void package_scripts(const fs::path& folder, Collector& c) {
  if (!present(folder, "package.json")) return;
  // Set on the file's presence alone, so a package.json that does not parse still marks a node
  // project.
  c.kind("node");
  auto body = read_text(folder / "package.json");
  if (!body) return;
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested on the next
  // line.
  const auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  const auto it = doc.find("scripts");
  if (it == doc.end() || !it->is_object()) return;
  const std::string runner = js_runner(folder);
  std::vector<std::string> names;
  for (const auto& [name, value] : it->items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::size_t kept = 0;
  for (const auto& name : names) {
    // The cap counts the buttons made: names skipped for control characters do not use it up, and
    // the first 16 others in byte order are kept.
    if (kept == kMaxScripts) break;
    // Typed into a shell: a newline would run what follows it at once.
    if (has_control(name)) continue;
    // A script named "build app" becomes npm run 'build app', so the shell passes it as one
    // argument.
    c.button(name, runner + " " + shell_word(name));
    ++kept;
    // The check's command is joined without quotes, so a script such as "test:a b" gets a button
    // but no check.
    if (!is_check_script(name) || !plain_word(name)) continue;
    const bool tests = name == "test" || name.starts_with("test:");
    // Each runner's own form for "test"; yarn's built-in "check" would shadow the script.
    std::vector<std::string> argv;
    if (runner == "pnpm") argv = {"pnpm", name};
    else if (runner == "yarn") argv = name == "check" ? std::vector<std::string>{"yarn", "run", name}
                                                      : std::vector<std::string>{"yarn", name};
    else argv = name == "test" ? std::vector<std::string>{"npm", "test"} : std::vector<std::string>{"npm", "run", name};
    c.check(name, std::move(argv), "node", tests);
  }
}

void make_targets(const fs::path& folder, Collector& c) {
  if (!present(folder, "Makefile")) return;
  c.kind("make");
  auto body = read_text(folder / "Makefile");
  if (!body) return;
  std::string_view rest = *body;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a final newline, this leaves nothing and ends the loop after the last line.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Indented lines are taken as recipe lines or continuations, where a colon does not introduce
    // a target.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    // Passes over assignments such as "CC := gcc", whose colon would otherwise look like a rule.
    // Rule lines containing "=" are passed over as well.
    if (line.find('=') != std::string_view::npos) continue;
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string target(transcript_text::trim(line.substr(0, colon)));
      // The leading dot rules out special targets such as .PHONY. A line with several targets, "a
      // b: c", fails the character test because of the space.
      if (!target.empty() && target.front() != '.' &&
          std::all_of(target.begin(), target.end(), make_target_char)) {
        const std::string label = "make " + target;
        c.button(label, label);
        if (target == "test" || target == "check") c.check(label, {"make", target}, "make", target == "test");
      }
    }
    // Package scripts and cargo add at most 16 + 4 buttons before this rule, so at least 21
    // targets fit before the count reaches 41 and the loop stops.
    if (c.out.buttons.size() > kMakeStop) break;
  }
}

// test_*.py and *_test.py files directly in a folder.
struct TestFiles {
  bool prefixed = false;  // test_*.py, which unittest's default pattern finds
  bool suffixed = false;  // *_test.py, which it does not
  bool any() const { return prefixed || suffixed; }
};

TestFiles test_files_in(const fs::path& folder, const fs::path& dir) {
  TestFiles t;
  for (const auto& name : entry_names(folder / dir)) {
    const bool prefixed = name.starts_with("test_") && name.ends_with(".py");
    // "_test.py" is itself 8 characters long, so a longer name is needed for something to stand
    // before it.
    const bool suffixed = name.size() > 8 && name.ends_with("_test.py");
    // The cheap name tests come first; present() then rules out folders and links leading outside.
    if ((prefixed || suffixed) && present(folder, dir / name)) {
      // A name such as "test_a_test.py" sets both flags.
      t.prefixed = t.prefixed || prefixed;
      t.suffixed = t.suffixed || suffixed;
    }
  }
  return t;
}

bool file_mentions(const fs::path& folder, const fs::path& name, std::string_view needle) {
  if (!present(folder, name)) return false;
  // A plain substring search over the first 1 MiB; a missing or unreadable file counts as not
  // mentioning the text.
  const auto body = read_text(folder / name, kMarkerBytes);
  return body && body->find(needle) != std::string::npos;
}

void python(const fs::path& folder, Collector& c) {
  const auto names = entry_names(folder);
  std::vector<std::string> requirements;
  bool top_py = false, top_tests = false;
  for (const auto& name : names) {
    if (name.starts_with("requirements") && name.ends_with(".txt") && present(folder, name))
      requirements.push_back(name);
    else if (name.ends_with(".py") && name.size() > 3 && present(folder, name)) {
      top_py = true;
      // Uses the looser prefix "test", as unittest's own default pattern test*.py does.
      top_tests = top_tests || name.starts_with("test");
    }
  }
  std::optional<std::string> test_dir;
  TestFiles files;
  // "tests" is tried before "test", and the first that holds a matching file wins. A folder
  // without such files leaves test_dir empty, and the next one overwrites the flags.
  for (const char* dir : {"tests", "test"}) {
    if (!folder_present(folder, dir)) continue;
    files = test_files_in(folder, dir);
    if (files.any()) {
      test_dir = dir;
      break;
    }
  }
  // Any one of these signs is enough, even a single .py file at the top of the folder.
  const bool project = present(folder, "pyproject.toml") || present(folder, "setup.py") ||
                       present(folder, "setup.cfg") || !requirements.empty() || top_py || test_dir;
  if (!project) return;
  c.kind("python");

  bool pytest = present(folder, "pytest.ini") || present(folder, "conftest.py") ||
                present(folder, "tests/conftest.py") || present(folder, "test/conftest.py") ||
                file_mentions(folder, "pyproject.toml", "[tool.pytest") ||
                file_mentions(folder, "setup.cfg", "[tool:pytest]") || file_mentions(folder, "tox.ini", "[pytest]");
  // A substring is enough, so a line naming "pytest-cov" also selects pytest.
  for (const auto& r : requirements) pytest = pytest || file_mentions(folder, r, "pytest");
  if (pytest) {
    c.button("pytest", "python3 -m pytest");
    c.check("pytest", {"python3", "-m", "pytest"}, "python", true);
    // With pytest found, the unittest command is not offered as well.
    return;
  }
  // `python3 -m` puts the folder on sys.path, so tests importing the package from the root work;
  // plain discovery from the root skips a tests folder that is not a package.
  std::vector<std::string> argv{"python3", "-m", "unittest"};
  // Kept apart from argv because the quotes around the pattern belong in shell text only; in an
  // argument list they would become part of the pattern.
  std::string command;
  if (test_dir) {
    argv.insert(argv.end(), {"discover", "-s", *test_dir});
    command = text::join(argv, " ");
    if (!files.prefixed) {
      // The default pattern is test*.py; quoted so a shell does not expand it.
      argv.insert(argv.end(), {"-p", "*_test.py"});
      command += " -p '*_test.py'";
    }
  } else {
    command = text::join(argv, " ");
  }
  c.button("unittest", command);
  // Discovery from the root with no test file in sight would pass having run nothing: offered,
  // but not taken for the project's test suite.
  c.check_as("unittest", command, std::move(argv), "python", test_dir.has_value() || top_tests);
}

void cmake(const fs::path& folder, Collector& c) {
  if (!present(folder, "CMakeLists.txt")) return;
  c.kind("cmake");
  // The language is already set, but without tests enabled neither the buttons nor the check is
  // added.
  if (!cmake_enables_testing(folder)) return;
  c.out.checks.ctest = true;
  const std::string configure = "cmake -S . -B build", build = "cmake --build build";
  c.button("cmake configure", configure);
  c.button("cmake build", build);
  c.button("ctest", "ctest --test-dir build");
  // ctest works on a configured and built tree, so both commands go along as setup, in that order.
  c.check("ctest", {"ctest", "--test-dir", "build"}, "cmake", true, {configure, build});
}

// Upper case is missing because the text searched has already been lowered.
bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// `name` at `at` as a whole identifier, then optional blanks and "(": the position after it.
std::optional<std::size_t> call_at(std::string_view s, std::size_t at, std::string_view name) {
  // The position must not lie past the end of the text, or substr throws; the caller's loop stays
  // below the size.
  if (s.substr(at, name.size()) != name) return std::nullopt;
  // Rejects a match inside a longer name, such as the tail of "my_enable_testing(".
  if (at > 0 && ident_char(s[at - 1])) return std::nullopt;
  std::size_t i = at + name.size();
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  if (i >= s.size() || s[i] != '(') return std::nullopt;
  return i + 1;
}

}  // namespace

// The ordered type keeps label before command in the output.
nlohmann::ordered_json RunButton::to_json() const {
  nlohmann::ordered_json j;
  j["label"] = label;
  j["command"] = command;
  return j;
}

// Returns the words to put before a script name. When both lock files exist, pnpm wins; without
// either, npm is assumed.
std::string js_runner(const fs::path& folder) {
  if (exists_at(folder / "pnpm-lock.yaml")) return "pnpm";
  if (exists_at(folder / "yarn.lock")) return "yarn";
  return "npm run";
}

std::string shell_word(std::string_view name) {
  if (plain_word(name)) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    // Single quotes cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool cmake_enables_testing(const fs::path& folder) {
  if (!present(folder, "CMakeLists.txt")) return false;
  const auto body = read_text(folder / "CMakeLists.txt", kMarkerBytes);
  if (!body) return false;
  // Commands are case-insensitive; a comment runs from "#" to the end of its line.
  std::string s;
  s.reserve(body->size());
  bool comment = false;
  for (char ch : *body) {
    // The newline ends the comment and is itself kept, so words on either side of a comment do not
    // run together.
    if (ch == '\n') comment = false;
    else if (ch == '#') comment = true;
    if (comment) continue;
    // Lowering allows one comparison per command name, and turning "\r" into a newline leaves
    // fewer kinds of blank to skip. The unsigned cast is needed because tolower is undefined for
    // most negative values.
    s.push_back(ch == '\r' ? '\n' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  for (std::size_t at = 0; at < s.size(); ++at) {
    if (call_at(s, at, "enable_testing")) return true;
    if (auto open = call_at(s, at, "include")) {
      std::size_t i = *open;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
      // The character after the name is checked so that include(CTestUseLaunchers) is not taken
      // for include(CTest).
      if (s.substr(i, 5) == "ctest" && (i + 5 >= s.size() || !ident_char(s[i + 5]))) return true;
    }
  }
  return false;
}

// The rules add to one another, so a folder with several kinds of project gets the buttons of
// each. Moving a rule can change the reported language and how many make targets fit.
Detection detect(const fs::path& folder) {
  Collector c;
  package_scripts(folder, c);
  if (present(folder, "Cargo.toml")) {
    c.kind("rust");
    // Each verb becomes a button, but only "test" is also a check.
    for (const char* verb : {"build", "test", "run", "clippy"})
      c.button(verb, std::string("cargo ") + verb);
    c.check("test", {"cargo", "test"}, "rust", true);
  }
  make_targets(folder, c);
  if (present(folder, "go.mod")) {
    c.kind("go");
    c.button("go run", "go run .");
    c.button("go test", "go test ./...");
    c.button("go build", "go build ./...");
    c.check("go test", {"go", "test", "./..."}, "go", true);
  }
  python(folder, c);
  cmake(folder, c);
  // A member of a local object is not moved implicitly on return, so without std::move the lists
  // would be copied.
  return std::move(c.out);
}

std::vector<RunButton> detect_in(const fs::path& folder) { return detect(folder).buttons; }

// Runs the whole detection again, as detect_in does; a caller that needs both buttons and checks
// can call detect once.
pm::RepositoryChecks check_commands_in(const fs::path& folder) { return detect(folder).checks; }

std::expected<std::vector<RunButton>, std::string> detect_commands(
    paths::PathAllowlist& allowlist, const std::string& startup_id) {
  auto root = allowlist.authorize(startup_id);
  // Without authorization the folder is not looked at, and the allowlist's error is passed on
  // unchanged.
  if (!root) return std::unexpected(std::move(root.error()));
  return detect_in(*root);
}

}  // namespace code_panel
