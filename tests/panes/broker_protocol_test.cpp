// The session broker's wire protocol: the exact lines requests and replies are written as, and
// the strict decoding of what comes back (tables of accepted and refused lines).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "session_broker/protocol.hpp"
#include "session_broker/utf8.hpp"

namespace broker_protocol_test {
namespace {

namespace proto = session_broker::protocol;
namespace utf8 = session_broker::utf8;

std::string line_of(const proto::Request& r) {
  auto line = proto::encode_line(r);
  EXPECT_TRUE(line.has_value()) << line.error();
  return line.value_or("");
}

TEST(BrokerProtocolEncode, RequestsAreCompactTagFirstInFieldOrder) {
  proto::SpawnRequest spawn{"pane-1", "/bin/bash", {"-l"}, std::nullopt, {}, 80, 24};
  proto::SpawnRequest spawn_env = spawn;
  spawn_env.cwd = "/w d";
  spawn_env.env = {{"TERM", "xterm-256color"}, {"A", "x=y"}};
  const struct {
    proto::Request request;
    std::string line;
  } cases[] = {
      {spawn,
       R"({"method":"spawn","session_id":"pane-1","program":"/bin/bash","args":["-l"],"cwd":null,"env":[],"cols":80,"rows":24})"
       "\n"},
      {spawn_env,
       R"({"method":"spawn","session_id":"pane-1","program":"/bin/bash","args":["-l"],"cwd":"/w d","env":[["TERM","xterm-256color"],["A","x=y"]],"cols":80,"rows":24})"
       "\n"},
      {proto::AttachRequest{"p"}, "{\"method\":\"attach\",\"session_id\":\"p\"}\n"},
      {proto::WriteRequest{"p", "a\nb\"c\\\x01\x1b[A\r"},
       R"({"method":"write","session_id":"p","data":"a\nb\"c\\\u0001\u001b[A\r"})"
       "\n"},
      {proto::ResizeRequest{"p", 65535, 0},
       "{\"method\":\"resize\",\"session_id\":\"p\",\"cols\":65535,\"rows\":0}\n"},
      {proto::ListRequest{}, "{\"method\":\"list\"}\n"},
      {proto::CaptureRequest{"p", 18446744073709551615ull},
       "{\"method\":\"capture\",\"session_id\":\"p\",\"lines\":18446744073709551615}\n"},
      {proto::KillRequest{"p"}, "{\"method\":\"kill\",\"session_id\":\"p\"}\n"},
      {proto::HelloRequest{7}, "{\"method\":\"hello\",\"proto_version\":7}\n"},
      {proto::WriteRequest{"p", "한글 ✓"}, "{\"method\":\"write\",\"session_id\":\"p\",\"data\":\"한글 ✓\"}\n"},
  };
  for (const auto& c : cases) {
    const std::string line = line_of(c.request);
    EXPECT_EQ(line, c.line);
    // Exactly one line feed, at the end: nothing inside a message breaks the framing.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(BrokerProtocolEncode, InvalidUtf8FailsWithTheWritersTextAndWritesNothing) {
  auto line = proto::encode_line(proto::Request{proto::WriteRequest{"p", "\xff"}});
  ASSERT_FALSE(line.has_value());
  EXPECT_NE(line.error().find("UTF-8"), std::string::npos) << line.error();
}

TEST(BrokerProtocolEncode, RepliesRoundTrip) {
  const proto::Response replies[] = {
      proto::Hello{"1.2.3", 4294967295u},
      proto::Spawned{"p", 42u},
      proto::Spawned{"p", std::nullopt},
      proto::Ok{},
      proto::Output{"p", "\x1b[31mred\r\n"},
      proto::Closed{"p"},
      proto::List{{{"a", 1u, true}, {"b", std::nullopt, false}}},
      proto::Captured{"p", "l1\nl2"},
      proto::Error{"no session x"},
  };
  for (const auto& r : replies) {
    auto line = proto::encode_line(r);
    ASSERT_TRUE(line) << line.error();
    auto back = proto::decode_response(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(back) << *line << ": " << back.error();
    EXPECT_EQ(back->index(), r.index()) << *line;
    auto again = proto::encode_line(*back);
    EXPECT_EQ(again.value_or(""), *line);
  }
  EXPECT_EQ(proto::encode_line(proto::Response{proto::Spawned{"p", std::nullopt}}).value(),
            "{\"type\":\"spawned\",\"session_id\":\"p\",\"child_pid\":null}\n");
}

TEST(BrokerProtocolDecode, AcceptedReplies) {
  const struct {
    const char* line;
    std::size_t kind;  // index in proto::Response
  } cases[] = {
      {R"({"type":"output","session_id":"p","data":"hi"})", 3},
      {R"({"session_id":"p","data":"hi","type":"output"})", 3},  // tag after the fields
      {R"(  { "type" : "output" , "session_id":"p", "data":"hi" }  )", 3},
      {"{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"hi\"}\r", 3},
      {R"({"type":"output","session_id":"p","data":"hi","extra":[1,{"x":null}]})", 3},
      {R"({"type":"output","session_id":"p","data":"hi","extra":1,"extra":2})", 3},  // unlisted twice
      {R"({"type":"ok"})", 2},
      {R"({"type":"ok","anything":1,"anything":2,"session_id":5})", 2},
      {R"({"type":"closed","session_id":"p"})", 4},
      {R"({"type":"hello","broker_version":"0.1","pid":0})", 0},
      {R"({"type":"hello","broker_version":"0.1","pid":4294967295})", 0},
      {R"({"type":"spawned","session_id":"p"})", 1},
      {R"({"type":"spawned","session_id":"p","child_pid":null})", 1},
      {R"({"type":"spawned","session_id":"p","child_pid":4294967295})", 1},
      {R"({"type":"list","sessions":[]})", 5},
      {R"({"type":"list","sessions":[{"alive":true,"session_id":"a","more":0}]})", 5},
      {R"({"type":"captured","session_id":"p","text":""})", 6},
      {R"({"type":"error","message":"no"})", 7},
  };
  for (const auto& c : cases) {
    auto r = proto::decode_response(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error();
    EXPECT_EQ(r->index(), c.kind) << c.line;
  }
  auto out = proto::decode_response(R"({"data":"a\nb","session_id":"other","type":"output"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<proto::Output>(*out).data, "a\nb");
  EXPECT_EQ(std::get<proto::Output>(*out).session_id, "other");
  auto spawned = proto::decode_response(R"({"type":"spawned","session_id":"p","child_pid":null})");
  EXPECT_FALSE(std::get<proto::Spawned>(*spawned).child_pid.has_value());
  auto list = proto::decode_response(
      R"({"type":"list","sessions":[{"session_id":"a","child_pid":7,"alive":true},{"session_id":"b","alive":false}]})");
  ASSERT_TRUE(list);
  const auto& sessions = std::get<proto::List>(*list).sessions;
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].child_pid, 7u);
  EXPECT_TRUE(sessions[0].alive);
  EXPECT_FALSE(sessions[1].child_pid.has_value());
  EXPECT_FALSE(sessions[1].alive);
}

TEST(BrokerProtocolDecode, RefusedReplies) {
  const std::string big(proto::kMaxLineBytes, 'x');
  const std::string oversized = R"({"type":"output","session_id":"p","data":")" + big + "\"}";
  std::string deep = R"({"type":"ok","x":)";
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += "}";
  const struct {
    std::string line;
    const char* why;
  } cases[] = {
      {"", "empty line"},
      {"   ", "white space only"},
      {"not json", "not JSON"},
      {R"({"type":"output","session_id":"p","data":"hi"} x)", "text after the value"},
      {R"({"type":"ok"}{"type":"ok"})", "two values"},
      {R"(["type","ok"])", "not an object"},
      {R"("ok")", "a string"},
      {R"({"session_id":"p"})", "no type"},
      {R"({"type":"Output","session_id":"p","data":"hi"})", "wrong case of type"},
      {R"({"type":"OK"})", "wrong case of ok"},
      {R"({"type":"outputs","session_id":"p","data":"hi"})", "unknown type"},
      {R"({"type":1})", "type not a string"},
      {R"({"type":null})", "type null"},
      {R"({"type":"ok","type":"ok"})", "type twice"},
      {R"({"type":"output","type":"closed","session_id":"p","data":"x"})", "type twice, different"},
      {R"({"type":"output","session_id":"p","data":"a","data":"b"})", "listed key twice"},
      {R"({"type":"output","session_id":"p"})", "missing data"},
      {R"({"type":"output","data":"hi"})", "missing session_id"},
      {R"({"type":"output","session_id":"p","data":5})", "data not a string"},
      {R"({"type":"output","session_id":null,"data":"x"})", "session_id null"},
      {R"({"type":"hello","broker_version":"v","pid":-1})", "negative pid"},
      {R"({"type":"hello","broker_version":"v","pid":4294967296})", "pid above 32 bits"},
      {R"({"type":"hello","broker_version":"v","pid":1.0})", "pid a fraction"},
      {R"({"type":"hello","broker_version":"v","pid":1e3})", "pid with exponent"},
      {R"({"type":"hello","broker_version":"v","pid":"1"})", "pid a string"},
      {R"({"type":"hello","broker_version":"v"})", "pid missing"},
      {R"({"type":"spawned","session_id":"p","child_pid":-5})", "negative child_pid"},
      {R"({"type":"spawned","session_id":"p","child_pid":99999999999})", "child_pid too big"},
      {R"({"type":"spawned","session_id":"p","child_pid":1,"child_pid":2})", "child_pid twice"},
      {R"({"type":"list","sessions":[{"session_id":"a","child_pid":1}]})", "session without alive"},
      {R"({"type":"list","sessions":[{"session_id":"a","alive":"yes"}]})", "alive not a boolean"},
      {R"({"type":"list","sessions":[{"session_id":"a","alive":true,"alive":true}]})",
       "alive twice"},
      {R"({"type":"list","sessions":[5]})", "session not an object"},
      {R"({"type":"list","sessions":{}})", "sessions not an array"},
      {R"({"type":"list"})", "sessions missing"},
      {R"({"type":"captured","session_id":"p"})", "text missing"},
      {R"({"type":"error"})", "message missing"},
      {R"({"type":"closed"})", "closed without session_id"},
      {"{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"\xff\"}", "invalid UTF-8"},
      {"{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"a\nb\"}", "raw line feed in a string"},
      {oversized, "longer than the line limit"},
      {deep, "nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = proto::decode_response(c.line);
    EXPECT_FALSE(r.has_value()) << c.why << ": " << c.line.substr(0, 120);
  }
}

// Lines of the common flat shape are read by a reader of their own; it must agree with the
// generic JSON parser on every edge of the grammar.
TEST(BrokerProtocolDecode, FlatLinesFollowTheJsonGrammarExactly) {
  const auto data_of = [](const std::string& line) -> std::optional<std::string> {
    auto r = proto::decode_response(line);
    if (!r || !std::holds_alternative<proto::Output>(*r)) return std::nullopt;
    return std::get<proto::Output>(*r).data;
  };
  const auto output = [](const std::string& data_json) {
    return R"({"type":"output","session_id":"p","data":)" + data_json + "}";
  };
  const struct {
    std::string data_json;
    std::optional<std::string> data;  // absent: refused
  } strings[] = {
      {R"("\u00e9\/\b\f\n\r\t\"\\")", "\u00e9/\b\f\n\r\t\"\\"},
      {R"("\u00E9\u20ac")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},  // a surrogate pair
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("한글")", "한글"},
      {R"("\x")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\u12g4")", std::nullopt},
      {R"("\ud800")", std::nullopt},  // a lone surrogate
      {R"("\udc00x")", std::nullopt},
      {"\"tab\there\"", std::nullopt},  // a raw control character
      {R"("unterminated)", std::nullopt},
      {"\"\xC3\"", std::nullopt},  // a cut character
      {"\"\xED\xA0\x80\"", std::nullopt},  // an encoded surrogate
  };
  for (const auto& c : strings) EXPECT_EQ(data_of(output(c.data_json)), c.data) << c.data_json;

  const auto pid_of = [](const std::string& pid_json) -> std::optional<std::uint32_t> {
    auto r = proto::decode_response(R"({"type":"hello","broker_version":"v","pid":)" + pid_json + "}");
    if (!r) return std::nullopt;
    return std::get<proto::Hello>(*r).pid;
  };
  const struct {
    const char* pid_json;
    std::optional<std::uint32_t> pid;
  } numbers[] = {
      {"0", 0u},      {"42", 42u},     {" 7 ", 7u},       {"4294967295", 4294967295u},
      {"01", {}},     {"-0", {}},      {"1.", {}},        {".5", {}},
      {"+1", {}},     {"1.0", {}},     {"1e2", {}},       {"1E+2", {}},
      {"1e400", {}},  {"-", {}},       {"18446744073709551616", {}},
      {"0x10", {}},   {"1 2", {}},     {"tru", {}},       {"nul", {}},
  };
  for (const auto& c : numbers) EXPECT_EQ(pid_of(c.pid_json), c.pid) << c.pid_json;

  const char* shapes[] = {
      R"({"type":"ok",})", R"({"type":"ok")", R"({"type" "ok"})", R"({"type":"ok"}})",
      R"({,"type":"ok"})", R"({"type":"ok",,"x":1})", R"({"type":"ok" "x":1})", R"({type:"ok"})",
  };
  for (const char* line : shapes) EXPECT_FALSE(proto::decode_response(line)) << line;
  EXPECT_TRUE(proto::decode_response(R"({"type":"ok","a":true,"b":false,"c":null,"d":-5,"e":1.5e3})"));
  EXPECT_TRUE(proto::decode_response(" {\t\"type\" :\r\"ok\" } "));
}

TEST(BrokerProtocolEncode, StringsAreEscapedAsTheReferenceWriterDoes) {
  std::string every;
  for (int c = 1; c < 128; ++c) every += static_cast<char>(c);
  every += "é€😀";
  auto line = proto::encode_line(proto::Response{proto::Output{"p", every}});
  ASSERT_TRUE(line) << line.error();
  const nlohmann::ordered_json reference = {{"type", "output"}, {"session_id", "p"}, {"data", every}};
  EXPECT_EQ(*line, reference.dump() + "\n");
  auto back = proto::decode_response(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<proto::Output>(*back).data, every);
}

TEST(BrokerProtocolDecode, ErrorsSayWhy) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"session_id":"p"})", "reply has no \"type\""},
      {R"({"type":"Output"})", "unknown reply \"Output\""},
      {R"({"type":"ok","type":"ok"})", "key \"type\" given twice"},
      {R"({"type":"closed"})", "missing key \"session_id\""},
      {R"({"type":"hello","broker_version":"v","pid":-1})",
       "key \"pid\" must be an integer from 0 to 4294967295"},
      {R"([1])", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = proto::decode_response(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error(), c.error) << c.line;
  }
}

