/*
 * Implements the WebSocket handshake checks and the frame layer, for the receiving and the sending
 * side. Bytes read from the peer go into the span from Space(), are counted in by Commit(), and
 * come out as frames from Next() until it returns nothing. Those frames are views into the
 * parser's own buffer with the payload still masked, so they must be used before the next Space(),
 * which may move or free it. Outgoing frames are built as separate strings and share no state with
 * the parser.
 */
#include "http/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/strings.hpp"

namespace brivel::http::ws {
namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kMaxHeaderBytes = 14;  // 2 + 8 (length) + 4 (mask)
// What one read asks for; a larger frame grows the buffer to its own size.
constexpr size_t kReadChunk = 16 * 1024;

// A header may be repeated, so the token counts if it appears in at least one of the values.
bool anyValueHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    if (HasToken(v, token)) return true;
  }
  return false;
}

// Codes an endpoint may put in a close frame: the defined ones but those
// reserved for reporting (1005, 1006, 1015), and the registered and private
// ranges.
bool sendableCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  if (code < 1000 || code > 1014) return false;
  // The range check above has already dropped 1015 and the unassigned codes up to 2999.
  return code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

std::string_view HandshakeErrorName(HandshakeError e) {
  switch (e) {
    case HandshakeError::kNone: return "none";
    case HandshakeError::kMethod: return "method";
    case HandshakeError::kUpgrade: return "upgrade";
    case HandshakeError::kKey: return "key";
    case HandshakeError::kVersion: return "version";
  }
  return "none";
}

bool IsWebSocketUpgrade(const Header& h) {
  return anyValueHasToken(h, "Upgrade", "websocket") && anyValueHasToken(h, "Connection", "upgrade");
}

// Checks run in a fixed order and the first failure is returned, so a request with both a bad key
// and a bad version reports kKey. A missing or repeated key or version header is refused, which
// also makes front() valid here.
HandshakeError CheckHandshake(std::string_view method, const Header& h) {
  if (method != "GET") return HandshakeError::kMethod;
  if (!IsWebSocketUpgrade(h)) return HandshakeError::kUpgrade;
  const auto keys = h.Values("Sec-WebSocket-Key");
  if (keys.size() != 1) return HandshakeError::kKey;
  const std::string_view key = TrimSpace(keys.front());
  // 16 bytes in base64: 22 characters and "==".
  if (key.size() != 24 || key.substr(22) != "==") return HandshakeError::kKey;
  // EVP_DecodeBlock writes padding out as zero bytes and counts them: 24 characters give 18 bytes,
  // although the key itself has 16.
  unsigned char raw[18];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24) != 18) return HandshakeError::kKey;
  // The last character carries 4 bits of the 16th byte and 2 that must be 0.
  static constexpr std::string_view kTail = "AQgw";
  // 21 characters hold 126 of the 128 bits, leaving two for this one. A, Q, g and w stand for 0,
  // 16, 32 and 48, the values whose low four bits are zero.
  if (kTail.find(key[21]) == std::string_view::npos) return HandshakeError::kKey;
  const auto versions = h.Values("Sec-WebSocket-Version");
  if (versions.size() != 1 || TrimSpace(versions.front()) != "13") return HandshakeError::kVersion;
  return HandshakeError::kNone;
}

std::string AcceptFor(std::string_view key) {
  std::string text(TrimSpace(key));
  text += kAcceptGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The 20-byte digest encodes to 28 characters, and EVP_EncodeBlock adds a terminating NUL that n
  // leaves out.
  unsigned char out[32];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

std::string_view FrameErrorName(FrameError e) {
  switch (e) {
    case FrameError::kNone: return "none";
    case FrameError::kReservedBits: return "reserved_bits";
    case FrameError::kReservedOpcode: return "reserved_opcode";
    case FrameError::kUnmasked: return "unmasked";
    case FrameError::kMasked: return "masked";
    case FrameError::kControlTooLong: return "control_too_long";
    case FrameError::kControlFragmented: return "control_fragmented";
    case FrameError::kLengthEncoding: return "length_encoding";
    case FrameError::kUnexpectedContinuation: return "unexpected_continuation";
    case FrameError::kInterleaved: return "interleaved";
    case FrameError::kTooBig: return "too_big";
    case FrameError::kBadClose: return "bad_close";
    case FrameError::kInvalidUTF8: return "invalid_utf8";
  }
  return "none";
}

CloseCode CloseCodeFor(FrameError e) {
  switch (e) {
    case FrameError::kTooBig: return CloseCode::kMessageTooBig;
    case FrameError::kInvalidUTF8: return CloseCode::kInvalidPayload;
    case FrameError::kNone: return CloseCode::kNormal;
    default: return CloseCode::kProtocolError;
  }
}

// State carries over between calls, so a character may be split across chunks: E2 sets need_ to 2,
// and 82 AC may follow in a later call. True means no error so far; Complete() must be asked at
// the end of the text.
bool UTF8Validator::Feed(std::string_view bytes) {
  if (bad_) return false;
  for (const char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    if (need_ > 0) {
      if (c < lo_ || c > hi_) return fail();
      --need_;
      // A narrowed range holds for the second byte alone. The lead-byte branches set just the
      // bound that differs, so both must be back to 80..BF before the next character.
      lo_ = 0x80;
      hi_ = 0xBF;
      continue;
    }
    if (c < 0x80) continue;
    // The second byte's range excludes overlong forms, surrogates and
    // values past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      need_ = 1;
    } else if (c == 0xE0) {
      need_ = 2, lo_ = 0xA0;
    } else if (c == 0xED) {
      need_ = 2, hi_ = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      need_ = 2;
    } else if (c == 0xF0) {
      need_ = 3, lo_ = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need_ = 3;
    } else if (c == 0xF4) {
      need_ = 3, hi_ = 0x8F;
    } else {
      // Stray continuation bytes, C0 and C1 (always overlong) and F5 and above end up here.
      return fail();
    }
  }
  return true;
}

