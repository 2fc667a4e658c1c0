// The WebSocket wire format: handshake checks, the frame parser's rules and
// bounds, UTF-8 across fragments, the frames the relay writes.
#include "http/websocket.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace brivel::http::ws {
namespace {

// A frame as a peer sends it, with a fixed mask when masked.
std::string frame(uint8_t first, std::string_view payload, bool mask) {
  // `first` is the raw first byte, FIN bit and reserved bits included, so a test can build frames
  // that break the rules: 0x81 is a whole text message, 0x01 opens a fragmented one, 0x80 ends it.
  std::string f;
  AppendFrameHeader(f, first, mask, payload.size());
  // Four separate chars with no terminating NUL, which is why the append below passes the length.
  // The key goes between the header and the payload, and payload byte i is XORed with key[i % 4].
  const char key[4] = {'\x0a', '\x0b', '\x0c', '\x0d'};
  if (mask) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

// What one run of parse() saw. Fragments stay separate entries, since the parser hands out frames
// and does not join messages.
struct Parsed {
  std::vector<std::pair<Opcode, std::string>> frames;  // payloads unmasked
  FrameError error = FrameError::kNone;
  size_t maxBuffered = 0;
};

// Feeds the bytes in reads of `step` bytes, the way a socket might deliver them.
Parsed parse(std::string_view bytes, bool fromClient, uint64_t maxMessage, size_t step) {
  FrameParser p(fromClient, maxMessage);
  Parsed out;
  size_t at = 0;
  for (;;) {
    // Drain before feeding: one read can complete several frames. The payload is copied first, so
    // unmasking works on the copy and the kept result does not depend on the parser's buffer when
    // more bytes come in.
    while (auto f = p.Next()) {
      std::string payload(f->payload.data(), f->payload.size());
      if (f->masked) Unmask(std::span<char>(payload.data(), payload.size()), f->mask);
      out.frames.emplace_back(f->opcode, payload);
    }
    out.maxBuffered = std::max(out.maxBuffered, p.buffered());
    // Checked after the drain, so frames completed by the last read are collected. Input that ends
    // inside a frame also stops here, with kNone and that frame missing, so callers expecting
    // success must check the frame count as well.
    if (p.error() != FrameError::kNone || at == bytes.size()) break;
    auto space = p.Space();
    // The parser decides how much room it offers, so a read may be shorter than `step`. A step of
    // 0 would never advance `at` and the loop would not end.
    const size_t n = std::min({space.size(), step, bytes.size() - at});
    std::memcpy(space.data(), bytes.data() + at, n);
    p.Commit(n);
    at += n;
  }
  out.error = p.error();
  return out;
}

// The pair is the worked example of RFC 6455, so the result is checked against something outside
// this code.
TEST(WebSocketHandshake, AcceptAnswersTheKey) {
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, FieldsAreChecked) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    HandshakeError want;
  };
  // The helpers below each change a copy of this valid set in one place, so a refusal can be put
  // down to that change. Names are compared exactly: a misspelt one in with() or without() would
  // leave the request valid.
  const std::vector<std::pair<std::string, std::string>> good = {{"Upgrade", "websocket"},
                                                                 {"Connection", "keep-alive, Upgrade"},
                                                                 {"Sec-WebSocket-Key", "AQIDBAUGBwgJCgsMDQ4PEA=="},
                                                                 {"Sec-WebSocket-Version", "13"}};
  auto with = [&](std::string_view name, std::string value) {
    auto f = good;
    for (auto& [k, v] : f) {
      if (k == name) v = value;
    }
    return f;
  };
  auto without = [&](std::string_view name) {
    auto f = good;
    std::erase_if(f, [&](const auto& kv) { return kv.first == name; });
    return f;
  };
  // Adds a second field instead of replacing the first. The case using it repeats the very same
  // key and still expects kKey.
  auto plus = [&](std::string name, std::string value) {
    auto f = good;
    f.emplace_back(std::move(name), std::move(value));
    return f;
  };
  // In the "stray bits" key, the last two letters carry 12 bits for one byte. Ending in B instead
  // of A sets one of the four spare bits: the bytes stay the same, but that second spelling is
  // refused.
  const std::vector<Case> cases = {
      {"GET", good, HandshakeError::kNone},
      {"GET", with("Upgrade", "WebSocket"), HandshakeError::kNone},
      {"POST", good, HandshakeError::kMethod},
      {"GET", with("Upgrade", "h2c"), HandshakeError::kUpgrade},
      {"GET", with("Connection", "keep-alive"), HandshakeError::kUpgrade},
      {"GET", without("Sec-WebSocket-Key"), HandshakeError::kKey},
      {"GET", with("Sec-WebSocket-Key", "AQIDBAUGBwgJCgsMDQ4P"), HandshakeError::kKey},        // 15 bytes
      {"GET", with("Sec-WebSocket-Key", "AQIDBAUGBwgJCgsMDQ4PEBE="), HandshakeError::kKey},    // 17 bytes
      {"GET", with("Sec-WebSocket-Key", "AQIDBAUGBwgJCgsMDQ4PEB=="), HandshakeError::kKey},    // stray bits
      {"GET", with("Sec-WebSocket-Key", "AQIDBAUGBwgJCgsMDQ4P*A=="), HandshakeError::kKey},
      {"GET", plus("Sec-WebSocket-Key", "AQIDBAUGBwgJCgsMDQ4PEA=="), HandshakeError::kKey},
      {"GET", without("Sec-WebSocket-Version"), HandshakeError::kVersion},
      {"GET", with("Sec-WebSocket-Version", "8"), HandshakeError::kVersion},
  };
  for (const Case& c : cases) {
    Header h;
    for (const auto& [k, v] : c.fields) h.Add(k, v);
    EXPECT_EQ(CheckHandshake(c.method, h), c.want) << c.method << " " << HandshakeErrorName(c.want);
  }
}

