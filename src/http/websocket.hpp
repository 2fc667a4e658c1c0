// WebSocket (RFC 6455) wire format for a relay: the opening handshake's
// checks, an incremental frame parser that enforces the framing rules of one
// direction, and the frames the relay writes itself. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace brivel::http::ws {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The status codes the relay closes with.
enum class CloseCode : uint16_t {
  kNormal = 1000,
  kGoingAway = 1001,
  kProtocolError = 1002,
  kInvalidPayload = 1007,
  kPolicyViolation = 1008,
  kMessageTooBig = 1009,
};

// What is wrong with a client's opening handshake. kNone: nothing.
enum class HandshakeError : uint8_t {
  kNone,
  kMethod,   // not GET
  kUpgrade,  // Upgrade does not name websocket, or Connection does not name upgrade
  kKey,      // Sec-WebSocket-Key missing, repeated, or not 16 bytes in base64
  kVersion,  // Sec-WebSocket-Version missing or not 13
};
// "method", "upgrade", "key", "version" ("none" for kNone).
std::string_view HandshakeErrorName(HandshakeError e);

// Whether the request asks to switch to WebSocket: Upgrade names websocket
// and Connection names upgrade (the method and the other fields are checked
// by CheckHandshake).
bool IsWebSocketUpgrade(const Header& h);
HandshakeError CheckHandshake(std::string_view method, const Header& h);
// The Sec-WebSocket-Accept value that answers a key: base64(SHA-1(key + GUID)).
std::string AcceptFor(std::string_view key);

// A frame header's fields. Payload bytes of a masked frame stay masked in the
// parser's buffer until Unmask.
struct Frame {
  bool fin = false;
  Opcode opcode = Opcode::kContinuation;
  bool masked = false;
  std::array<uint8_t, 4> mask{};
  std::span<char> payload;   // within wire
  std::span<const char> wire;  // header and payload as received
  bool control() const { return static_cast<uint8_t>(opcode) >= 0x8; }
};

// Why a peer's frames were refused, each with the code it is closed with.
enum class FrameError : uint8_t {
  kNone,
  kReservedBits,            // RSV1-3 set: no extension was negotiated (1002)
  kReservedOpcode,          // 3-7, 0xB-0xF (1002)
  kUnmasked,                // a client frame without a mask (1002)
  kMasked,                  // a server frame with a mask (1002)
  kControlTooLong,          // a control frame over 125 bytes (1002)
  kControlFragmented,       // a control frame without FIN (1002)
  kLengthEncoding,          // a 64-bit length with its top bit set (1002)
  kUnexpectedContinuation,  // a continuation with no message under way (1002)
  kInterleaved,             // a new data frame inside a fragmented message (1002)
  kTooBig,                  // the message passes the size limit (1009)
  kBadClose,                // a close payload of 1 byte, or a code that may not be sent (1002)
  kInvalidUTF8,             // a text message or close reason that is not UTF-8 (1007)
};
// "reserved_bits", "reserved_opcode", ... ("none" for kNone).
std::string_view FrameErrorName(FrameError e);
CloseCode CloseCodeFor(FrameError e);

// Validates UTF-8 across chunk boundaries: a sequence split between two
// frames is accepted once its end arrives.
class UTF8Validator {
 public:
  // False once an invalid sequence has been seen.
  bool Feed(std::string_view bytes);
  // Whether the text so far is valid and ends on a complete character.
  bool Complete() const { return need_ == 0 && !bad_; }
  void Reset() { *this = UTF8Validator(); }

 private:
  bool fail() {
    bad_ = true;
    return false;
  }

  uint8_t need_ = 0;  // continuation bytes still to come
  uint8_t lo_ = 0x80;  // the range the next continuation byte must be in
  uint8_t hi_ = 0xBF;
  bool bad_ = false;
};

// Applies (or removes) a mask to bytes that start at `offset` of the payload.
void Unmask(std::span<char> bytes, const std::array<uint8_t, 4>& mask, uint64_t offset = 0);

// Parses the frames of one direction. Bytes go in through Space/Commit; Next
// hands out one complete frame at a time, which stays valid until the next
// call to Next, Space or Commit. Memory stays below the message limit plus
// one frame header and one read: a frame is refused as soon as its header
// announces more than the limit allows.
class FrameParser {
 public:
  // fromClient: frames must be masked (else must not be); maxMessage: the
  // largest message payload, reassembled across its fragments.
  FrameParser(bool fromClient, uint64_t maxMessage);

  // Room to read into (at least 1 byte), then how much was read.
  std::span<char> Space();
  void Commit(size_t n);
  // The next complete frame, or nothing until more bytes come; error()
  // says when the stream is refused (nothing more is parsed then).
  std::optional<Frame> Next();
  FrameError error() const { return error_; }
  // Whether the frame handed out last ended a data message.
  bool messageEnded() const { return messageEnded_; }
  // The opcode (text or binary) of the message the last data frame belongs to.
  Opcode messageOpcode() const { return messageOpcode_; }
  // Bytes buffered now.
  size_t buffered() const { return end_ - start_; }

 private:
  void fail(FrameError e) { error_ = e; }

  bool fromClient_;
  uint64_t maxMessage_;
  std::string buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of the bytes read
  size_t pending_ = 0;  // bytes of the frame handed out last, freed at the next call
  size_t needed_ = 0;   // size of the frame being assembled, once its header is in
  FrameError error_ = FrameError::kNone;
  bool inMessage_ = false;
  Opcode messageOpcode_ = Opcode::kText;
  uint64_t messageBytes_ = 0;
  bool messageEnded_ = false;
};

// Checks a close frame's (unmasked) payload: empty, or a code that may be
// sent followed by a UTF-8 reason.
FrameError CheckClosePayload(std::string_view payload);
// One unfragmented frame; masked with a fresh random key when `mask` (the
// frames a client sends).
// A frame's header: the byte of FIN, RSV and opcode, then the mask bit and
// the payload length in its shortest form (the masking key follows it).
void AppendFrameHeader(std::string& out, uint8_t first, bool masked, uint64_t length);
std::string EncodeFrame(Opcode op, std::string_view payload, bool mask);
std::string EncodeClose(CloseCode code, std::string_view reason, bool mask);

}  // namespace brivel::http::ws
