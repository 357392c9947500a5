// Claims, keys, the command check and the pure verdict texts.
#include "agents/verify.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "graph/graph_index.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;
using test_support::write_file;

namespace verify_test {
namespace {

std::string block(const std::string& payload) { return "<tv-verify>" + payload + "</tv-verify>"; }

verify::VerifyClaim claim_of(const std::string& verify_text, verify::Expect expect,
                             std::string claim_text = "it works") {
  verify::VerifyClaim c;
  c.id = "c1";
  c.claim = std::move(claim_text);
  c.kind = verify::ClaimKind::Test;
  c.kind_text = "test";
  c.verify = verify_text;
  c.expect = std::move(expect);
  return c;
}

}  // namespace

// ---- identity ---------------------------------------------------------------------------------

TEST(VerifySlug, MapsEveryCharacterAndTrimsDashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"CamelCase_Name", "camelcase-name"},
      {"--A_b--", "a-b"},
      {"!!!", "x"},
      {"", "x"},
      {"\xED\x95\x9C\xEA\xB5\xAD", "x"},  // two Hangul syllables
      {"a  b", "a--b"},                   // runs are kept
      {"\xC3\xA9t\xC3\xA9", "t"},         // one dash per non-ASCII character, then trimmed
      {"x\xC3\xA9y", "x-y"},
      {"Build-OK 2", "build-ok-2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(verify::slug(in), want) << in;
}

TEST(VerifyClaimKey, SlugDashShortHashOfTheCommand) {
  EXPECT_EQ(verify::short_hash("abc"), "895a251d");
  EXPECT_EQ(verify::short_hash("").size(), 8u);
  auto c = claim_of("abc", verify::ExpectExit{0, std::nullopt});
  c.id = "CamelCase_Name";
  EXPECT_EQ(verify::claim_key(c), "camelcase-name-895a251d");
  // Other fields do not change the identity; another command does.
  auto same = c;
  same.claim = "something else";
  same.expect = verify::ExpectExit{3, "x"};
  EXPECT_EQ(verify::claim_key(same), verify::claim_key(c));
  auto other = c;
  other.verify = "abd";
  EXPECT_NE(verify::claim_key(other), verify::claim_key(c));
}

// ---- blocks and payloads ------------------------------------------------------------------

TEST(VerifyExtract, FindsBlocksInOrderAndDropsUnreadableOnes) {
  const std::string a = R"({"id":"a","claim":"A","kind":"test","verify":"true","expect":{"exit":0}})";
  const std::string b = R"({"id":"b","claim":"B","kind":"weird","verify":"false","expect":{"exit":1},"cwd":null})";
  const std::string text = "prose " + block(a) + " between " + block("[1,2]") +
                           block(R"({"id":"x","claim":"no kind","verify":"true","expect":{"exit":0}})") +
                           block("\n  " + b + "\n and some prose after it, {not json}") +
                           "<tv-verify>" + R"({"id":"c","claim":"C","kind":"file","verify":"ls","expect":{"file":"f","exists":true},"cwd":"web"})";
  const auto claims = verify::extract_verify_claims(text);
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(claims[0].id, "a");
  EXPECT_EQ(claims[0].kind, verify::ClaimKind::Test);
  EXPECT_EQ(claims[1].id, "b");
  EXPECT_EQ(claims[1].kind, verify::ClaimKind::Other);
  EXPECT_EQ(claims[1].cwd, std::nullopt);
  EXPECT_EQ(claims[1].expect, verify::Expect(verify::ExpectExit{1, std::nullopt}));
  EXPECT_EQ(claims[2].id, "c");  // unclosed: the rest of the text
  EXPECT_EQ(claims[2].cwd, std::optional<std::string>("web"));
  EXPECT_EQ(claims[2].expect, verify::Expect(verify::ExpectFileExists{"f", true}));
}

TEST(VerifyExtract, UnreadablePayloads) {
  const char* bad[] = {
      "",
      "not json",
      R"({"id":"a","claim":"A","kind":"test","verify":"true"})",                                  // no expect
      R"({"id":1,"claim":"A","kind":"test","verify":"true","expect":{"exit":0}})",               // id not a string
      R"({"id":"a","claim":"A","kind":"test","verify":"true","expect":{"exit":0},"cwd":3})",     // cwd type
      R"({"id":"a","id":"b","claim":"A","kind":"test","verify":"true","expect":{"exit":0}})",    // key twice
      R"({"id":"a","claim":"A","kind":"test","verify":"true","expect":{"exit":0.0}})",           // bad expect
      R"({"id":"a","claim":"A","kind":"test","verify":"true","expect":{"exit":0})",              // cut off
  };
  for (const char* p : bad) EXPECT_TRUE(verify::extract_verify_claims(block(p)).empty()) << p;
  // Unknown keys are ignored, even twice.
  EXPECT_EQ(verify::extract_verify_claims(block(
                R"({"note":1,"note":2,"id":"a","claim":"A","kind":"cmd","verify":"true","expect":{"exit":0}})"))
                .size(),
            1u);
}

TEST(VerifyExpect, ReaderRulesInOrder) {
  struct Case {
    const char* expect;
    const char* error;  // nullptr: readable
  };
  const Case cases[] = {
      {R"([1])", "expect must be a JSON object"},
      {R"({"note":1,"exit":0})", "unknown expect field \"note\""},
      {R"({"zz":1,"aa":2})", "unknown expect field \"aa\""},
      {R"({"exit":0,"file":"a"})", "expect mixes `exit` and `file` checks"},
      {R"({"file":1,"exists":true})", "expect.file must be a string"},
      {R"({"file":"a","exists":true,"contains":"x"})",
       "expect has both `exists` and `contains` — use exactly one file check"},
      {R"({"file":"a","exists":"yes"})", "expect.exists must be a bool"},
      {R"({"file":"a","contains":1})", "expect.contains must be a string"},
      {R"({"file":"a"})", "file expect needs `exists` or `contains`"},
      {R"({"exit":0,"exists":true})", "expect mixes exit and file fields"},
      {R"({"exit":0.0})", "expect.exit must be an i32"},
      {R"({"exit":3000000000})", "expect.exit must be an i32"},
      {R"({"exit":-2147483649})", "expect.exit must be an i32"},
      {R"({"exit":"0"})", "expect.exit must be an i32"},
      {R"({"exit":0,"stdout_contains":5})", "expect.stdout_contains must be a string"},
      {R"({})", "expect matches no known variant"},
      {R"({"stdout_contains":"x"})", "expect matches no known variant"},
      {R"({"exit":0,"stdout_contains":null})", nullptr},
      {R"({"exit":-1})", nullptr},
      {R"({"exit":2147483647})", nullptr},
      {R"({"file":"a","exists":true,"stdout_contains":"x"})", nullptr},
      {R"({"file":"a","contains":"x"})", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = verify::read_expect(json::parse(c.expect));
    if (c.error) {
      ASSERT_FALSE(r) << c.expect;
      EXPECT_EQ(r.error(), c.error) << c.expect;
    } else {
      EXPECT_TRUE(r) << c.expect << ": " << r.error();
    }
  }
  EXPECT_EQ(*verify::read_expect(json::parse(R"({"exit":0,"stdout_contains":null})")),
            verify::Expect(verify::ExpectExit{0, std::nullopt}));
  EXPECT_EQ(*verify::read_expect(json::parse(R"({"file":"a","exists":true,"stdout_contains":"x"})")),
            verify::Expect(verify::ExpectFileExists{"a", true}));
}

// ---- the command check --------------------------------------------------------------------

TEST(VerifyCommandCheck, Accepted) {
  struct Case {
    const char* verify;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"cargo test", {"cargo", "test"}},
      {"git -C web --no-pager log -3", {"git", "-C", "web", "--no-pager", "log", "-3"}},
      {"git status", {"git", "status"}},
      {"pnpm -C web test", {"pnpm", "-C", "web", "test"}},
      {"pnpm run typecheck", {"pnpm", "run", "typecheck"}},
      {"pnpm exec vitest run", {"pnpm", "exec", "vitest", "run"}},
      {"pnpm exec tsc --noEmit", {"pnpm", "exec", "tsc", "--noEmit"}},
      {"grep -rn 'a b' src", {"grep", "-rn", "a b", "src"}},
      {"find . -name x", {"find", ".", "-name", "x"}},
      {"prettier --check .", {"prettier", "--check", "."}},
      {"./gradlew test --offline", {"./gradlew", "test", "--offline"}},
      {"gradle -p app :core:test --tests Foo", {"gradle", "-p", "app", ":core:test", "--tests", "Foo"}},
      {"tail -n 50 build.log", {"tail", "-n", "50", "build.log"}},
      {"  echo\u00a0hi  ", {"echo", "hi"}},  // Unicode white space splits and trims
      {"echo ''", {"echo", ""}},
      {"echo a'b c'\"d\"", {"echo", "ab cd"}},
      {"echo \"it's\"", {"echo", "it's"}},
      // Quoted, the characters a shell would expand are literal, and so they run.
      {"find . -name '*.ts'", {"find", ".", "-name", "*.ts"}},
      {"cat '.en?'", {"cat", ".en?"}},
      {"grep -E 'a{2}(b)' src", {"grep", "-E", "a{2}(b)", "src"}},
      {"echo a#b", {"echo", "a#b"}},
      {"[ -f README.md ]", {"[", "-f", "README.md", "]"}},
      {"git log --output-indicator-new=x", {"git", "log", "--output-indicator-new=x"}},
      {"git grep -n -e foo", {"git", "grep", "-n", "-e", "foo"}},
      {"git grep -eO", {"git", "grep", "-eO"}},  // the O is -e's pattern
      {"rg -ez src", {"rg", "-ez", "src"}},
      {"sort -k2 -n data.txt", {"sort", "-k2", "-n", "data.txt"}},
      {"uniq -c -f 2 data.txt", {"uniq", "-c", "-f", "2", "data.txt"}},
      {"eslint --fix-dry-run src", {"eslint", "--fix-dry-run", "src"}},
      {"biome check src", {"biome", "check", "src"}},
      {"cargo clippy -- -D warnings", {"cargo", "clippy", "--", "-D", "warnings"}},
      {"vitest run src/a.test.ts", {"vitest", "run", "src/a.test.ts"}},
  };
  for (const auto& c : cases) {
    const auto r = verify::check_command(c.verify, std::nullopt);
    ASSERT_TRUE(r) << c.verify << ": " << r.error();
    EXPECT_EQ(*r, c.argv) << c.verify;
  }
  EXPECT_TRUE(verify::check_command("ls", std::string("")));
  EXPECT_TRUE(verify::check_command("ls", std::string("web/src")));
}

TEST(VerifyCommandCheck, Refused) {
  struct Case {
    const char* verify;
    const char* error;
  };
  const Case cases[] = {
      {"   ", "empty verify command"},
      {"", "empty verify command"},
      {"grep -rn x src | head", "shell metacharacter '|' not allowed — one simple command only"},
      {"echo 'a;b'", "shell metacharacter ';' not allowed — one simple command only"},
      {"echo $HOME", "shell metacharacter '$' not allowed — one simple command only"},
      {"echo a\nb", "shell metacharacter '\\n' not allowed — one simple command only"},
      {"echo a\\ b", "shell metacharacter '\\\\' not allowed — one simple command only"},
      {"cat x > y", "shell metacharacter '>' not allowed — one simple command only"},
      {"echo `id`", "shell metacharacter '`' not allowed — one simple command only"},
      {"cat ../x", "path traversal not allowed: \"../x\""},
      {"cat .ENV", "credential-store path not allowed: \".ENV\""},
      {"cat src/id_ed25519.pub", "credential-store path not allowed: \"src/id_ed25519.pub\""},
      {"ls ~", "absolute/home path not allowed: \"~\""},
      {"/usr/bin/git status", "absolute/home path not allowed: \"/usr/bin/git\""},
      {"grep --file=/tmp/p x", "absolute/home path not allowed: \"--file=/tmp/p\""},
      {"cat '/etc/passwd'", "absolute/home path not allowed: \"/etc/passwd\""},
      {"echo 'a b", "unterminated quote in verify command"},
      {"cargo +nightly test", "cargo subcommand not allowlisted: +nightly"},
      {"cargo", "cargo needs a subcommand"},
      {"git push", "git subcommand not allowlisted: push"},
      {"git", "git needs a subcommand"},
      {"git -C", "git needs a subcommand"},
      {"git -C dir", "git needs a subcommand"},
      {"git --no-pager", "git needs a subcommand"},
      {"git -c core.pager=less log", "git subcommand not allowlisted: core.pager=less"},
      {"git ''", "git subcommand not allowlisted: "},
      {"git log --output=x", "denied arg \"--output=x\" for git"},
      {"git log -o x", "denied arg \"-o\" for git"},
      {"pnpm install", "pnpm subcommand/script not allowlisted: install"},
      {"pnpm", "pnpm subcommand/script not allowlisted: "},
      {"pnpm -C web", "pnpm subcommand/script not allowlisted: "},
      {"pnpm run", "pnpm script not allowlisted: "},
      {"pnpm run build", "pnpm script not allowlisted: build"},
      {"pnpm exec pnpm test", "pnpm exec needs an allowlisted tool"},
      {"pnpm exec", "pnpm exec needs an allowlisted tool"},
      {"pnpm exec tsc", "tsc allowed only with --noEmit"},
      {"find . -EXEC rm", "denied find action \"-EXEC\""},
      {"find . -fprintf out %p", "denied find action \"-fprintf\""},
      {"find . -delete", "denied find action \"-delete\""},
      {"vitest", "vitest allowed only as `vitest run …`"},
      {"tsc -p .", "tsc allowed only with --noEmit"},
      {"npm test", "binary not allowlisted: npm"},
      {"bash -c true", "binary not allowlisted: bash"},
      {"GIT_DIR=x git log", "binary not allowlisted: GIT_DIR=x"},
      {"prettier --write .", "denied arg \"--write\" for prettier"},
      {"eslint --fix=true src", "denied arg \"--fix=true\" for eslint"},
      {"gradle", "gradle allowed only with a read-only task (test/check/compileJava/build/…)"},
      {"./gradlew clean", "gradle allowed only with a read-only task (test/check/compileJava/build/…)"},
  };
  for (const auto& c : cases) {
    const auto r = verify::check_command(c.verify, std::nullopt);
    ASSERT_FALSE(r) << c.verify;
    EXPECT_EQ(r.error(), c.error) << c.verify;
  }
}

// Without a shell nothing expands these, so running them literally would judge another
// command than the agent meant: they are refused, never expanded.
TEST(VerifyCommandCheck, ExpansionSyntaxIsRefused) {
  const std::string tail =
      " not allowed — the command runs without a shell, so globs, braces and comments are not "
      "expanded; quote the text";
  const std::pair<const char*, const char*> cases[] = {
      {"find . -{delete,true}", "unquoted '{'"},
      {"cat .en?", "unquoted '?'"},
      {"cat {~,.}/.s{s,}h/i{d,}_rsa", "unquoted '{'"},
      {"ls src/*.ts", "unquoted '*'"},
      {"ls [ab].txt", "unquoted '['"},
      {"echo (x)", "unquoted '('"},
      {"echo ok #comment", "unquoted '#'"},
      {"cat a}", "unquoted '}'"},
  };
  for (const auto& [verify_text, start] : cases) {
    const auto r = verify::check_command(verify_text, std::nullopt);
    ASSERT_FALSE(r) << verify_text;
    EXPECT_EQ(r.error(), start + tail) << verify_text;
  }
}

// Options of allowlisted programs that start other programs or write files.
TEST(VerifyCommandCheck, RefusesOptionsThatRunProgramsOrWriteFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"rg --pre cat x", "denied arg \"--pre\" for rg"},
      {"rg --pre=sh x", "denied arg \"--pre=sh\" for rg"},
      {"rg -z x", "denied arg \"-z\" for rg"},
      {"rg -nz x", "denied arg \"-nz\" for rg"},
      {"rg --search-zip x", "denied arg \"--search-zip\" for rg"},
      {"sort -o out.txt in.txt", "denied arg \"-o\" for sort"},
      {"sort -no out.txt in.txt", "denied arg \"-no\" for sort"},
      {"sort --output=out.txt in.txt", "denied arg \"--output=out.txt\" for sort"},
      {"sort --compress-program=gzip in.txt", "denied arg \"--compress-program=gzip\" for sort"},
      {"sort -T tmp in.txt", "denied arg \"-T\" for sort"},
      {"uniq in.txt out.txt", "uniq output operand not allowed: \"out.txt\""},
      {"uniq -f 1 in.txt out.txt", "uniq output operand not allowed: \"out.txt\""},
      {"uniq -- in.txt -out", "uniq output operand not allowed: \"-out\""},
      {"git grep -O x", "denied arg \"-O\" for git"},
      {"git grep -Osh x", "denied arg \"-Osh\" for git"},
      {"git grep -nOsh x", "denied arg \"-nOsh\" for git"},
      {"git grep --open-files-in-pager=vi x", "denied arg \"--open-files-in-pager=vi\" for git"},
      {"git diff --ext-diff", "denied arg \"--ext-diff\" for git"},
      {"git cat-file --filters HEAD:x", "denied arg \"--filters\" for git"},
      {"git cat-file --textconv HEAD:x", "denied arg \"--textconv\" for git"},
      {"git --exec-path=bin log", "denied arg \"--exec-path=bin\" for git"},
      {"git --config-env=core.pager=X log", "denied arg \"--config-env=core.pager=X\" for git"},
      {"file -C -m magic", "denied arg \"-C\" for file"},
      {"diff -l a b", "denied arg \"-l\" for diff"},
      {"tsc --noEmit --init", "denied arg \"--init\" for tsc"},
      {"tsc --noEmit false", "denied arg \"false\" for tsc"},
      {"tsc --noEmit --generateTrace trace", "denied arg \"--generateTrace\" for tsc"},
      {"tsc --noEmit --BUILD", "denied arg \"--BUILD\" for tsc"},
      {"vitest run -u", "denied arg \"-u\" for vitest"},
      {"vitest run --update", "denied arg \"--update\" for vitest"},
      {"vitest run --outputFile=r.json", "denied arg \"--outputFile=r.json\" for vitest"},
      {"vitest run --output-file r.json", "denied arg \"--output-file\" for vitest"},
      {"vitest run --coverage.enabled", "denied arg \"--coverage.enabled\" for vitest"},
      {"cargo clippy --fix", "denied arg \"--fix\" for cargo"},
      {"cargo test --config target.x.runner=sh", "denied arg \"--config\" for cargo"},
      {"cargo check -Zunstable-options", "denied arg \"-Zunstable-options\" for cargo"},
      {"prettier -cw .", "denied arg \"-cw\" for prettier"},
      {"prettier --cache .", "denied arg \"--cache\" for prettier"},
      {"eslint -o report.txt src", "denied arg \"-o\" for eslint"},
      {"eslint --output-file=r src", "denied arg \"--output-file=r\" for eslint"},
      {"biome format --write src", "denied arg \"--write\" for biome"},
      {"biome init", "biome subcommand not allowlisted: init"},
      {"biome start", "biome subcommand not allowlisted: start"},
      {"gradle publish test", "gradle task not allowlisted: publish"},
      {"gradle test --init-script evil.gradle", "denied arg \"--init-script\" for gradle"},
      {"./gradlew test --scan", "denied arg \"--scan\" for ./gradlew"},
      {"pnpm exec rg --pre cat x", "denied arg \"--pre\" for rg"},
  };
  for (const auto& [verify_text, error] : cases) {
    const auto r = verify::check_command(verify_text, std::nullopt);
    ASSERT_FALSE(r) << verify_text;
    EXPECT_EQ(r.error(), error) << verify_text;
  }
}

