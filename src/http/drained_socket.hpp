// A TCP socket whose reads tell the reactor when they left nothing behind.
//
// Asio's reactor tries every read at once before it waits for the socket
// (speculatively), and stops trying only after a read that returned nothing.
// A request-response connection always waits for its peer: every wait for
// the next request started with a system call that answered EAGAIN, and
// system calls are most of what a request costs. The kernel can say, with
// each read, how many bytes are left in the receive queue (TCP_INQ; it
// counts a pending end of stream as one byte). A read that left none is
// reported "exhausted", and the reactor waits for the next readiness edge
// instead of trying (it registers every socket edge-triggered, so data or an
// end that arrives later raises a new edge), as it already does for writes
// that did not finish. The one thing the count misses is a reset that came
// with the last bytes. A server connection (`AfterEmpty::Wait`) then waits
// for its timeout or for the next write to fail (only a peer that reset it
// is kept waiting); a connection whose reads have no timeout
// (`AfterEmpty::TryOnce`, the upstream side) tries the read after an
// emptying one at once, as Asio would, so the reset is seen.
// Without TCP_INQ (an older kernel) every read is an ordinary one.
//
// Built on the reactor's own operation type, as Asio's socket reads are;
// written against Boost 1.81 (Debian 12), which the build requires.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

static_assert(BOOST_VERSION / 100 == 1081, "drained_socket.hpp follows the reactor of Boost 1.81");

namespace brivel::http {

namespace drained_detail {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;

// One read into one buffer, done when data (or an error, or the end) came;
// "exhausted" when the kernel said nothing is left behind it.
template <typename Handler, typename IoExecutor>
class RecvOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(RecvOp);

  RecvOp(ad::socket_type s, bool inq, bool* emptied, asio::mutable_buffer b, Handler& h, const IoExecutor& ex)
      : reactor_op(boost::system::error_code(), &RecvOp::doPerform, &RecvOp::doComplete),
        socket_(s),
        inq_(inq),
        emptied_(emptied),
        buffer_(b),
        handler_(std::move(h)),
        work_(handler_, ex) {}

  static status doPerform(reactor_op* base) {
    auto* o = static_cast<RecvOp*>(base);
    if (!o->inq_) {
      return ad::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), 0, true, o->ec_,
                                                o->bytes_transferred_)
                 ? (o->bytes_transferred_ == 0 ? done_and_exhausted : done)
                 : not_done;
    }
    iovec iov{o->buffer_.data(), o->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    for (;;) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(o->socket_, &msg, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
      o->bytes_transferred_ = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n < 0) {
        o->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
        return done;
      }
      if (n == 0) {
        o->ec_ = asio::error::eof;
        return done_and_exhausted;
      }
      o->ec_ = boost::system::error_code();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
          int left = 1;
          std::memcpy(&left, CMSG_DATA(c), sizeof left);
          if (left != 0) return done;
          // Performed under the reactor while the socket is registered, so
          // the socket is there to note it.
          *o->emptied_ = true;
          return done_and_exhausted;
        }
      }
      return done;
    }
  }

  static void doComplete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<RecvOp*>(base);
    ptr p = {ad::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the operation's memory goes, since it
    // may own that memory.
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = ad::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  ad::socket_type socket_;
  bool inq_;
  bool* emptied_;
  asio::mutable_buffer buffer_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Cancels the read when its handler's cancellation slot is emitted (as
// awaitable operators do with the branch that lost).
class RecvCancellation {
 public:
  RecvCancellation(ad::reactor* r, ad::reactor::per_descriptor_data* d, int fd) : reactor_(r), data_(d), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, ad::reactor::read_op, this);
    }
  }

 private:
  ad::reactor* reactor_;
  ad::reactor::per_descriptor_data* data_;
  int fd_;
};

}  // namespace drained_detail

class DrainedSocket : public boost::asio::ip::tcp::socket {
 public:
  // What the read after one that emptied the receive queue does.
  enum class AfterEmpty {
    Wait,     // waits for the next edge
    TryOnce,  // tries once at once (Asio's own behaviour), then waits
  };

  // Takes over a connected socket and asks the kernel for the queue counts.
  // Not to be moved while a read is pending.
  DrainedSocket(boost::asio::ip::tcp::socket&& s, AfterEmpty after)
      : boost::asio::ip::tcp::socket(std::move(s)), after_(after) {
    const int on = 1;
    inq_ = ::setsockopt(native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
  }

  // Reads into the first buffer of the sequence (what Beast and the
  // transport pass is one buffer).
  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    namespace asio = boost::asio;
    const asio::mutable_buffer first = *asio::buffer_sequence_begin(buffers);
    return asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { this->start(std::move(handler), b); }, token, first);
  }

 private:
  boost::asio::detail::reactor& reactorService() {
    namespace asio = boost::asio;
    return asio::use_service<asio::detail::reactor>(asio::query(get_executor(), asio::execution::context));
  }

  template <typename Handler>
  void start(Handler handler, boost::asio::mutable_buffer b) {
    namespace asio = boost::asio;
    namespace ad = boost::asio::detail;
    using Op = drained_detail::RecvOp<Handler, executor_type>;
    auto& impl = impl_.get_implementation();
    auto& reactor = reactorService();
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {ad::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(impl.socket_, inq_, &emptied_, b, handler, get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<drained_detail::RecvCancellation>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    const bool tryFirst = emptied_ && after_ == AfterEmpty::TryOnce;
    emptied_ = false;
    if (b.size() == 0) {
      // Nothing to read into: done at once, as for any stream socket.
      reactor.post_immediate_completion(p.p, continuation);
    } else if (!(impl.state_ & ad::socket_ops::non_blocking) &&
               !ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor.post_immediate_completion(p.p, continuation);
    } else if (tryFirst && Op::doPerform(p.p) != ad::reactor_op::not_done) {
      reactor.post_immediate_completion(p.p, continuation);
    } else {
      // (After a failed first try the reactor may try once more, if it saw
      // an edge since: rare, and harmless.)
      reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
    }
    p.v = p.p = 0;
  }

  bool inq_ = false;
  AfterEmpty after_;
  bool emptied_ = false;  // by the last read; cleared when the next one starts
};

}  // namespace brivel::http
