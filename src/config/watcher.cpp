#include "config/watcher.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/strings.hpp"

namespace brivel::config {

namespace asio = boost::asio;

// The notifier and the tasks: one thread reads inotify events and runs the
// debounce timer; reloads run one at a time on a thread of their own, so a
// slow reload never holds up the events of the next write.
struct ConfigWatcher::Impl {
  asio::io_context ioc;
  asio::posix::stream_descriptor notifier{ioc};
  asio::steady_timer timer{ioc};
  std::thread eventThread;
  asio::thread_pool reloads{1};
  alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + 256)];
  // Event thread only: the watches and the identity of the file the path
  // leads to (through symbolic links), which a rename or a link swap changes.
  int fileWd = -1;
  int dirWd = -1;
  std::optional<std::pair<dev_t, ino_t>> identity;

  static std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
  }

  // Watches whatever file the path leads to now; true when that is another
  // file than before.
  bool rewatchFile(const std::string& path) {
    auto now = identityOf(path);
    if (!now || now == identity) return false;
    identity = now;
    const int fd = notifier.native_handle();
    if (fileWd >= 0) ::inotify_rm_watch(fd, fileWd);
    fileWd = ::inotify_add_watch(fd, path.c_str(), IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    return true;
  }

  // The event task: schedules a reload on every write of the file and on
  // every change of the file its path leads to, and reports errors, until
  // the notifier is closed.
  asio::awaitable<void> readEvents(ConfigWatcher& w) {
    for (;;) {
      auto [ec, n] = co_await notifier.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !notifier.is_open()) co_return;
      if (ec) {
        w.logger_.Error("config watcher error", {{"error", ec.message()}});
        continue;
      }
      for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          w.logger_.Error("config watcher error", {{"error", "fsnotify: queue or buffer overflow"}});
        } else if (ev->wd == dirWd) {
          // Something was renamed or created beside the file: an editor's or
          // a deployment's replacement (mv new old), or a swapped link.
          if (rewatchFile(w.configPath_)) w.schedule();
        } else if (ev->wd == fileWd && (ev->mask & IN_MODIFY) != 0) {
          w.schedule();
        }
        off += sizeof(inotify_event) + ev->len;
      }
    }
  }
};

Result<std::unique_ptr<ConfigWatcher>> NewConfigWatcher(const std::string& path, Config cfg, log::Logger& logger) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error(SystemErrorText(errno));
  std::unique_ptr<ConfigWatcher> w(new ConfigWatcher(path, std::move(cfg), logger));
  w->impl_->notifier.assign(fd);
  return w;
}

ConfigWatcher::ConfigWatcher(std::string path, Config cfg, log::Logger& logger)
    : configPath_(std::move(path)), activeConfig_(std::move(cfg)), logger_(logger), impl_(std::make_unique<Impl>()) {}

ConfigWatcher::~ConfigWatcher() {
  Stop();
  impl_->reloads.join();  // a running reload uses this object
}

void ConfigWatcher::OnReload(ReloadCallback cb) {
  std::unique_lock lock(mu_);
  onReload_.push_back(std::move(cb));
}

Config ConfigWatcher::ActiveConfig() const {
  std::shared_lock lock(mu_);
  return activeConfig_;
}

Result<void> ConfigWatcher::Start() {
  const int fd = impl_->notifier.native_handle();
  const int wd = inotify_add_watch(fd, configPath_.c_str(), IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
  if (wd < 0) return Error(SystemErrorText(errno));
  impl_->fileWd = wd;
  impl_->identity = Impl::identityOf(configPath_);
  const std::string dir = std::filesystem::path(configPath_).parent_path().string();
  impl_->dirWd = inotify_add_watch(fd, dir.empty() ? "." : dir.c_str(), IN_MOVED_TO | IN_CREATE);
  if (impl_->dirWd < 0) {
    logger_.Warn("cannot watch the configuration's directory: replacing the file by rename will not reload it",
                 {{"dir", dir.empty() ? "." : dir}, {"error", SystemErrorText(errno)}});
  }
  asio::co_spawn(impl_->ioc, impl_->readEvents(*this), asio::detached);
  impl_->eventThread = std::thread([this] { impl_->ioc.run(); });
  return Ok();
}

// Event thread only.
void ConfigWatcher::schedule() {
  std::unique_lock lock(mu_);
  impl_->timer.expires_after(kDebounce);  // cancels a pending wait
  impl_->timer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    asio::post(impl_->reloads, [this] { reload(); });
  });
}

void ConfigWatcher::RequestReload() {
  asio::post(impl_->reloads, [this] { reload(); });
}

void ConfigWatcher::Stop() {
  if (impl_->eventThread.joinable()) {
    asio::post(impl_->ioc, [this] {
      std::unique_lock lock(mu_);
      impl_->timer.cancel();
      boost::system::error_code ignored;
      impl_->notifier.close(ignored);
    });
    impl_->eventThread.join();
  } else if (impl_->notifier.is_open()) {
    boost::system::error_code ignored;
    impl_->notifier.close(ignored);
  }
}

void ConfigWatcher::reload() {
  std::lock_guard reloading(reloadMu_);
  logger_.Info("configuration file change detected, reloading...", {{"path", configPath_}});
  auto loaded = LoadConfig(configPath_);
  if (!loaded) {
    logger_.Error("failed to reload configuration; keeping the active configuration", {{"error", loaded.error()}});
    return;
  }
  std::vector<ReloadCallback> callbacks;
  {
    std::unique_lock lock(mu_);
    activeConfig_ = *loaded;
    callbacks = onReload_;
  }
  for (const auto& cb : callbacks) runCallback(cb, *loaded);
  logger_.Info("configuration reloaded successfully");
}

void ConfigWatcher::runCallback(const ReloadCallback& cb, const Config& cfg) {
  try {
    cb(cfg);
  } catch (...) {
    logger_.Error("a configuration reload callback panicked; continuing");
  }
}

}  // namespace brivel::config
