// Runs the built binary as a child process with pipes on its standard
// streams, for tests of the command line, start-up and shutdown.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace brivel::testing {

class Process {
 public:
  // Starts `argv` (argv[0] is the program path) with extra environment
  // entries "NAME=value" added to the test's own.
  explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard output holds `needle` (reading as it arrives);
  // false when the process ends or the timeout passes first.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int sig);
  // Waits for the exit and returns the exit status (128+N for signal N), or
  // -1 when it did not end within the timeout (it is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The output so far, including what is waiting in the pipe now.
  const std::string& Stdout() {
    if (outFd_ >= 0 || errFd_ >= 0) pump(std::chrono::milliseconds(0));
    return out_;
  }
  const std::string& Stderr() const { return err_; }
  int Pid() const { return pid_; }

 private:
  bool pump(std::chrono::milliseconds timeout);

  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
  bool exited_ = false;
};

// Runs a command to completion: {status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult RunToEnd(std::vector<std::string> argv, std::vector<std::string> env = {});

// A loopback port that was free a moment ago, for programs that must be told
// their port up front.
int FreePort();

// A plain loopback listener (without SO_REUSEPORT) that holds a port, so
// that another bind to it fails.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes a file below the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A self-signed certificate for localhost and 127.0.0.1 with keys in the
// PEM formats operators use, made with openssl at test time:
// rsa.crt with rsa8.pem (PKCS #8) and rsa1.pem (PKCS #1); ec.crt with ec8.pem
// (PKCS #8) and ec1.pem (SEC 1).
class TLSFiles {
 public:
  TLSFiles();
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace brivel::testing