TEST(BrokerProtocolDecode, Requests) {
  auto spawn = proto::decode_request(
      R"({"method":"spawn","session_id":"p","program":"/bin/sh","args":["-l"],"cwd":null,"env":[["A","1"],["B",""]],"cols":65535,"rows":0})");
  ASSERT_TRUE(spawn) << spawn.error();
  const auto& s = std::get<proto::SpawnRequest>(*spawn);
  EXPECT_FALSE(s.cwd.has_value());
  ASSERT_EQ(s.env.size(), 2u);
  EXPECT_EQ(s.env[1].first, "B");
  EXPECT_EQ(s.cols, 65535);
  EXPECT_TRUE(proto::decode_request(R"({"method":"list","extra":1})"));
  auto capture = proto::decode_request(
      R"({"method":"capture","session_id":"p","lines":18446744073709551615})");
  ASSERT_TRUE(capture);
  EXPECT_EQ(std::get<proto::CaptureRequest>(*capture).lines, 18446744073709551615ull);

  const char* refused[] = {
      R"({"method":"Spawn","session_id":"p"})",
      R"({"type":"list"})",
      R"({"method":"list","method":"list"})",
      R"({"method":"resize","session_id":"p","cols":65536,"rows":1})",
      R"({"method":"resize","session_id":"p","cols":-1,"rows":1})",
      R"({"method":"capture","session_id":"p","lines":18446744073709551616})",
      R"({"method":"spawn","session_id":"p","program":"/bin/sh","args":[],"env":[],"cols":1,"rows":1})",
      R"({"method":"spawn","session_id":"p","program":"/bin/sh","args":[],"cwd":null,"env":[["A"]],"cols":1,"rows":1})",
      R"({"method":"spawn","session_id":"p","program":"/bin/sh","args":[],"cwd":null,"env":[{"A":"1"}],"cols":1,"rows":1})",
      R"({"method":"spawn","session_id":"p","program":"/bin/sh","args":[1],"cwd":null,"env":[],"cols":1,"rows":1})",
      R"({"method":"write","session_id":"p"})",
  };
  for (const char* line : refused) EXPECT_FALSE(proto::decode_request(line)) << line;
}

