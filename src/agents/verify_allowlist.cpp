// The command check: what a claimed command must pass before it may run, and the allowlist of
// programs, sub-commands and options.
//
// The accepted argument vector is what runs, directly and without a shell. So the check
// refuses what a shell would have given meaning to (expansions, comments, sub-shells), rather
// than silently running a different command than the agent meant, and refuses per program the
// options that start other programs or write files.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "graph/graph_index.hpp"
#include "support/text.hpp"
#include "agents/verify.hpp"

namespace verify {
namespace {

using Argv = std::vector<std::string>;
using Check = std::expected<void, std::string>;

Check reject(std::string message) { return std::unexpected(std::move(message)); }

// One UTF-8 character at `i`: its code point (U+FFFD for a bad byte) and length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

std::string char_shown(char c) {
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\\': return "'\\\\'";
    case '\'': return "'\\''";
    default: return fmt::format("'{}'", c);
  }
}

constexpr std::string_view kShellMeta = "\n\r$&;<>\\`|";

// Splits at unquoted Unicode white space; '…' and "…" are literal and join with their
// neighbours. Refuses, outside quotes, the characters a shell would expand or parse: globs,
// braces, parentheses and a "#" that starts a word. A lone "[" (the test program) is literal
// in a shell too and passes.
std::expected<Argv, std::string> split_words(std::string_view s) {
  Argv words;
  std::string cur;
  bool in_word = false;
  bool bracket_seen = false;
  std::size_t bracket_at = 0;
  auto finish = [&]() -> Check {
    if (!in_word) return {};
    if (bracket_seen && cur != "[")
      return reject(fmt::format(
          "unquoted {} not allowed — the command runs without a shell, so globs, braces and "
          "comments are not expanded; quote the text",
          char_shown(s[bracket_at])));
    words.push_back(std::move(cur));
    cur.clear();
    in_word = false;
    bracket_seen = false;
    return {};
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      const auto close = s.find(c, i + 1);
      if (close == std::string_view::npos)
        return std::unexpected(std::string("unterminated quote in verify command"));
      cur.append(s.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
      continue;
    }
    const auto [cp, len] = decode_at(s, i);
    if (graph_index::is_unicode_space(cp)) {
      if (auto ok = finish(); !ok) return std::unexpected(ok.error());
      i += len;
      continue;
    }
    if (c == '*' || c == '?' || c == '{' || c == '}' || c == '(' || c == ')' ||
        (c == '#' && !in_word))
      return std::unexpected(fmt::format(
          "unquoted {} not allowed — the command runs without a shell, so globs, braces and "
          "comments are not expanded; quote the text",
          char_shown(c)));
    if (c == '[' && !bracket_seen) {
      bracket_seen = true;
      bracket_at = i;
    }
    cur.append(s.substr(i, len));
    in_word = true;
    i += len;
  }
  if (auto ok = finish(); !ok) return std::unexpected(ok.error());
  return words;
}

constexpr std::array<std::string_view, 9> kCredentialParts = {
    ".env", ".pem", "id_rsa", "id_ed25519", ".secrets", "api-keys", ".npmrc", ".netrc", ".ssh"};

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Short-option clusters ("-abc"): refuses a denied letter; a letter that takes a value ends
// the cluster (the rest is its value). Long options and "--" are not clusters.
Check deny_short(std::string_view program, const Argv& args, std::string_view denied,
                 std::string_view takes_value) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (denied.find(a[k]) != std::string_view::npos)
        return reject(fmt::format("denied arg {} for {}", quote_text(a), program));
      if (takes_value.find(a[k]) != std::string_view::npos) break;
    }
  }
  return {};
}

Argv tail_of(const Argv& argv, std::size_t from) {
  return from >= argv.size() ? Argv{} : Argv(argv.begin() + static_cast<long>(from), argv.end());
}

// uniq's second operand is an output file it writes.
Check uniq_rule(const Argv& args) {
  std::size_t operands = 0;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && a.size() > 1 && a[0] == '-') {
      if (in(a, {"-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"})) ++i;
      continue;
    }
    if (++operands > 1)
      return reject(fmt::format("uniq output operand not allowed: {}", quote_text(a)));
  }
  return {};
}