TEST(WebSocketFrames, EveryReadSplitGivesTheSameFrames) {
  const std::string big(70000, 'x');
  // A ping sits between the two halves of a text message, and 70,000 bytes need the 8-byte length
  // form. The close literal is written in two parts because \xe8 would otherwise take the "b" of
  // "bye" as another hex digit.
  const std::string stream = frame(0x01, "he", true) + frame(0x89, "ping", true) + frame(0x80, "llo", true) +
                             frame(0x82, big, true) + frame(0x8A, "", true) + frame(0x88, "\x03\xe8" "bye", true);
  // A step of 1 cuts inside headers, lengths and mask keys; the last step delivers the whole
  // stream at once if the parser offers the room.
  for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(step);
    const Parsed p = parse(stream, true, 1 << 20, step);
    ASSERT_EQ(p.error, FrameError::kNone);
    ASSERT_EQ(p.frames.size(), 6u);
    EXPECT_EQ(p.frames[0], std::make_pair(Opcode::kText, std::string("he")));
    EXPECT_EQ(p.frames[1], std::make_pair(Opcode::kPing, std::string("ping")));
    EXPECT_EQ(p.frames[2], std::make_pair(Opcode::kContinuation, std::string("llo")));
    EXPECT_EQ(p.frames[3].second, big);
    EXPECT_EQ(p.frames[5], std::make_pair(Opcode::kClose, std::string("\x03\xe8" "bye")));
  }
}

TEST(WebSocketFrames, ViolationsAreRefused) {
  std::string huge = "\x82\xff";
  huge += std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8);  // 2^63 - 1, nothing follows
  // The length is given explicitly because the bytes contain NULs, where a plain literal would
  // end. The second byte, 0x7f, has no mask bit, so this case is parsed as coming from a server.
  std::string topBit = "\x82\x7f";
  topBit += std::string("\x80\x00\x00\x00\x00\x00\x00\x05", 8);
  struct Case {
    std::string name;
    std::string bytes;
    bool fromClient;
    FrameError want;
  };
  // The size cases use the limit of 1024 passed below: 1025 bytes in one frame, or 1000 + 25 over
  // two fragments, are one byte too many.
  const std::vector<Case> cases = {
      {"client unmasked", frame(0x81, "a", false), true, FrameError::kUnmasked},
      {"server masked", frame(0x81, "a", true), false, FrameError::kMasked},
      {"rsv1", frame(0xC1, "a", true), true, FrameError::kReservedBits},
      {"rsv3", frame(0x91, "a", true), true, FrameError::kReservedBits},
      {"opcode 3", frame(0x83, "a", true), true, FrameError::kReservedOpcode},
      {"opcode 0xB", frame(0x8B, "a", true), true, FrameError::kReservedOpcode},
      {"ping of 126", frame(0x89, std::string(126, 'p'), true), true, FrameError::kControlTooLong},
      {"fragmented close", frame(0x08, "", true), true, FrameError::kControlFragmented},
      {"continuation first", frame(0x80, "a", true), true, FrameError::kUnexpectedContinuation},
      {"text inside text", frame(0x01, "a", true) + frame(0x81, "b", true), true, FrameError::kInterleaved},
      {"2^63 length", huge + "abcd", true, FrameError::kTooBig},
      {"length top bit", topBit, false, FrameError::kLengthEncoding},
      {"one frame too big", frame(0x82, std::string(1025, 'a'), true), true, FrameError::kTooBig},
      {"fragments too big", frame(0x02, std::string(1000, 'a'), true) + frame(0x80, std::string(25, 'a'), true), true,
       FrameError::kTooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.bytes, c.fromClient, 1024, 4096);
    EXPECT_EQ(p.error, c.want) << FrameErrorName(p.error);
    EXPECT_LT(p.maxBuffered, 2048u);
  }
  // Exactly the limit over two fragments passes, and a control frame
  // between them does not count.
  const Parsed ok = parse(frame(0x02, std::string(1000, 'a'), true) + frame(0x89, "p", true) +
                              frame(0x80, std::string(24, 'a'), true),
                          true, 1024, 4096);
  // 1000 + 24 is exactly 1024; counting the ping's single byte would make 1025 and fail.
  EXPECT_EQ(ok.error, FrameError::kNone);
  EXPECT_EQ(ok.frames.size(), 3u);
}

