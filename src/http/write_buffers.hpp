// The pieces of one gathered write.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace brivel::http {

// A head, a chunk-size line, held-back bytes, the caller's bytes, a tail: at
// most five pieces, kept in place so that building a write never allocates.
using WriteBuffers = boost::container::static_vector<boost::asio::const_buffer, 5>;

// The completion condition of a gathered write that hands the socket all of
// it at once. Asio's own (transfer_all) offers at most 64 KiB per system
// call, so a 64 KiB body and its header took two; the kernel takes what its
// buffer holds either way, and the rest waits for room as before.
struct TransferWhole {
  size_t operator()(const boost::system::error_code& ec, size_t) const { return ec ? 0 : size_t{1} << 30; }
};

}  // namespace brivel::http
