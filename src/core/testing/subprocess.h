// Test support: runs a program as a child process with chosen arguments, environment
// and standard input, collecting its standard output and error as they arrive, so
// tests and benchmarks can drive the halcyra and kosmara-sim binaries. Only test and
// benchmark targets link it (halcyra_core_testing).
//
// Thread-safe: reader threads fill the buffers; any thread may wait on them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace core {

struct SubprocessOptions {
  std::vector<std::string> Argv;         // argv[0] is the program's path
  std::vector<std::string> Env;          // "NAME=value" entries: the child's whole environment
  std::optional<std::string> StdinData;  // written then closed; nullopt: stdin closed at once
  bool KeepStdinOpen = false;            // leave stdin open (after stdin_data) until CloseStdin()
};

class Subprocess {
 public:
  static Result<std::unique_ptr<Subprocess>> Start(const SubprocessOptions& options);
  ~Subprocess();  // kills the child if it still runs

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  void CloseStdin();

  // Waits up to `limit` for the child to end; its exit status, or 128 + signal number
  // when a signal ended it, or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Sends `sig` and waits up to `limit` for the child to end, as Wait() reports it. A
  // child still running after `limit` is killed and the answer is nothing.
  std::optional<int> Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Waits up to `limit` until standard output/error contains `text`.
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Whether the child currently catches `sig` (its handler is installed).
  bool Catches(int sig) const;

  // The child's resident memory in kilobytes (VmRSS), or nothing once it has ended.
  std::optional<long> ResidentKB() const;

  std::string Stdout() const EXCLUDES(mu_);
  std::string Stderr() const EXCLUDES(mu_);

 private:
  Subprocess() = default;
  bool WaitFor(const std::string& text, bool err, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  std::jthread out_reader_;
  std::jthread err_reader_;
};

// A kosmara-sim child on a free loopback port, and the address it announced.
struct LocalSim {
  std::unique_ptr<Subprocess> Process;
  std::string BaseURL;  // "http://127.0.0.1:PORT/v2"
  int Port = 0;         // PORT of base_url
  std::string Line;     // the announcement as printed, without its newline
};

// Starts the kosmara-sim binary at `path` listening on 127.0.0.1:0, with `args` after
// that, and waits up to 10 seconds for its first line, which must read "kosmara-sim
// listening on http://127.0.0.1:PORT/v2". The error says what failed and carries the
// child's first line or its standard error.
Result<LocalSim> StartLocalSim(const std::string& path, const std::vector<std::string>& args = {});

// The port of kosmara-sim's announcement line "kosmara-sim listening on
// http://127.0.0.1:PORT/v2"; an error for any other line.
Result<int> SimAnnouncedPort(std::string_view line);

// The current process's environment without the variables named in `drop`, plus `add`.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& add,
                                         const std::vector<std::string>& drop = {});

}  // namespace core