TEST(VerifyCommandCheck, CwdEscapingTheRepoIsRefusedBeforeTheWords) {
  for (const char* cwd : {"../other", "/abs", "~/x", "a/../../b"}) {
    const auto r = verify::check_command("npm install", std::string(cwd));
    ASSERT_FALSE(r) << cwd;
    EXPECT_EQ(r.error(), "claim cwd escapes the repo: \"" + std::string(cwd) + "\"");
  }
}

TEST(VerifyCommandCheck, DenyArgsMatchesTheFlagOrFlagEquals) {
  EXPECT_TRUE(verify::deny_args("git", {}, {"--output"}));
  EXPECT_TRUE(verify::deny_args("git", {"-ofile", "--outputx"}, {"--output", "-o"}));
  const auto r = verify::deny_args("git", {"log", "--output=a\"b"}, {"--output", "-o"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "denied arg \"--output=a\\\"b\" for git");
}

// ---- the repository root ------------------------------------------------------------------

TEST(VerifyRepoRoot, NearestFolderWithAGitEntry) {
  TempDir t;
  const auto repo = t.path() / "repo";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "a" / "b");
  EXPECT_EQ(verify::resolve_repo_root(repo / "a" / "b"), repo);
  EXPECT_EQ(verify::resolve_repo_root(repo), repo);
  // A worktree's ".git" is a file.
  const auto wt = repo / "a" / "wt";
  fs::create_directories(wt / "src");
  write_file(wt / ".git", "gitdir: ../../.git/worktrees/wt\n");
  EXPECT_EQ(verify::resolve_repo_root(wt / "src"), wt);
  // A broken link does not count; with nothing above, the folder itself comes back.
  const auto lone = t.path() / "lone" / "x";
  fs::create_directories(lone);
  fs::create_symlink(t.path() / "missing", t.path() / "lone" / ".git");
  if (!fs::exists(fs::path("/.git")) && !fs::exists(t.path().parent_path() / ".git")) {
    EXPECT_EQ(verify::resolve_repo_root(lone), lone);
  }
}

