/*
 * Starts child programs with their output captured, and supplies the ports, directories and key
 * files that tests need. A Process owns its child and the read ends of two pipes. Both waiting
 * methods call pump to move output into memory, because a child whose pipe fills up would block
 * and never finish. Once the child has been reaped, exited_ keeps its pid from being signalled or
 * waited for again.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace brivel::testing {

Process::Process(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of the children. The copies made by dup2 lack the
  // flag, so the child still gets its stdout and stderr.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers refer into argv itself, which must stay unchanged until the spawn below.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  // An entry given here replaces the inherited one of the same name (with
  // both, the child would read the first).
  for (auto& e : env) {
    // The equals sign is kept in the prefix, so setting "PATH=" doesn't remove "PATH_INFO=".
    // Entries must have the form NAME=value, since an empty prefix would match every inherited
    // variable.
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(envStore, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    envStore.push_back(e);
  }
  std::vector<char*> envp;
  // Pointers are taken only after the last insertion, as growth of the vector could move the
  // strings.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The program is not looked up in PATH, so the first argument has to be a path. Errors come back
  // as the return value.
  const int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the pipes would never report end of file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
}

Process::~Process() {
  if (!exited_ && pid_ > 0) {
    // A child still running is killed and then reaped, so that it leaves no zombie behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Reads whatever is available within the timeout; false when both pipes are
// closed.
bool Process::pump(std::chrono::milliseconds timeout) {
  // poll ignores negative descriptors, so a pipe already closed needs no special handling.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  const int n = poll(fds, 2, static_cast<int>(timeout.count()));
  // A timeout says nothing about the pipes, so it counts as still open.
  if (n <= 0) return true;
  bool open = false;
  for (int i = 0; i < 2; ++i) {
    // A reference, so that marking the pipe closed below changes the member itself.
    int& fd = i == 0 ? outFd_ : errFd_;
    if (fd < 0) continue;
    if (fds[i].revents != 0) {
      char buf[65536];
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        close(fd);
        fd = -1;
        continue;
      }
    }
    open = true;
  }
  return open;
}

bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches all stdout collected so far, so text printed before the call counts as well. stderr
  // is drained but not searched.
  while (out_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (outFd_ < 0 && errFd_ < 0) return false;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
  return true;
}

void Process::Signal(int sig) {
  if (!exited_) kill(pid_, sig);  // never a reaped (possibly reused) pid
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Output is drained to the end of both pipes before the child is reaped, which makes the
  // captured text complete unless the deadline comes first.
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    pump(std::chrono::milliseconds(50));
  }
  while (!exited_) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Out of time: the child is killed and reaped here, and -1 sets this apart from an exit
      // status.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      return -1;
    }
    usleep(10000);
  }
  return status_;
}

RunResult RunToEnd(std::vector<std::string> argv, std::vector<std::string> env) {
  Process p(std::move(argv), std::move(env));
  const int status = p.Wait();
  return {status, p.Stdout(), p.Stderr()};
}

}  // namespace brivel::testing

namespace brivel::testing {

// Binding to port 0 makes the kernel choose a free port. The socket is closed again, so nothing
// reserves the number once it is returned.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Unlike FreePort, the listening socket stays open for the object's lifetime, so the port remains
// taken.
BusyPort::BusyPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
    throw std::runtime_error("busy port");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

BusyPort::~BusyPort() { ::close(fd_); }

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "brivel-test-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, hence the writable buffer.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload is used so that a failed removal doesn't throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before its path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

TLSFiles::TLSFiles() {
  const std::string d = dir_.path();
  // Makes one RSA and one EC certificate, with each private key in two encodings: the PKCS#8 form
  // that req writes and the traditional form of its algorithm. The && chain stops at the first
  // failing step and passes its status on.
  const auto r = RunToEnd(
      {"/bin/sh", "-c",
       "cd " + d +
           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa8.pem -out rsa.crt -days 2 -subj /CN=localhost"
           " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null"
           " && openssl rsa -in rsa8.pem -traditional -out rsa1.pem 2>/dev/null"
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec8.pem"
           " -out ec.crt -days 2 -subj /CN=localhost 2>/dev/null"
           " && openssl ec -in ec8.pem -out ec1.pem 2>/dev/null"});
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
}

}  // namespace brivel::testing
