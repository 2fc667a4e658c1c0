#include "proxy/response_buffer.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "base/strings.hpp"
#include "proxy/dlp_config.hpp"

namespace brivel::proxy {

const Error errBufferLimit("upstream response exceeds the DLP buffer limit");
const Error errBudgetExhausted("DLP buffering budget exhausted");
const Error errRefetchWhole("partial response discarded for the whole representation");

namespace {

// Drops the fields (and the trailers announced in the header) that describe
// the bytes of a body the client will not get as they were.
void forgetBodyDescription(http::Header& h) {
  for (std::string_view name : {"Content-Length", "Etag", "Content-Md5", "Digest", "Content-Digest", "Repr-Digest"}) {
    h.Del(name);
    h.Del(std::string(http::kTrailerPrefix) + std::string(name));
  }
}

// Names looked up by exact (canonical) spelling: one sorted block instead of
// a node per name, so a response with hundreds of fields stays linear-ish
// and a typical one costs one allocation or none.
class nameSet {
 public:
  void add(std::string_view name) { names_.push_back(name); }
  void seal() { std::sort(names_.begin(), names_.end()); }
  bool has(std::string_view name) const { return std::binary_search(names_.begin(), names_.end(), name); }
  bool empty() const { return names_.empty(); }
  void clear() { names_.clear(); }