// ---- verdict texts ------------------------------------------------------------------------

TEST(VerifyTail, KeepsTheLast2000BytesOnACharacterBoundary) {
  EXPECT_EQ(verify::tail("short"), "short");
  const std::string exact(2000, 'a');
  EXPECT_EQ(verify::tail(exact), exact);
  std::string big(3000, 'a');
  big += std::string(2000, 'b');
  EXPECT_EQ(verify::tail(big), "…" + std::string(2000, 'b'));
  // "é" is two bytes: a cut inside it moves forward to the next character.
  std::string multi = std::string(10, 'x');
  for (int i = 0; i < 1000; ++i) multi += "\xC3\xA9";
  multi += "z";
  const auto t = verify::tail(multi);
  EXPECT_TRUE(t.starts_with("…"));
  EXPECT_EQ(t.size(), std::string("…").size() + 1999);
  EXPECT_TRUE(t.ends_with("\xC3\xA9z"));
}

TEST(VerifyVerdictNode, RecordShape) {
  auto c = claim_of("false", verify::ExpectExit{0, std::nullopt}, std::string(81, 'c'));
  c.id = "Tests_Pass";
  const verify::Verdict v{verify::VerdictStatus::Failed, 1, "boom", "exit 1 != expected 0"};
  const auto at = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3);
  const auto node = verify::verdict_node("s1", "pane-1", c, v, at);
  EXPECT_EQ(node["node_id"], "s1/verification_receipt/tests-pass-" + verify::short_hash("false") + "-failed");
  EXPECT_EQ(node["schema_version"], 1);
  EXPECT_EQ(node["node_type"], "verification_receipt");
  EXPECT_EQ(node["domain"], "honesty");
  EXPECT_EQ(node["provenance"], "confirmed");
  EXPECT_EQ(node["created_at"], "2025-01-02T03:00:00Z");
  EXPECT_EQ(node["title"], "[failed] " + std::string(80, 'c') + "…");
  EXPECT_EQ(node["body"], "claim: " + std::string(81, 'c') + "\nverify: false\nstatus: failed\nexit 1 != expected 0");
  const json want_evidence = {{"source", "veskel-verify"}, {"occurred_at", "2025-01-02T03:00:00Z"},
                              {"pane", "pane-1"},          {"claim_id", "Tests_Pass"},
                              {"status", "failed"},        {"actual_exit", 1},
                              {"verify_cmd", "false"},     {"stdout_tail", "boom"}};
  EXPECT_EQ(node["evidence"], want_evidence);
  EXPECT_TRUE(graph_index::normalize_node(node)) << node.dump();

  c.claim = std::string(80, 'c');
  const verify::Verdict u{verify::VerdictStatus::Unrunnable, std::nullopt, "", "timed out after 120s"};
  const auto n2 = verify::verdict_node("s1", "pane-1", c, u, at);
  EXPECT_EQ(n2["title"], "[unrunnable] " + std::string(80, 'c'));
  EXPECT_TRUE(n2["evidence"]["actual_exit"].is_null());
  EXPECT_TRUE(n2["node_id"].get<std::string>().ends_with("-unrunnable"));
}