// XOR is its own inverse, so this masks as well as unmasks. The offset is the position of bytes[0]
// within the payload, which lets a payload be handled in pieces: offset 5 starts at mask[1].
void Unmask(std::span<char> bytes, const std::array<uint8_t, 4>& mask, uint64_t offset) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ mask[(offset + i) & 3]);
}

FrameParser::FrameParser(bool fromClient, uint64_t maxMessage) : fromClient_(fromClient), maxMessage_(maxMessage) {}

// Call this once Next() has returned nothing: with unparsed frames filling the buffer, the span
// can be empty. It invalidates the views of earlier frames.
std::span<char> FrameParser::Space() {
  start_ += pending_;
  pending_ = 0;
  if (start_ == end_) {
    start_ = end_ = 0;
    // A large frame's buffer goes once the frame has been handed on: an idle
    // connection holds one read's worth.
    if (buf_.size() > kReadChunk) std::string().swap(buf_);
  } else if (start_ > 0) {
    // The partial frame moves to the front, so needed_, counted from the frame's start, can be
    // compared with end_ below.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // With needed_ at 100000 and 16384 bytes held, the buffer grows to 100000 and the read is
  // offered the remaining 83616.
  const size_t want = std::max(kReadChunk, needed_);
  if (buf_.size() < want) buf_.resize(want);
  // Past the frame being assembled, a read takes at most one chunk more.
  const size_t room = std::min(buf_.size() - end_, std::max(needed_ > end_ ? needed_ - end_ : 0, kReadChunk));
  return {buf_.data() + end_, room};
}

// The count must not exceed the size of the span last returned by Space(); it isn't checked here.
void FrameParser::Commit(size_t n) { end_ += n; }

// An empty result means either that more bytes are needed or that error_ is set, after which no
// more frames are parsed. An incomplete frame consumes nothing, and its header is parsed afresh on
// the next call.
std::optional<Frame> FrameParser::Next() {
  start_ += pending_;
  pending_ = 0;
  messageEnded_ = false;
  if (error_ != FrameError::kNone) return std::nullopt;
  const size_t avail = end_ - start_;
  if (avail < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + start_);
  Frame f;
  f.fin = (p[0] & 0x80) != 0;
  if ((p[0] & 0x70) != 0) {
    fail(FrameError::kReservedBits);
    return std::nullopt;
  }
  const uint8_t op = p[0] & 0x0F;
  if ((op > 0x2 && op < 0x8) || op > 0xA) {
    fail(FrameError::kReservedOpcode);
    return std::nullopt;
  }
  f.opcode = static_cast<Opcode>(op);
  f.masked = (p[1] & 0x80) != 0;
  if (f.masked != fromClient_) {
    fail(fromClient_ ? FrameError::kUnmasked : FrameError::kMasked);
    return std::nullopt;
  }
  uint64_t len = p[1] & 0x7F;
  size_t header = 2;
  if (len == 126) {
    if (avail < 4) return std::nullopt;
    len = (uint64_t{p[2]} << 8) | p[3];
    header = 4;
  } else if (len == 127) {
    if (avail < 10) return std::nullopt;
    if ((p[2] & 0x80) != 0) {
      fail(FrameError::kLengthEncoding);
      return std::nullopt;
    }
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
    header = 10;
  }
  if (f.control()) {
    if (len > kMaxControlPayload) {
      fail(FrameError::kControlTooLong);
      return std::nullopt;
    }
    if (!f.fin) {
      fail(FrameError::kControlFragmented);
      return std::nullopt;
    }
  } else {
    if (f.opcode == Opcode::kContinuation && !inMessage_) {
      fail(FrameError::kUnexpectedContinuation);
      return std::nullopt;
    }
    if (f.opcode != Opcode::kContinuation && inMessage_) {
      fail(FrameError::kInterleaved);
      return std::nullopt;
    }
    // Refused on its header: a length of 2^63 never makes the parser wait
    // for (or hold) its bytes.
    const uint64_t before = f.opcode == Opcode::kContinuation ? messageBytes_ : 0;
    // messageBytes_ never passes maxMessage_, so the subtraction can't wrap, whereas adding a huge
    // len to the running total could.
    if (len > maxMessage_ - before) {
      fail(FrameError::kTooBig);
      return std::nullopt;
    }
  }
  if (f.masked) header += 4;
  // Kept when the frame is incomplete, so that Space() can make room for all of it. The bytes 81
  // FE 01 00 give len 256 and header 4 + 4, so 264 are needed.
  needed_ = header + static_cast<size_t>(len);
  if (avail < needed_) return std::nullopt;
  if (f.masked) std::memcpy(f.mask.data(), p + header - 4, 4);
  char* base = buf_.data() + start_;
  f.payload = std::span<char>(base + header, static_cast<size_t>(len));
  // The payload view covers part of the same bytes, so unmasking it in place changes wire too.
  f.wire = std::span<const char>(base, needed_);
  // The frame is skipped on the next call to Next() or Space(), not now, so its bytes stay put
  // while the caller uses them.
  pending_ = needed_;
  needed_ = 0;
  // Control frames may arrive between the fragments of a message and leave its opcode, size and
  // open state untouched.
  if (!f.control()) {
    if (f.opcode != Opcode::kContinuation) {
      inMessage_ = true;
      messageOpcode_ = f.opcode;
      messageBytes_ = 0;
    }
    messageBytes_ += len;
    if (f.fin) {
      inMessage_ = false;
      messageEnded_ = true;
    }
  }
  return f;
}

// Expects the payload already unmasked. An empty one is valid, but a single byte can't hold the
// two-byte code; 03 E8 reads as 1000. Complete() rejects a reason that stops inside a character.
FrameError CheckClosePayload(std::string_view payload) {
  if (payload.empty()) return FrameError::kNone;
  if (payload.size() == 1) return FrameError::kBadClose;
  const uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
  if (!sendableCloseCode(code)) return FrameError::kBadClose;
  UTF8Validator v;
  if (!v.Feed(payload.substr(2)) || !v.Complete()) return FrameError::kInvalidUTF8;
  return FrameError::kNone;
}

// Writes no masking key: with masked set, the caller must append the four key bytes next. A masked
// length of 300 becomes FE 01 2C.
void AppendFrameHeader(std::string& out, uint8_t first, bool masked, uint64_t length) {
  out += static_cast<char>(first);
  const uint8_t maskBit = masked ? 0x80 : 0;
  if (length < 126) {
    out += static_cast<char>(maskBit | length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
}

// The result is a whole message in one frame, as the final bit is always set. Masking is done on
// the copy in out, so the caller's payload stays unchanged.
std::string EncodeFrame(Opcode op, std::string_view payload, bool mask) {
  std::string out;
  out.reserve(payload.size() + kMaxHeaderBytes);
  AppendFrameHeader(out, 0x80 | static_cast<uint8_t>(op), mask, payload.size());
  std::array<uint8_t, 4> key{};
  if (mask) {
    // The key must be unpredictable to the page that chose the payload (a
    // failure of the generator leaves it zero, which is still well-formed).
    (void)RAND_bytes(key.data(), static_cast<int>(key.size()));
    out.append(reinterpret_cast<const char*>(key.data()), key.size());
  }
  const size_t at = out.size();
  out.append(payload);
  if (mask) Unmask(std::span<char>(out.data() + at, payload.size()), key);
  return out;
}

std::string EncodeClose(CloseCode code, std::string_view reason, bool mask) {
  std::string payload;
  const auto c = static_cast<uint16_t>(code);
  payload += static_cast<char>(c >> 8);
  payload += static_cast<char>(c & 0xFF);
  // The code takes two of the 125 bytes a control frame may carry, so a reason is cut after 123
  // bytes.
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return EncodeFrame(Opcode::kClose, payload, mask);
}

}  // namespace brivel::http::ws