 private:
  std::vector<std::string_view> names_;
};

}  // namespace


bool byteBudget::tryReserve(int64_t n) {
  if (n <= 0) return true;
  int64_t used = used_.load(std::memory_order_acquire);
  do {
    if (used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel, std::memory_order_acquire));
  int64_t peak = peak_.load(std::memory_order_relaxed);
  while (peak < used + n && !peak_.compare_exchange_weak(peak, used + n, std::memory_order_relaxed)) {
  }
  return true;
}

responseBuffer::responseBuffer(int64_t maxResponseBytes, bool headOnly, byteBudget* budget)
    : limit_(maxResponseBytes > 0 ? maxResponseBytes : config::kDefaultDLPMaxResponseBytes),
      headOnly_(headOnly),
      budget_(budget) {}

void responseBuffer::routeTo(http::ResponseWriter& client, Router router, Duration writeIdle) {
  client_ = &client;
  router_ = std::move(router);
  writeIdle_ = writeIdle;
}

void responseBuffer::WriteHeader(int status) {
  if (wroteHeader_ || status < 200) return;  // informational answers are not kept
  status_ = status;
  wroteHeader_ = true;
  if (router_) {
    route_ = ResponseRoute::kUndecided;
    decide({}, false);
    if (route_ == ResponseRoute::kStream) startStream();
  }
  if (route_ == ResponseRoute::kInspect) presize();
}

http::Task<Result<http::Duplex*>> responseBuffer::SwitchProtocols() {
  if (!switchAllowed_ || client_ == nullptr || wroteHeader_) co_return Error("protocol switch on a buffered response");
  switched_ = true;
  moveHeaderTo(client_->Header());
  co_return co_await client_->SwitchProtocols();
}

void responseBuffer::decide(std::string_view head, bool complete) {
  const ResponseRoute r = router_(status_, header_, head, complete);
  if (r == ResponseRoute::kUndecided) {
    if (complete) route_ = ResponseRoute::kInspect;  // nothing more will come: the safe route
    return;
  }
  route_ = r;
  if (r == ResponseRoute::kRefetch) release();
}

void responseBuffer::moveHeaderTo(http::Header& dst) {
  nameSet replaced;
  if (!dst.empty()) {
    for (const auto& [name, value] : header_.Fields()) replaced.add(name);
    replaced.seal();
    dst.DelIf([&](std::string_view name) { return replaced.has(name); });
  }
  dst.AppendAll(std::move(header_));
}

void responseBuffer::startStream() {
  moveHeaderTo(client_->Header());
  if (coder_) {
    // Read before the coder drops the length it no longer describes.
    const int64_t n = http::DeclaredLength(client_->Header()).value_or(-1);
    wholeLength_ = n > 0 && n <= kCodeWholeBytes ? n : -1;
    encoder_ = coder_(status_, client_->Header());
  }
  client_->WriteHeader(status_);
}

http::Task<Result<void>> responseBuffer::pass(std::string_view p) {
  streamed_ += static_cast<int64_t>(p.size());
  if (!encoder_) co_return co_await send(p);
  coded_.clear();
  if (wholeLength_ > 0) {
    // A page of known length is coded once it is all here (mostly it comes
    // in one read): one pass costs a fraction of a streamed coder's time
    // and none of its state, and the bytes held meanwhile are fewer than
    // that state would be.
    if (streamed_ < wholeLength_) {
      if (held_.empty()) held_.reserve(static_cast<size_t>(wholeLength_));
      held_.append(p);
      co_return Ok();
    }
    wholeLength_ = -1;
    if (!held_.empty()) held_.append(p);
    auto r = encoder_->WriteWhole(held_.empty() ? p : std::string_view(held_), coded_);
    held_ = std::string();
    if (!r) co_return codingFailed(r.error());
    codedWhole_ = true;
    // Nothing has gone out yet (a flush would have ruled this path out),
    // and the coded bytes wait for the end: only then is it known whether
    // trailers follow the body, which need chunks; without them the answer
    // goes out with its coded length in one write.
    co_return Ok();
  } else if (auto r = encoder_->Write(p, coded_); !r) {
    co_return codingFailed(r.error());
  }
  if (coded_.empty()) co_return Ok();
  co_return co_await send(coded_);
}

Result<void> responseBuffer::streamHeld() {
  // The header may go out now: the body streams as it comes from here on.
  wholeLength_ = -1;
  if (held_.empty()) return Ok();
  auto r = encoder_->Write(held_, coded_);
  held_ = std::string();
  return r;
}

Error responseBuffer::codingFailed(Error e) {
  // What went out is a coded body cut short: the client must see a broken
  // response (the connection closed, or the stream reset), never a complete
  // one missing its end.
  codingFailure_ = e;
  client_->Abort();
  return Errorf("coding the response for the client failed: {}", e.message());
}

http::Task<Result<void>> responseBuffer::send(std::string_view p) {
  if (writeIdle_ > Duration::zero()) client_->SetWriteDeadline(http::Clock::now() + writeIdle_);
  co_return co_await client_->Write(p);
}

http::Task<Result<void>> responseBuffer::Write(std::string_view p) {
  if (!wroteHeader_) WriteHeader(200);
  // A body without a type is held until its first bytes tell what it is
  // (or until it would pass a limit smaller than that).
  const size_t enough = std::min(kSniffBytes, static_cast<size_t>(limit_) + 1);
  if (route_ == ResponseRoute::kUndecided && data_.size() + p.size() >= enough) {
    if (data_.empty()) {
      decide(p, false);
    } else {
      std::string head = data_;
      head.append(p.substr(0, kSniffBytes - std::min(head.size(), kSniffBytes)));
      decide(head, false);
    }
    if (route_ == ResponseRoute::kInspect) presize();
    if (route_ == ResponseRoute::kStream) {
      startStream();
      if (!data_.empty()) {
        const std::string held = std::move(data_);
        release();
        if (auto r = co_await pass(held); !r) co_return r;
      }
    }
  }
  switch (route_) {
    case ResponseRoute::kStream:
      co_return co_await pass(p);
    case ResponseRoute::kRefetch:
      co_return errRefetchWhole;
    case ResponseRoute::kSpill:
      co_return spilled(co_await spill_->Write(p));
    case ResponseRoute::kUndecided:
    case ResponseRoute::kInspect:
      break;
  }
  if (route_ == ResponseRoute::kInspect && spills(p.size())) {
    // The buffer is filled to its limit and judged; the rest follows it.
    const size_t room = static_cast<size_t>(limit_) - data_.size();
    if (auto r = write(p.substr(0, room)); !r) co_return r;
    route_ = ResponseRoute::kSpill;
    if (auto r = spilled(co_await spill_->Begin(*this)); !r) co_return r;
    if (room == p.size()) co_return Ok();
    co_return spilled(co_await spill_->Write(p.substr(room)));
  }
  co_return write(p);
}

http::Task<Result<void>> responseBuffer::Flush() {
  if (!sending()) co_return Ok();
  if (encoder_ && !codedWhole_) {
    // What the coder holds back goes too: the upstream paused or streams.
    coded_.clear();
    if (auto r = streamHeld(); !r) co_return codingFailed(r.error());
    if (auto r = encoder_->Flush(coded_); !r) co_return codingFailed(r.error());
    if (!coded_.empty()) {
      if (auto r = co_await send(coded_); !r) co_return r;
    }
  }
  if (writeIdle_ > Duration::zero()) client_->SetWriteDeadline(http::Clock::now() + writeIdle_);
  co_return co_await client_->Flush();
}

http::Task<void> responseBuffer::finish(bool complete) {
  if (route_ == ResponseRoute::kUndecided) {
    if (!complete) {
      route_ = ResponseRoute::kInspect;  // classified as interrupted or cancelled
      co_return;
    }
    decide(data_, true);
    // The whole (short) body is here: it goes out as a committed one would,
    // its trailers sorted out by commit.
    if (route_ == ResponseRoute::kStream) {
      streamed_ = static_cast<int64_t>(data_.size());
      co_await commit(*client_, {}, true);
    }
    co_return;
  }
  if (route_ == ResponseRoute::kSpill) {
    // Trailers describing the upstream's bytes may not fit what was sent:
    // none go.
    co_await spill_->End(complete);
    if (writeIdle_ > Duration::zero()) client_->SetWriteDeadline(http::Clock::time_point{});
    co_return;
  }
  if (route_ != ResponseRoute::kStream) co_return;
  if (encoder_ && complete && !codedWhole_) {
    coded_.clear();
    Result<void> r = streamHeld();
    if (r) r = encoder_->Finish(coded_);
    if (!r) {
      (void)codingFailed(r.error());
      if (writeIdle_ > Duration::zero()) client_->SetWriteDeadline(http::Clock::time_point{});
      co_return;
    }
    (void)co_await send(coded_);
  } else if (codedWhole_ && complete && !coded_.empty()) {
    forgetBodyDescription(header_);
    bool trailers = client_->Header().Has("Trailer");
    for (const auto& [name, value] : header_.Fields()) trailers = trailers || name.starts_with(http::kTrailerPrefix);
    if (!trailers) client_->Header().Set("Content-Length", std::to_string(coded_.size()));
    (void)co_await send(coded_);
    coded_.clear();
  }
  // The trailers the proxy added after the body; the client's writer sends
  // those announced or marked as trailers (not those describing the bytes of
  // a body that went out coded).
  if (encoder_) forgetBodyDescription(header_);
  for (auto& field : header_.TakeFields()) client_->Header().Append(std::move(field));
  if (writeIdle_ > Duration::zero()) client_->SetWriteDeadline(http::Clock::time_point{});
}

bool responseBuffer::spills(size_t n) const {
  return spill_ != nullptr && client_ != nullptr && !overflow_ && !exhausted_ && !headOnly_ &&
         data_.size() + n > static_cast<size_t>(limit_) && !codedHeader() && !partial();
}

void responseBuffer::sendHeader(bool rewritten) {
  moveHeaderTo(client_->Header());
  http::Header& h = client_->Header();
  h.Del("Accept-Ranges");
  if (rewritten) forgetBodyDescription(h);
  client_->WriteHeader(status_);
}

void responseBuffer::presize() {
  if (headOnly_ || !http::BodyAllowedForStatus(status_)) return;
  const int64_t n = http::DeclaredLength(header_).value_or(0);
  if (n <= 0) return;
  if (n > limit_ && spill_ != nullptr && !codedHeader() && !partial()) {
    // Spills once full: the first buffer is all it holds.
    if (!grow(limit_)) exhausted_ = true;
    return;
  }
  if (n > limit_) {
    overflow_ = true;  // nothing allocated; the next Write fails
    return;
  }
  if (!grow(n)) exhausted_ = true;
}

Result<void> responseBuffer::write(std::string_view p) {
  if (!wroteHeader_) WriteHeader(200);
  if (overflow_) return errBufferLimit;
  if (exhausted_) return errBudgetExhausted;
  const int64_t need = static_cast<int64_t>(data_.size()) + static_cast<int64_t>(p.size());
  if (need > limit_) {
    overflow_ = true;
    release();
    return errBufferLimit;
  }
  if (capacity_ < need) {
    const int64_t next = std::min(std::max({need, 2 * capacity_, int64_t{4096}}), limit_);
    if (!grow(next)) {
      exhausted_ = true;
      release();
      return errBudgetExhausted;
    }
  }
  data_.append(p);
  return Ok();
}

bool responseBuffer::grow(int64_t n) {
  if (budget_ != nullptr && n > 0 && !budget_->tryReserve(n)) return false;
  reserved_ += n;
  std::string store;
  store.reserve(static_cast<size_t>(n));
  store.append(data_);
  const int64_t old = capacity_;
  data_ = std::move(store);
  capacity_ = n;
  if (budget_ != nullptr && old > 0) budget_->release(old);
  reserved_ -= old;
  return true;
}

bool responseBuffer::reserveExtra(int64_t n) {
  if (budget_ != nullptr && n > 0 && !budget_->tryReserve(n)) return false;
  if (n > 0) reserved_ += n;
  return true;
}

void responseBuffer::dropBody() {
  std::string().swap(data_);
  capacity_ = 0;
}

void responseBuffer::release() {
  dropBody();
  if (budget_ != nullptr && reserved_ > 0) budget_->release(reserved_);
  reserved_ = 0;
}

bool responseBuffer::encoded() const { return !data_.empty() && codedHeader(); }

bool responseBuffer::codedHeader() const {
  bool coded = false;
  for (std::string_view v : header_.Values("Content-Encoding")) {
    http::ForEachListItem(v, [&](std::string_view token) {
      coded = coded || (!token.empty() && !http::EqualFold(token, "identity"));
    });
  }
  return coded;
}

bool responseBuffer::partial() const {
  if (status_ == 206) return true;
  return ToLowerASCII(TrimSpace(header_.Get("Content-Type"))).starts_with("multipart/byteranges");
}

void responseBuffer::replaceBody(std::string body) {
  // The old store's reservation stays in reserved_ until release.
  data_ = std::move(body);
  capacity_ = static_cast<int64_t>(data_.capacity());
  forgetBodyDescription(header_);
}

void responseBuffer::takeDecodedBody(std::string plain) {
  replaceBody(std::move(plain));
  header_.Del("Content-Encoding");
}

void responseBuffer::encodeBody(std::string coded, std::string_view coding) {
  // The old store's reservation stays in reserved_ until release.
  data_ = std::move(coded);
  capacity_ = static_cast<int64_t>(data_.capacity());
  DescribeCodedBody(header_, coding);
}

void DescribeCodedBody(http::Header& h, std::string_view coding) {
  std::string etag(h.Get("Etag"));
  forgetBodyDescription(h);
  if (!etag.empty()) h.Set("Etag", etag.starts_with("W/") ? etag : "W/" + etag);
  h.Set("Content-Encoding", coding);
  h.Del("Accept-Ranges");
}

namespace {

// Slices of a committed body: small enough that a client reading at a
// modest rate shows progress every few hundred milliseconds.
constexpr size_t kSendSlice = 64 * 1024;

int64_t steadyNanos(http::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

sendRegistry::shard& sendRegistry::threadShard() {
  static std::atomic<size_t> nextThread{0};
  thread_local const size_t mine = nextThread.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[mine];
}

sendRegistry::Registration sendRegistry::Begin(boost::asio::any_io_executor ex, http::ResponseWriter& w) {
  auto s = std::make_shared<Send>();
  s->lastProgress.store(steadyNanos(http::Clock::now()), std::memory_order_relaxed);
  s->executor = std::move(ex);
  s->writer = &w;
  s->home = &threadShard();
  {
    std::lock_guard lock(s->home->mu);
    s->home->sends.push_back(s);
  }
  return Registration(*this, std::move(s));
}

void sendRegistry::end(const std::shared_ptr<Send>& s) {
  s->active = false;
  std::lock_guard lock(s->home->mu);
  std::erase(s->home->sends, s);
}

void sendRegistry::Registration::Progress() const {
  s_->lastProgress.store(steadyNanos(http::Clock::now()), std::memory_order_relaxed);
}

size_t sendRegistry::CutStalled(http::Clock::time_point now, Duration grace) {
  constexpr int64_t kLookEvery = 100'000'000;  // ns
  const int64_t at = steadyNanos(now);
  int64_t last = lastLook_.load(std::memory_order_relaxed);
  if (at - last < kLookEvery || !lastLook_.compare_exchange_strong(last, at, std::memory_order_relaxed)) return 0;
  const int64_t before = at - std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
  std::vector<std::shared_ptr<Send>> stalled;
  for (shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    for (const auto& s : sh.sends) {
      if (s->lastProgress.load(std::memory_order_relaxed) <= before) stalled.push_back(s);
    }
  }
  for (const auto& s : stalled) {
    // A write deadline in the past cuts the connection at once; the send's
    // coroutine then ends and hands its reservation back.
    boost::asio::post(s->executor, [s] {
      if (s->active) s->writer->SetWriteDeadline(http::Clock::now());
    });
  }
  return stalled.size();
}

http::Task<void> responseBuffer::commit(http::ResponseWriter& w, const std::function<void()>& progress,
                                        bool keepRanges) {
  // Announced names that may not be trailers (framing, routing,
  // authentication) stay header fields: an upstream cannot move the framing
  // out of the header by announcing it.
  std::vector<std::string> announced;
  for (std::string_view v : header_.Values("Trailer")) {
    http::ForEachListItem(v, [&](std::string_view name) {
      if (!name.empty() && http::AllowedInTrailer(name)) announced.push_back(http::CanonicalHeaderKey(name));
    });
  }
  nameSet trailerNames;
  for (const std::string& name : announced) trailerNames.add(name);
  trailerNames.seal();
  const auto isTrailer = [&](std::string_view name) {
    return name.starts_with(http::kTrailerPrefix) || (!trailerNames.empty() && trailerNames.has(name));
  };
  bool trailers = !trailerNames.empty();
  http::Header& dst = w.Header();
  // The captured header replaces what the writer holds under the same names
  // (one pass, however many names).
  nameSet replaced;
  for (const auto& [name, value] : header_.Fields()) {
    if (isTrailer(name)) {
      trailers = true;
    } else if (!dst.empty()) {
      replaced.add(name);
    }
  }
  if (!replaced.empty()) {
    replaced.seal();
    dst.DelIf([&](std::string_view name) { return replaced.has(name); });
  }
  // The header fields move to the writer; the trailer fields stay for later.
  std::vector<http::Header::Field> later;
  for (auto& field : header_.TakeFields()) {
    if (isTrailer(field.first)) {
      later.push_back(std::move(field));
    } else {
      dst.Append(std::move(field));
    }
  }
  if (!keepRanges) dst.Del("Accept-Ranges");
  const std::string body = std::move(data_);
  data_.clear();
  capacity_ = 0;
  // The length sent is the body's own: set when nothing else frames the
  // body, and corrected when the upstream's would disagree with it.
  if (!headOnly_ && http::BodyAllowedForStatus(status_) && (!trailers || dst.Has("Content-Length"))) {
    dst.Set("Content-Length", std::to_string(body.size()));
  }
  w.WriteHeader(status_);
  for (size_t off = 0; off < body.size(); off += kSendSlice) {
    if (!co_await w.Write(std::string_view(body).substr(off, kSendSlice))) break;
    if (progress) progress();
  }
  if (later.empty()) co_return;
  replaced.clear();
  for (const auto& field : later) replaced.add(field.first);
  replaced.seal();
  dst.DelIf([&](std::string_view name) { return replaced.has(name); });
  for (auto& field : later) dst.Append(std::move(field));
}

}  // namespace brivel::proxy