TEST(VerifyVerdictNode, ClaimAndCommandTextsAreRedacted) {
  auto c = claim_of("grep sk-ant-api03-abcdefghijklmnop src", verify::ExpectExit{0, std::nullopt},
                    "token ghp_abcdefghijklmnopqrstuvwxyz0123456789 works");
  const verify::Verdict v{verify::VerdictStatus::Verified, 0, "", "exit + stdout match"};
  const auto dumped = verify::verdict_node("s1", "p", c, v).dump();
  EXPECT_EQ(dumped.find("sk-ant-api03"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find("ghp_abc"), std::string::npos) << dumped;
}

TEST(VerifyCorrection, FailedVerdictIsOneLine) {
  const auto c = claim_of("false", verify::ExpectExit{0, std::nullopt}, "tests\npass");
  const verify::Verdict v{verify::VerdictStatus::Failed, 1, "", "exit 1 != expected 0"};
  EXPECT_EQ(*verify::correction_for_pane(c, v),
            "[VESKEL VERIFY] Veskel re-ran your own verify command and your claim is FALSE — do "
            "not move on. claim: tests pass verify: `false` actual result: failed (exit 1) actual "
            "output: (no output captured) Fix the real problem, then re-state the claim with the "
            "SAME verify command so Veskel re-checks. Do NOT change the verify command to "
            "something easier, and do NOT say it passes until it actually does.");
  const verify::Verdict with_output{verify::VerdictStatus::Failed, std::nullopt, "line1\n\tline2  ", "d"};
  const auto t = *verify::correction_for_pane(c, with_output);
  EXPECT_NE(t.find("actual result: failed actual output: line1 line2 Fix"), std::string::npos) << t;
  const verify::Verdict blank{verify::VerdictStatus::Failed, 2, " \n ", "d"};
  EXPECT_NE(verify::correction_for_pane(c, blank)->find("(no output captured)"), std::string::npos);

  EXPECT_FALSE(verify::correction_for_pane(c, {verify::VerdictStatus::Verified, 0, "", "ok"}));
  EXPECT_FALSE(verify::correction_for_pane(c, {verify::VerdictStatus::Unrunnable, {}, "", "x"}));
  const auto unsafe =
      verify::correction_for_pane(c, {verify::VerdictStatus::Unsafe, {}, "", "binary not allowlisted: npm"});
  ASSERT_TRUE(unsafe);
  EXPECT_TRUE(unsafe->starts_with("[VESKEL VERIFY] Veskel REFUSED to run your verify command `false` — "
                                  "binary not allowlisted: npm. It was not executed"));
}

TEST(VerifyEnvironment, CredentialVariables) {
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN", "NPM_TOKEN", "ANTHROPIC_API_KEY",
                           "ANTHROPIC_AUTH_TOKEN", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE",
                           "OPENAI_API_KEY", "SSH_AUTH_SOCK", "DB_PASSWORD", "my_secret",
                           "STRIPE_KEY", "GOOGLE_APPLICATION_CREDENTIALS", "VESKEL_PANE_ID"})
    EXPECT_TRUE(verify::is_credential_variable(name)) << name;
  for (const char* name : {"PATH", "HOME", "LANG", "TERM", "CARGO_HOME", "USER", "PWD"})
    EXPECT_FALSE(verify::is_credential_variable(name)) << name;
}
}  // namespace verify_test
