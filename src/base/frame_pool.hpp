// Coroutine frames from a per-thread pool of freed ones, by size class.
//
// Asio takes every awaitable frame from its thread's recycling cache: a few
// slots, first fit, and nothing above 1020 bytes kept at all. A forwarded
// request nests a dozen coroutines, on a worker that interleaves dozens of
// requests: most frames came from malloc, and the largest (1.2-1.5 KiB)
// from its slow path, several times a request. Here each thread keeps the
// frames it frees in lists of 64-byte size classes up to 4 KiB, within a
// bound per class and in all, and takes a frame of its class back first.
//
// This is an explicit specialisation of Asio's allocator for the awaitable
// frame purpose: every translation unit must see it before any coroutine is
// defined, so the build includes this header first in each one (see
// CMakeLists.txt), as it defines the recycling cache size for all of them.
#pragma once

#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/version.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

static_assert(BOOST_ASIO_VERSION == 102600,
              "the frame pool specialises Asio 1.26's frame allocator: check its signature before an upgrade");

namespace brivel::frames {

inline constexpr std::size_t kGrain = 64;
inline constexpr std::size_t kLargest = 4096;  // larger frames come from malloc and go back to it
inline constexpr std::size_t kClasses = kLargest / kGrain;
// Kept per thread: at most kClassBytes in one class (a burst of one size
// must not take the room of the others), kKeptBytes in all.
inline constexpr std::size_t kClassBytes = 64 * 1024;
inline constexpr std::size_t kKeptBytes = 512 * 1024;

// What a thread's pool did, for tests and benchmarks.
struct Stats {
  uint64_t fresh = 0;     // frames that came from malloc
  uint64_t reused = 0;    // frames taken from the pool
  uint64_t released = 0;  // frames given back to malloc at once (too large, or the pool full)
  std::size_t keptBytes = 0;
};

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (Block*& head : heads_) {
      while (head != nullptr) {
        Block* next = head->next;
        boost::asio::aligned_delete(head);
        head = next;
      }
    }
    gone() = true;
  }

  void* take(std::size_t size, std::size_t align) {
    if (size <= kLargest && align <= BOOST_ASIO_DEFAULT_ALIGN) {
      const std::size_t c = classOf(size);
      if (Block* b = heads_[c]) {
        heads_[c] = b->next;
        kept_[c] -= bytesOf(c);
        stats_.keptBytes -= bytesOf(c);
        ++stats_.reused;
        return b;
      }
    }
    ++stats_.fresh;
    return Fresh(size, align);
  }

  // A frame from malloc, of its whole class: any frame may end in a pool.
  static void* Fresh(std::size_t size, std::size_t align) {
    return boost::asio::aligned_new(align, size <= kLargest ? bytesOf(classOf(size)) : size);
  }

  void give(void* p, std::size_t size) {
    const std::size_t c = classOf(size);
    if (size > kLargest || kept_[c] + bytesOf(c) > kClassBytes || stats_.keptBytes + bytesOf(c) > kKeptBytes) {
      ++stats_.released;
      boost::asio::aligned_delete(p);
      return;
    }
    heads_[c] = new (p) Block{heads_[c]};
    kept_[c] += bytesOf(c);
    stats_.keptBytes += bytesOf(c);
  }

  const Stats& stats() const { return stats_; }

  // The calling thread's pool, or null once it is destroyed (at the
  // thread's exit: a frame freed after that goes straight back to malloc).
  static Pool* mine() {
    if (gone()) return nullptr;
    thread_local Pool pool;
    return &pool;
  }

 private:
  struct Block {
    Block* next;
  };
  static constexpr std::size_t classOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }
  static constexpr std::size_t bytesOf(std::size_t c) { return (c + 1) * kGrain; }
  // Set once the thread's pool is gone; trivially destructible, so it
  // outlives every destructor of the thread.
  static bool& gone() {
    thread_local bool g = false;
    return g;
  }

  std::array<Block*, kClasses> heads_{};
  std::array<std::size_t, kClasses> kept_{};  // bytes per class
  Stats stats_;
};

// The calling thread's figures (zero when its pool is gone).
inline Stats ThreadStats() {
  const Pool* p = Pool::mine();
  return p != nullptr ? p->stats() : Stats{};
}

}  // namespace brivel::frames

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(awaitable_frame_tag, thread_info_base*,
                                                                               std::size_t size, std::size_t align) {
  if (brivel::frames::Pool* p = brivel::frames::Pool::mine()) return p->take(size, align);
  return brivel::frames::Pool::Fresh(size, align);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(awaitable_frame_tag, thread_info_base*,
                                                                                void* pointer, std::size_t size) {
  if (brivel::frames::Pool* p = brivel::frames::Pool::mine()) {
    p->give(pointer, size);
    return;
  }
  aligned_delete(pointer);
}

}  // namespace boost::asio::detail