Check find_rule(const Argv& args) {
  for (const auto& a : args) {
    const auto l = text::ascii_lower(a);
    if (in(l, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fls"}) ||
        l.starts_with("-fprint"))
      return reject(fmt::format("denied find action {}", quote_text(a)));
  }
  return {};
}

Check tsc_rule(const Argv& args) {
  if (std::find(args.begin(), args.end(), "--noEmit") == args.end())
    return reject("tsc allowed only with --noEmit");
  // tsc reads option names in any case, and "--noEmit false" would emit after all.
  for (const auto& a : args) {
    const auto l = text::ascii_lower(a);
    if (in(l, {"false", "--init", "--build", "-b", "--generatetrace", "--generatecpuprofile",
               "--incremental", "-i", "--tsbuildinfofile", "--watch", "-w"}))
      return reject(fmt::format("denied arg {} for tsc", quote_text(a)));
  }
  return {};
}

// vitest's parser reads --output-file as --outputFile and "--coverage.x" as a coverage
// setting, so option names are compared without dashes and case.
Check vitest_rule(const Argv& argv) {
  if (argv.size() < 2 || argv[1] != "run") return reject("vitest allowed only as `vitest run …`");
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const auto& a = argv[i];
    if (a == "--") break;
    if (a == "-u" || a == "-w")
      return reject(fmt::format("denied arg {} for vitest", quote_text(a)));
    if (!a.starts_with("--")) continue;
    std::string name;
    for (char c : std::string_view(a).substr(2)) {
      if (c == '=') break;
      if (c != '-') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto base = name.substr(0, name.find('.'));
    if (in(base, {"update", "outputfile", "coverage", "ui", "open", "api", "watch"}))
      return reject(fmt::format("denied arg {} for vitest", quote_text(a)));
  }
  return {};
}

Check cargo_rule(const Argv& argv) {
  if (argv.size() < 2) return reject("cargo needs a subcommand");
  if (!in(argv[1], {"test", "tree", "check", "clippy", "metadata"}))
    return reject(fmt::format("cargo subcommand not allowlisted: {}", argv[1]));
  const Argv args = tail_of(argv, 1);
  // --fix rewrites sources; --config can name a runner or wrapper program; -Z is unstable.
  if (auto ok = deny_args("cargo", args, {"--fix", "--config"}); !ok) return ok;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a.starts_with("-Z")) return reject(fmt::format("denied arg {} for cargo", quote_text(a)));
  }
  return {};
}

Check git_rule(const Argv& argv) {
  const Argv args = tail_of(argv, 1);
  if (auto ok = deny_args("git", args, {"--output", "-o"}); !ok) return ok;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "-C") {
      ++i;
      continue;
    }
    if (!args[i].starts_with("-")) break;
    // Options that choose the programs git runs, before the sub-command.
    if (auto ok = deny_args("git", {args[i]}, {"--exec-path", "--config-env"}); !ok) return ok;
  }
  if (i >= args.size()) return reject("git needs a subcommand");
  const auto& sub = args[i];
  if (!in(sub, {"log", "diff", "show", "grep", "blame", "status", "ls-files", "describe",
                "shortlog", "cat-file", "rev-parse"}))
    return reject(fmt::format("git subcommand not allowlisted: {}", sub));
  const Argv rest = tail_of(args, i + 1);
  // External diff drivers, text conversion and checkout filters are programs from the
  // configuration; only their explicit requests can be refused here.
  if (auto ok = deny_args("git", rest, {"--ext-diff", "--textconv", "--filters"}); !ok) return ok;
  if (sub == "grep") {
    if (auto ok = deny_args("git", rest, {"--open-files-in-pager"}); !ok) return ok;
    // -O[<pager>] runs the pager given right after it.
    if (auto ok = deny_short("git", rest, "O", "ABCefm"); !ok) return ok;
  }
  return {};
}

