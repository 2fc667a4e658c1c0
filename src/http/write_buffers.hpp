// The pieces of one gathered write.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/container/static_vector.hpp>

namespace brivel::http {

// A head, a chunk-size line, held-back bytes, the caller's bytes, a tail: at
// most five pieces, kept in place so that building a write never allocates.
using WriteBuffers = boost::container::static_vector<boost::asio::const_buffer, 5>;

}  // namespace brivel::http