TEST(WebSocketFrames, ABigFrameIsNotKeptAfterItWasHandedOut) {
  FrameParser p(false, 1 << 20);
  const std::string f = frame(0x82, std::string(500000, 'z'), false);
  size_t at = 0;
  size_t got = 0;
  // The inner loop calls Next() once more after the big frame, so the parser has moved past it by
  // the time its buffer is checked.
  while (got == 0) {
    auto space = p.Space();
    const size_t n = std::min(space.size(), f.size() - at);
    std::memcpy(space.data(), f.data() + at, n);
    p.Commit(n);
    at += n;
    while (auto fr = p.Next()) got = fr->payload.size();
  }
  EXPECT_EQ(got, 500000u);
  EXPECT_LE(p.Space().size(), 16u * 1024);
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(WebSocketUTF8, SplitSequencesAndInvalidForms) {
  struct Case {
    std::vector<std::string> chunks;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{"plain ascii"}, true},
      {{"caf\xc3", "\xa9"}, true},
      {{"\xf0\x9f", "\x98", "\x80"}, true},  // U+1F600 in three pieces
      {{"\xe2\x82\xac"}, true},             // €
      {{"caf\xc3"}, false},                  // ends inside a character
      {{"\xc0\xaf"}, false},                 // overlong "/"
      {{"\xe0\x80\xaf"}, false},             // overlong, three bytes
      {{"\xed\xa0\x80"}, false},             // a surrogate
      {{"\xf4\x90\x80\x80"}, false},         // past U+10FFFF
      {{"\xff"}, false},
      {{"\x80"}, false},                     // a lone continuation byte
  };
  for (const Case& c : cases) {
    // One validator per case, because it carries an unfinished character from one chunk to the
    // next.
    UTF8Validator v;
    bool ok = true;
    // Feed() stands on the left so that later chunks are still fed after a failure.
    for (const auto& chunk : c.chunks) ok = v.Feed(chunk) && ok;
    // Complete() is needed for input that just stops: Feed() has to accept "caf\xc3", as the split
    // "é" case above shows, so only the end can reveal the missing byte.
    EXPECT_EQ(ok && v.Complete(), c.valid) << c.chunks.front();
  }
}

TEST(WebSocketFrames, CloseFramesAreChecked) {
  auto payload = [](int code, std::string reason = "") {
    // The code goes high byte first: 1000 is 0x03E8, sent as 03 E8. The braces make a string of
    // these two chars; parentheses would mean a count and a fill character.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
  };
  EXPECT_EQ(CheckClosePayload(""), FrameError::kNone);
  EXPECT_EQ(CheckClosePayload(payload(1000, "bye")), FrameError::kNone);
  EXPECT_EQ(CheckClosePayload(payload(4001)), FrameError::kNone);
  // A single byte cannot hold a code, while an empty payload is a valid close without one.
  EXPECT_EQ(CheckClosePayload("\x03"), FrameError::kBadClose);
  // 999 and 5000 lie just outside the range 1000 to 4999. 1005, 1006 and 1015 are reserved for
  // local reporting and must not appear in a frame.
  for (int code : {999, 1004, 1005, 1006, 1015, 2999, 5000}) {
    EXPECT_EQ(CheckClosePayload(payload(code)), FrameError::kBadClose) << code;
  }
  EXPECT_EQ(CheckClosePayload(payload(1000, "\xc3")), FrameError::kInvalidUTF8);
}

TEST(WebSocketFrames, WrittenFramesParseBack) {
  // The sizes sit on the edges of the three length forms: up to 125 in the second byte itself, up
  // to 65535 in two more bytes, beyond that in eight.
  for (size_t size : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    const std::string text(size, 'q');
    for (bool mask : {false, true}) {
      // `mask` also serves as fromClient, because the parser requires masked frames from a client
      // and unmasked ones from a server.
      const Parsed p = parse(EncodeFrame(Opcode::kText, text, mask), mask, 1 << 20, 4096);
      ASSERT_EQ(p.error, FrameError::kNone) << size;
      ASSERT_EQ(p.frames.size(), 1u);
      EXPECT_EQ(p.frames[0].second, text);
    }
  }
  const Parsed c = parse(EncodeClose(CloseCode::kPolicyViolation, "", true), true, 1024, 4096);
  ASSERT_EQ(c.frames.size(), 1u);
  // 1008 is 0x03F0, and an empty reason adds nothing after those two bytes.
  EXPECT_EQ(c.frames[0], std::make_pair(Opcode::kClose, std::string("\x03\xf0", 2)));
}

}  // namespace
}  // namespace brivel::http::ws
