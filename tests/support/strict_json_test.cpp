/*
 * Checks strict_json::decode by what it returns: the decoded value, or an error with its kind,
 * key, path and message. The first test runs a table of texts with default options, the second
 * sets options one group at a time, and the third turns the ends of containers into line and
 * column text.
 */
#include "support/strict_json.hpp"

#include <gtest/gtest.h>

namespace strict_json_test {
namespace {

using strict_json::Error;

// Columns count from 1. A duplicate is placed at the closing quote of the repeated key: in the
// second line of the first such case, a blank, a quote and the letter come before column 4.
TEST(StrictJson, DecodesAndPlacesEveryFault) {
  struct Case {
    const char* text;
    bool ok;
    Error::Kind kind;
    const char* message;  // exact, or a prefix for syntax errors
  } cases[] = {
      {R"({"a": [1, {"b": null}], "c": "x"})", true, {}, ""},
      {"{\"a\": 1,\n \"a\": 2}", false, Error::Kind::Duplicate, "duplicate field `a` at line 2 column 4"},
      // Repeats inside nested objects count too; the same key in sibling objects does not.
      {R"([{"k": 1}, {"k": 2}])", true, {}, ""},
      {R"({"o": {"k": 1, "k": 1}})", false, Error::Kind::Duplicate, "duplicate field `k` at line 1 column 18"},
      {"{\"a\": 1} x", false, Error::Kind::Syntax, "parse error at line 1, column 10"},
      {"{\"a\": tru}", false, Error::Kind::Syntax, "parse error at line 1, column 10"},
      {"", false, Error::Kind::Syntax, "parse error at line 1, column 1"},
  };
  for (const auto& c : cases) {
    auto doc = strict_json::decode(c.text);
    ASSERT_EQ(doc.has_value(), c.ok) << c.text << " " << (doc ? "" : doc.error().message);
    if (c.ok) continue;
    EXPECT_EQ(doc.error().kind, c.kind) << c.text;
    EXPECT_TRUE(doc.error().message.starts_with(c.message))
        << c.text << "\n  got: " << doc.error().message;
  }
}

TEST(StrictJson, ChosenKeysOnlyAndFirstValueAndDepth) {
  strict_json::Options o;
  // The empty path element stands for a position in an array, so only "id" in the objects directly
  // inside "items" must be unique.
  o.unique_key = [](const strict_json::Path& path, std::string_view key) {
    return path == strict_json::Path{"items", ""} && key == "id";
  };
  EXPECT_TRUE(strict_json::decode(R"({"x": 1, "x": 2, "items": [{"v": 1, "v": 2}]})", o));
  auto dup = strict_json::decode(R"({"items": [{"id": "a"}, {"id": "b", "id": "c"}]})", o);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().key, "id");
  EXPECT_EQ(dup.error().path, (strict_json::Path{"items", ""})) << "where the repeating object sits";
  EXPECT_EQ(strict_json::decode(R"({"a": 1, "a": 2})").error().path, strict_json::Path{});
  // A key let through keeps its last value.
  EXPECT_EQ(strict_json::decode(R"({"x": 1, "x": 2})", o)->value["x"], 2);

  strict_json::Options first;
  first.first_value_only = true;
  // With default options the trailing words would be a syntax error, as in the table above.
  auto lead = strict_json::decode(R"({"a": 1} trailing words)", first);
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->value["a"], 1);

  strict_json::Options shallow;
  shallow.max_depth = 3;
  EXPECT_TRUE(strict_json::decode("[[[1]]]", shallow));
  // Three open brackets fit the limit, so the fourth, at column 4, is the one reported.
  auto deep = strict_json::decode("[[[[1]]]]", shallow);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, Error::Kind::TooDeep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 4");
}

TEST(StrictJson, ContainerEndsPlaceMissingFields) {
  const std::string text = "{\"items\": [\n  {\"id\": \"a\"},\n  [1, 2]\n]}";
  auto doc = strict_json::decode(text);
  ASSERT_TRUE(doc);
  const auto& items = doc->value["items"];
  // The end is the closing bracket itself: in the second line of the text, two blanks and ten
  // characters from the opening brace on come before the closing brace at column 13.
  EXPECT_EQ(strict_json::at(text, doc->end_of(items[0])), " at line 2 column 13");
  EXPECT_EQ(strict_json::at(text, doc->end_of(items[1])), " at line 3 column 8");
  EXPECT_EQ(strict_json::at(text, doc->end_of(doc->value)), " at line 4 column 2");
  EXPECT_EQ(doc->end_of(items[1][0], 99u), 99u) << "a scalar has no end of its own";
}

}  // namespace
}  // namespace strict_json_test