TEST(BrokerProtocolLines, SplitsAtLineFeedsAcrossFeedsAndDropsCarriageReturns) {
  proto::LineSplitter lines(64);
  lines.feed("one\r\ntw");
  auto a = lines.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "one");
  EXPECT_FALSE(lines.next());
  lines.feed("o\n\nthree\rx\n");
  EXPECT_EQ(lines.next()->text, "two");
  EXPECT_EQ(lines.next()->text, "");
  EXPECT_EQ(lines.next()->text, "three\rx");  // only a carriage return that ends the line goes
  EXPECT_FALSE(lines.next());
  EXPECT_EQ(lines.pending(), 0u);
}

TEST(BrokerProtocolLines, AnOversizedLineComesOutOnceAndTheNextLineIsNormal) {
  proto::LineSplitter lines(16);
  lines.feed(std::string(10, 'a'));
  EXPECT_FALSE(lines.next());
  lines.feed(std::string(10, 'a'));  // now past the limit, still no line feed
  EXPECT_FALSE(lines.next());
  EXPECT_LE(lines.pending(), 16u);  // its bytes are not kept
  lines.feed(std::string(30, 'a') + "\nnext\n" + std::string(40, 'b') + "\nlast\n");
  auto big = lines.next();
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->oversized);
  EXPECT_TRUE(big->text.empty());
  EXPECT_EQ(lines.next()->text, "next");
  auto big2 = lines.next();  // arrived whole in one feed
  ASSERT_TRUE(big2);
  EXPECT_TRUE(big2->oversized);
  auto last = lines.next();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->oversized);
  EXPECT_EQ(last->text, "last");
}

TEST(BrokerUtf8, StreamDecoderKeepsCharactersWholeAndReplacesBadBytes) {
  utf8::StreamDecoder d;
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(d.decode("a" + euro.substr(0, 1)), "a");
  EXPECT_EQ(d.decode(euro.substr(1, 1)), "");
  EXPECT_EQ(d.decode(euro.substr(2) + "b"), euro + "b");
  EXPECT_EQ(d.decode("x\xFFy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(d.decode("\xE2\x82z"), "\xEF\xBF\xBDz");  // a broken-off sequence is one bad character
  EXPECT_EQ(d.decode("\xF0\x9F"), "");
  EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8::lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: two bad bytes
  EXPECT_TRUE(utf8::is_valid("한글"));
  EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(utf8::boundary_before("a" + euro, 2), 1u);
  EXPECT_EQ(utf8::boundary_before("a" + euro, 4), 4u);
}

}  // namespace
}  // namespace broker_protocol_test