// biome, prettier and eslint: no rewriting, no output or cache files, no daemon.
Check formatter_rule(const Argv& argv) {
  const auto& prog = argv[0];
  const Argv args = tail_of(argv, 1);
  if (auto ok = deny_args(prog, args, {"--write", "--fix", "--apply", "--apply-unsafe", "-w"}); !ok)
    return ok;
  if (prog == "prettier") {
    if (auto ok = deny_args(prog, args, {"--cache", "--cache-location"}); !ok) return ok;
    return deny_short(prog, args, "w", "");
  }
  if (prog == "eslint") {
    if (auto ok = deny_args(prog, args, {"--output-file", "--cache", "--cache-location",
                                         "--cache-file", "--init"});
        !ok)
      return ok;
    return deny_short(prog, args, "o", "cf");
  }
  // biome
  if (auto ok = deny_args(prog, args, {"--log-file"}); !ok) return ok;
  for (const auto& a : args) {
    if (a.starts_with("-")) continue;
    if (!in(a, {"check", "lint", "format", "ci", "explain", "version", "rage"}))
      return reject(fmt::format("biome subcommand not allowlisted: {}", a));
    break;
  }
  return {};
}

bool is_gradle(std::string_view prog) {
  return prog == "gradle" || prog == "gradlew" || prog == "./gradlew" || prog.ends_with("/gradlew");
}

// Every task must be read-only: "gradle publish test" would publish.
Check gradle_rule(const Argv& argv) {
  const Argv args = tail_of(argv, 1);
  if (auto ok = deny_args(argv[0], args,
                          {"--init-script", "-I", "--scan", "--write-verification-metadata", "-M",
                           "--write-locks", "--update-locks", "--export-keys", "--refresh-keys",
                           "--continuous", "-t"});
      !ok)
    return ok;
  bool read_only_task = false;
  std::optional<std::string> other_task;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a.starts_with("-")) {
      if (in(a, {"-p", "--project-dir", "-x", "--exclude-task", "--console", "--warning-mode",
                 "-b", "--build-file", "-c", "--settings-file", "-g", "--gradle-user-home",
                 "--project-cache-dir", "--include-build", "--priority", "--tests", "-F",
                 "--dependency-verification", "-D", "--system-prop", "-P", "--project-prop",
                 "--configuration", "--max-workers"}))
        ++i;
      continue;
    }
    // ":app:test" names the task "test" of a sub-project.
    const auto colon = a.rfind(':');
    const auto name = std::string_view(a).substr(colon == std::string::npos ? 0 : colon + 1);
    if (in(name, {"test", "check", "build", "tasks", "assemble", "projects", "classes",
                  "compileJava", "compileKotlin", "compileTestJava", "dependencies"}))
      read_only_task = true;
    else if (!other_task)
      other_task = a;
  }
  if (!read_only_task)
    return reject("gradle allowed only with a read-only task (test/check/compileJava/build/…)");
  if (other_task) return reject(fmt::format("gradle task not allowlisted: {}", *other_task));
  return {};
}

Check pnpm_rule(const Argv& argv) {
  const Argv args = tail_of(argv, 1);
  const std::size_t n = args.size();
  const std::size_t i = n >= 1 && args[0] == "-C" ? 2 : 0;
  if (i >= n) return reject("pnpm subcommand/script not allowlisted: ");
  const auto& sub = args[i];
  if (in(sub, {"test", "lint", "check", "typecheck"})) return {};
  if (sub == "run") {
    const std::string script = i + 1 < n ? args[i + 1] : "";
    if (in(script, {"test", "lint", "check", "typecheck"})) return {};
    return reject(fmt::format("pnpm script not allowlisted: {}", script));
  }
  if (sub == "exec") {
    if (i + 1 >= n || args[i + 1] == "pnpm") return reject("pnpm exec needs an allowlisted tool");
    return validate_command(tail_of(args, i + 1));
  }
  return reject(fmt::format("pnpm subcommand/script not allowlisted: {}", sub));
}

}  // namespace

