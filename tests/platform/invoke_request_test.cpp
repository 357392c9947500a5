// The one reader of invocation bodies that both shells use: what is a call, what is the
// command's error, what refuses the body.
#include "platform/invoke_request.hpp"

#include <gtest/gtest.h>

namespace invoke_request_test {
namespace {

using nlohmann::json;
using platform::InvokeFault;
using platform::read_invoke_request;

TEST(InvokeRequest, ReadsCallsAsSent) {
  struct Case {
    std::string body;
    std::string cmd;
    json args;
  } cases[] = {
      {R"({"cmd":"echo","args":{"a":[1,"x"],"b":{"c":null}}})", "echo", {{"a", {1, "x"}}, {"b", {{"c", nullptr}}}}},
      {R"({"cmd":"echo"})", "echo", json::object()},
      {R"({"cmd":"echo","args":null,"page":"p1","seq":3})", "echo", json::object()},
      // the same key in different objects is no repeat
      {R"({"cmd":"echo","args":{"a":{"a":1},"b":[{"a":1},{"a":2}]}})", "echo",
       {{"a", {{"a", 1}}}, {"b", {{{"a", 1}}, {{"a", 2}}}}}},
      {" \n{\"cmd\" : \"echo\", \"args\" : {\"k\" : \"v\"}}\n ", "echo", {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    auto r = read_invoke_request(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->cmd, c.cmd) << c.body;
    EXPECT_EQ(r->args, c.args) << c.body;
  }
  auto ordered = read_invoke_request(R"({"cmd":"echo","page":"p1","seq":3,"id":7})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->envelope["page"], "p1");
  EXPECT_EQ(ordered->envelope["seq"], 3);
  EXPECT_EQ(ordered->envelope["id"], 7);
}

TEST(InvokeRequest, ARepeatedArgumentIsTheCommandsErrorWhereverItSits) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"cmd":"echo","args":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"({"cmd":"echo","args":{"a":1,"a":1}})", "duplicate field `a`"},
      {R"({"args":{"startupId":"x","startupId":"y"},"cmd":"echo"})", "duplicate field `startupId`"},
      {R"({"cmd":"echo","args":{"request":{"worker_id":"w","worker_id":"v"}}})", "duplicate field `worker_id`"},
      {R"({"cmd":"echo","args":{"list":[{"k":1},{"k":2,"k":3}]}})", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    auto r = read_invoke_request(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, InvokeFault::Kind::Arguments) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  // The envelope is still read, so a shell answers the right call in the page's order.
  auto r = read_invoke_request(R"({"id":9,"cmd":"echo","page":"p","seq":2,"args":{"a":1,"a":2}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().envelope["id"], 9);
  EXPECT_EQ(r.error().envelope["page"], "p");
  EXPECT_EQ(r.error().envelope["seq"], 2);
}

TEST(InvokeRequest, ABodyThatIsNotOneCallIsRefused) {
  std::string deep = R"({"cmd":"echo","args":{"x":)";
  for (std::size_t i = 0; i < platform::kMaxInvokeDepth; ++i) deep += "[";
  for (std::size_t i = 0; i < platform::kMaxInvokeDepth; ++i) deep += "]";
  deep += "}}";
  struct Case {
    std::string body;
    std::string message;  // a prefix
  } cases[] = {
      {"not json", "body is not JSON: parse error at line 1, column 2"},
      {"", "body is not JSON"},
      {R"({"cmd":"echo"} trailing)", "body is not JSON"},
      {deep, "body is not JSON: recursion limit exceeded"},
      {"[1,2]", "body must be a JSON object"},
      {R"({"cmd":5})", "`cmd` must be a string"},
      {R"({"args":{}})", "`cmd` must be a string"},
      {R"({"cmd":"echo","args":[1]})", "`args` must be an object"},
      // top-level members given twice: the last copy must not silently win
      {R"({"cmd":"a","cmd":"b"})", "duplicate field `cmd` at line 1 column 16"},
      {R"({"cmd":"echo","args":{},"args":{"x":1}})", "duplicate field `args` at line 1"},
      {R"({"cmd":"echo","seq":1,"seq":2})", "duplicate field `seq`"},
      {R"({"cmd":"echo","page":{"a":1,"a":2}})", "duplicate field `a`"},
      // a repeat inside the arguments does not hide a broken envelope, wherever either sits
      {R"({"args":{"a":1,"a":2},"cmd":"x","cmd":"y"})", "duplicate field `cmd`"},
      {R"({"args":{"a":1,"a":2},"cmd":7})", "`cmd` must be a string"},
      {R"({"args":{"a":1,"a":2},"cmd":"x","extra":[})", "body is not JSON"},
  };
  for (const auto& c : cases) {
    auto r = read_invoke_request(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, InvokeFault::Kind::Envelope) << c.body;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.body << " -> " << r.error().message;
  }
  // Where the plain parser can read the body, its envelope is there for the call id.
  EXPECT_EQ(read_invoke_request(R"({"id":4,"cmd":5})").error().envelope["id"], 4);
  EXPECT_EQ(read_invoke_request(R"({"id":4,"cmd":"a","cmd":"b"})").error().envelope["id"], 4);
  EXPECT_TRUE(read_invoke_request("not json").error().envelope.is_discarded());
}

}  // namespace
}  // namespace invoke_request_test
