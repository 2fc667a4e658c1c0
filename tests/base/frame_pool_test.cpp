#include "base/frame_pool.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace brivel::frames {
namespace {

namespace asio = boost::asio;
using Tag = asio::detail::thread_info_base::awaitable_frame_tag;

// Asio's own entry points, as a coroutine's frame allocation calls them.
void* take(size_t n) {
  return asio::detail::thread_info_base::allocate(Tag(), nullptr, n);
}
void give(void* p, size_t n) {
  asio::detail::thread_info_base::deallocate(Tag(), nullptr, p, n);
}

TEST(FramePool, FreedFrameComesBackForItsSizeClass) {
  struct Case {
    size_t size;
    size_t sameClass;  // another size that must get the freed frame back
    bool kept;
  };
  const Case cases[] = {
      {1, 64, true},      {64, 1, true},      {65, 128, true},     {1020, 1000, true},
      {1376, 1408, true}, {4096, 4033, true}, {4097, 4097, false}, {100000, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* p = take(c.size);
    std::memset(p, 0xAB, c.size);  // the whole size is the caller's (ASan checks)
    const Stats freed = ThreadStats();
    give(p, c.size);
    const Stats before = ThreadStats();
    void* q = take(c.sameClass);
    std::memset(q, 0xCD, c.sameClass);
    const Stats after = ThreadStats();
    if (c.kept) {
      EXPECT_EQ(q, p);
      EXPECT_EQ(before.keptBytes - freed.keptBytes, (c.size + kGrain - 1) / kGrain * kGrain);
      EXPECT_EQ(after.reused - before.reused, 1u);
      EXPECT_EQ(after.fresh, before.fresh);
    } else {
      EXPECT_EQ(before.released - freed.released, 1u);
      EXPECT_EQ(before.keptBytes, freed.keptBytes);
      EXPECT_EQ(after.reused, before.reused);
      EXPECT_EQ(after.fresh - before.fresh, 1u);
    }
    give(q, c.sameClass);
  }
}

TEST(FramePool, NeighbouringClassesAreNotMixed) {
  // A freed small frame must never serve a larger request.
  void* small = take(64);
  give(small, 64);
  void* larger = take(65);
  EXPECT_NE(larger, small);
  std::memset(larger, 0, 65);
  give(larger, 65);
}

TEST(FramePool, KeepsAtMostItsBound) {
  // Far more frames of one size freed at once than a class keeps: the rest
  // go back to malloc, and the other classes keep their room.
  std::thread([] {
    std::vector<void*> frames;
    const size_t n = 4 * kClassBytes / 1024;
    for (size_t i = 0; i < n; ++i) frames.push_back(take(1024));
    for (void* p : frames) give(p, 1024);
    const Stats after = ThreadStats();
    EXPECT_EQ(after.keptBytes, kClassBytes);
    EXPECT_EQ(after.released, n - kClassBytes / 1024);
    void* other = take(2000);
    give(other, 2000);
    EXPECT_EQ(ThreadStats().keptBytes, kClassBytes + 2048);
    // Taken again, the kept ones come first.
    frames.clear();
    for (size_t i = 0; i < n; ++i) frames.push_back(take(1024));
    EXPECT_EQ(ThreadStats().reused - after.reused, kClassBytes / 1024);
    for (void* p : frames) give(p, 1024);
    // Many classes full: the pool as a whole stays within its bound.
    std::vector<std::pair<void*, size_t>> all;
    for (size_t size = 64; size <= kLargest; size += 64) {
      for (size_t i = 0; i < kClassBytes / size + 1; ++i) all.emplace_back(take(size), size);
    }
    for (auto [p, size] : all) give(p, size);
    EXPECT_LE(ThreadStats().keptBytes, kKeptBytes);
    EXPECT_GT(ThreadStats().keptBytes, kKeptBytes - kLargest);
  }).join();
}

TEST(FramePool, FramesCrossThreadsAndThreadsLeaveNothing) {
  // Taken on one thread, freed on another (a coroutine may end elsewhere):
  // the second keeps it, and each thread's pool frees what it holds when the
  // thread ends (the sanitizer build checks for leaks).
  void* p = nullptr;
  std::thread([&] { p = take(512); }).join();
  std::thread([&] {
    give(p, 512);
    EXPECT_EQ(take(512), p);
    give(p, 512);
    for (int i = 0; i < 100; ++i) give(take(200 + i * 30), 200 + i * 30);
  }).join();
}

// Nested coroutines with frames of several sizes, one above what Asio's own
// cache keeps (1020 bytes).
asio::awaitable<int> leaf(int v) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return v + 1;
}
asio::awaitable<int> middle(int v) {
  std::array<char, 600> scratch{};
  scratch[static_cast<size_t>(v) % scratch.size()] = 1;
  const int a = co_await leaf(v);
  co_return a + scratch[static_cast<size_t>(v) % scratch.size()];
}
asio::awaitable<int> outer(int v) {
  std::array<char, 1400> scratch{};
  scratch[static_cast<size_t>(v) % scratch.size()] = 2;
  const int a = co_await middle(v);
  const int b = co_await leaf(a);
  co_return b + scratch[static_cast<size_t>(v) % scratch.size()];
}

TEST(FramePool, CoroutineFramesAreRecycled) {
  // Many requests' worth of nested coroutines, interleaved as a worker
  // interleaves connections: after the first round every frame is a
  // recycled one.
  std::thread([] {
    asio::io_context ioc;
    constexpr int kConcurrent = 16;
    constexpr int kRounds = 50;
    int done = 0;
    int sum = 0;
    auto round = [&] {
      for (int i = 0; i < kConcurrent; ++i) {
        asio::co_spawn(ioc, outer(i), [&](std::exception_ptr e, int r) {
          ASSERT_FALSE(e);
          sum += r;
          ++done;
        });
      }
      ioc.run();
      ioc.restart();
    };
    round();
    const Stats warm = ThreadStats();
    for (int r = 1; r < kRounds; ++r) round();
    const Stats end = ThreadStats();
    EXPECT_EQ(done, kConcurrent * kRounds);
    EXPECT_EQ(sum, kRounds * (kConcurrent * (kConcurrent - 1) / 2 + kConcurrent * 5));
    EXPECT_EQ(end.fresh, warm.fresh) << "frames from malloc after the first round";
    // co_spawn's entry frame, outer, middle and two leaves per coroutine.
    EXPECT_GE(end.reused - warm.reused, static_cast<uint64_t>(kConcurrent * (kRounds - 1) * 4));
  }).join();
}

}  // namespace
}  // namespace brivel::frames