std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, len] = decode_at(s, i);
    if (graph_index::is_unicode_space(cp)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

Check check_path_word(std::string_view w) {
  if (w.starts_with("~") || w.starts_with("/") || w.find("=/") != std::string_view::npos ||
      w.find("=~") != std::string_view::npos)
    return reject(fmt::format("absolute/home path not allowed: {}", quote_text(w)));
  if (w.find("..") != std::string_view::npos)
    return reject(fmt::format("path traversal not allowed: {}", quote_text(w)));
  const auto lower = text::ascii_lower(w);
  for (const auto part : kCredentialParts)
    if (lower.find(part) != std::string::npos)
      return reject(fmt::format("credential-store path not allowed: {}", quote_text(w)));
  return {};
}

Check deny_args(std::string_view program, const Argv& args,
                const std::vector<std::string_view>& denied) {
  for (const auto& a : args)
    for (const auto flag : denied)
      if (a == flag || (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '='))
        return reject(fmt::format("denied arg {} for {}", quote_text(a), program));
  return {};
}

Check validate_command(const Argv& argv) {
  if (argv.empty()) return reject("empty verify command");
  const auto& prog = argv[0];
  const Argv args = tail_of(argv, 1);
  if (in(prog, {"true", "false", "echo", "pwd", "cat", "head", "tail", "wc", "ls", "stat", "grep",
                "jq", "test", "[", "which"}))
    return {};
  if (prog == "file") {  // -C compiles a magic file and writes it
    if (auto ok = deny_args(prog, args, {"--compile"}); !ok) return ok;
    return deny_short(prog, args, "C", "efFmP");
  }
  if (prog == "diff") {  // --paginate pipes through pr
    if (auto ok = deny_args(prog, args, {"--paginate"}); !ok) return ok;
    return deny_short(prog, args, "l", "CUFIxXSWD");
  }
  if (prog == "rg") {  // --pre and --search-zip start programs per file
    if (auto ok = deny_args(prog, args, {"--pre", "--search-zip", "--hostname-bin"}); !ok)
      return ok;
    return deny_short(prog, args, "z", "ABCEMTdefgjmrt");
  }
  if (prog == "sort") {  // -o writes, --compress-program runs, -T writes temporary files
    if (auto ok = deny_args(prog, args, {"--output", "--compress-program", "--temporary-directory"});
        !ok)
      return ok;
    return deny_short(prog, args, "oT", "kStT");
  }
  if (prog == "uniq") return uniq_rule(args);
  if (prog == "find") return find_rule(args);
  if (prog == "tsc") return tsc_rule(args);
  if (prog == "vitest") return vitest_rule(argv);
  if (prog == "cargo") return cargo_rule(argv);
  if (prog == "git") return git_rule(argv);
  if (in(prog, {"biome", "prettier", "eslint"})) return formatter_rule(argv);
  if (is_gradle(prog)) return gradle_rule(argv);
  if (prog == "pnpm") return pnpm_rule(argv);
  return reject(fmt::format("binary not allowlisted: {}", prog));
}

std::expected<Argv, std::string> check_command(std::string_view verify_text,
                                               const std::optional<std::string>& cwd) {
  const auto trimmed = graph_index::trim_unicode_space(verify_text);
  if (trimmed.empty()) return std::unexpected(std::string("empty verify command"));
  for (const char c : trimmed)
    if (kShellMeta.find(c) != std::string_view::npos)
      return std::unexpected(fmt::format(
          "shell metacharacter {} not allowed — one simple command only", char_shown(c)));
  if (cwd && !cwd->empty() &&
      (cwd->starts_with("/") || cwd->starts_with("~") || cwd->find("..") != std::string::npos))
    return std::unexpected(fmt::format("claim cwd escapes the repo: {}", quote_text(*cwd)));
  auto words = split_words(trimmed);
  if (!words) return std::unexpected(words.error());
  for (const auto& w : *words)
    if (auto ok = check_path_word(w); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_command(*words); !ok) return std::unexpected(ok.error());
  return words;
}

}  // namespace verify
