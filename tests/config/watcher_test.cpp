#include "config/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/logs.hpp"
#include "support/process.hpp"

namespace brivel::config {
namespace {

using brivel::testing::CapturedLogs;
using brivel::testing::Eventually;

using namespace std::chrono_literals;
using brivel::testing::TempDir;

std::string configText(const std::string& name) {
  return "brivel:\n  listen_addr: \":8080\"\n  upstreams: [{name: " + name + ", url: \"http://127.0.0.1:9\"}]\n";
}

void overwrite(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);  // written in place, as editors and tools commonly do
  out << text;
}

struct Fixture {
  TempDir dir;
  CapturedLogs logs;
  std::string path;
  std::unique_ptr<ConfigWatcher> w;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> seen;  // the first upstream of each reloaded configuration

  // layout writes the first configuration and returns the path to watch.
  explicit Fixture(const std::function<std::string(const TempDir&)>& layout = {})
      : path(layout ? layout(dir) : dir.Write("brivel.yaml", configText("first"))) {
    auto cfg = LoadConfig(path);
    w = std::move(NewConfigWatcher(path, *cfg, logs.logger)).value();
    w->OnReload([this](const Config& c) {
      std::lock_guard g(mu);
      seen.push_back(c.Brivel.Upstreams.at(0).Name);
      ++calls;
    });
  }
};

TEST(ConfigWatcher, BurstsOfWritesReloadOnce) {
  Fixture f;
  ASSERT_TRUE(f.w->Start().ok());
  for (const char* name : {"a", "b", "c"}) overwrite(f.path, configText(name));
  ASSERT_TRUE(Eventually([&] { return f.calls == 1; }));
  EXPECT_EQ(f.w->ActiveConfig().Brivel.Upstreams[0].Name, "c");
  EXPECT_EQ(f.logs.Count("msg=\"configuration file change detected, reloading...\" path=" + f.path), 1u);
  EXPECT_EQ(f.logs.Count("msg=\"configuration reloaded successfully\""), 1u);
  // A write well after the burst is a reload of its own.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(f.calls, 1);
  overwrite(f.path, configText("d"));
  ASSERT_TRUE(Eventually([&] { return f.calls == 2; }));
  std::lock_guard g(f.mu);
  EXPECT_EQ(f.seen, (std::vector<std::string>{"c", "d"}));
}

TEST(ConfigWatcher, ReplacementByRenameReloads) {
  Fixture f;
  ASSERT_TRUE(f.w->Start().ok());
  // As editors and deployment tools replace a file: write beside it, rename over it.
  const std::string next = f.dir.Write(".brivel.yaml.tmp", configText("renamed"));
  ASSERT_EQ(std::rename(next.c_str(), f.path.c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return f.calls == 1; }));
  EXPECT_EQ(f.w->ActiveConfig().Brivel.Upstreams[0].Name, "renamed");
  // The new file is the one watched from now on: an in-place write reloads.
  overwrite(f.path, configText("written"));
  ASSERT_TRUE(Eventually([&] { return f.calls == 2; }));
  // Files that come and go beside it change nothing.
  f.dir.Write("other.yaml", configText("other"));
  std::this_thread::sleep_for(2 * ConfigWatcher::kDebounce);
  EXPECT_EQ(f.calls, 2);
  std::lock_guard g(f.mu);
  EXPECT_EQ(f.seen, (std::vector<std::string>{"renamed", "written"}));
}

TEST(ConfigWatcher, SymlinkSwapOfAMountedConfigMapReloads) {
  // The layout of a Kubernetes ConfigMap volume: the file is a link through
  // "..data", a link to a timestamped directory that an update swaps.
  namespace fs = std::filesystem;
  Fixture f([](const TempDir& d) {
    d.Write("..2026_01/brivel.yaml", configText("v1"));
    fs::create_directory_symlink("..2026_01", d.path() + "/..data");
    fs::create_symlink("..data/brivel.yaml", d.path() + "/brivel.yaml");
    return d.path() + "/brivel.yaml";
  });
  ASSERT_TRUE(f.w->Start().ok());
  f.dir.Write("..2026_02/brivel.yaml", configText("v2"));
  fs::create_directory_symlink("..2026_02", f.dir.path() + "/..data_tmp");
  fs::rename(f.dir.path() + "/..data_tmp", f.dir.path() + "/..data");
  fs::remove_all(f.dir.path() + "/..2026_01");
  ASSERT_TRUE(Eventually([&] { return f.calls == 1; }));
  EXPECT_EQ(f.w->ActiveConfig().Brivel.Upstreams[0].Name, "v2");
}

TEST(ConfigWatcher, BadFilesChangeNothingAndCallbacksAreIsolated) {
  Fixture f;
  std::atomic<int> after{0};
  f.w->OnReload([](const Config&) { throw std::runtime_error("boom"); });
  f.w->OnReload([&](const Config&) { ++after; });
  ASSERT_TRUE(f.w->Start().ok());
  overwrite(f.path, "brivel:\n  listen_addr: [unclosed\n");
  ASSERT_TRUE(Eventually([&] {
    return f.logs.Count("level=ERROR msg=\"failed to reload configuration; keeping the active configuration\" "
                        "error=") == 1;
  }));
  EXPECT_EQ(f.calls, 0);
  EXPECT_EQ(f.w->ActiveConfig().Brivel.Upstreams[0].Name, "first");
  // Corrected: every callback runs, the failing one cannot stop the others.
  overwrite(f.path, configText("fixed"));
  ASSERT_TRUE(Eventually([&] { return f.logs.Count("msg=\"configuration reloaded successfully\"") == 1; }));
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(f.logs.Count("level=ERROR msg=\"a configuration reload callback panicked; continuing\"\n"), 1u);
}

TEST(ConfigWatcher, RemovalAndStopEndReloads) {
  Fixture f;
  ASSERT_TRUE(f.w->Start().ok());
  overwrite(f.path, configText("pending"));
  f.w->Stop();  // the pending reload is cancelled
  std::this_thread::sleep_for(2 * ConfigWatcher::kDebounce);
  EXPECT_EQ(f.calls, 0);

  Fixture g;
  ASSERT_TRUE(g.w->Start().ok());
  std::remove(g.path.c_str());
  std::this_thread::sleep_for(2 * ConfigWatcher::kDebounce);
  EXPECT_EQ(g.logs.Count("reloading"), 0u);

  // A path that cannot be watched: Start fails and nothing runs.
  Fixture h;
  std::remove(h.path.c_str());
  auto r = h.w->Start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no such file or directory");
}

}  // namespace
}  // namespace brivel::config
