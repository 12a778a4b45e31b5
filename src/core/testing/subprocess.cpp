/*
 * Runs a child over three pipes and turns what it prints and how it ends into values a test can
 * wait on. Two reader threads move its output into buffers behind one mutex and wake the waiters
 * after each chunk, while the exit status is polled for and kept once the child is reaped. Reaping
 * also joins the readers, so output read after a status has come back is complete. The simulator
 * helpers build on this: they start the child, wait for its first line and take the port from it.
 */
#include "core/testing/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

// POSIX leaves it to the program to declare this, at global scope.
extern char** environ;

namespace core {

// Close-on-exec drops the six pipe descriptors in the child, while the copies dup2 makes on 0, 1
// and 2 stay open. Were the child to inherit in[1], it would hold its own stdin open and never
// read end of file.
Result<std::unique_ptr<Subprocess>> Subprocess::Start(const SubprocessOptions& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return Fail(Errorf("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.StdinData || options.KeepStdinOpen) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addclose(&actions, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // Both arrays borrow the strings in `options` and must end in a null pointer, so `options` has
  // to stay unchanged until posix_spawn returns.
  std::vector<char*> argv, envp;
  for (const auto& a : options.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : options.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::unique_ptr<Subprocess> p(new Subprocess());
  // No PATH search happens here, and a failure comes back as the return value rather than in
  // errno, hence strerror(rc) below.
  int rc = posix_spawn(&p->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: a write end left open in this process would keep the
  // readers from ever seeing end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return Fail(Errorf("spawn {}: {}", options.Argv[0], std::strerror(rc)));
  }
  p->stdin_fd_ = in[1];
  if (options.StdinData) {
    const std::string& data = *options.StdinData;
    (void)!write(p->stdin_fd_, data.data(), data.size());
  }
  if (!options.KeepStdinOpen) p->CloseStdin();

  auto reader = [raw = p.get()](int fd, bool is_err) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Taken only after read returns, so a silent child does not block those who want the
      // buffers.
      MutexLock lock(raw->mu_);
      (is_err ? raw->err_ : raw->out_).append(buf, static_cast<size_t>(n));
      raw->cv_.notify_all();
    }
    close(fd);
  };
  p->out_reader_ = std::jthread(reader, out[0], false);
  p->err_reader_ = std::jthread(reader, err[0], true);
  return p;
}

// The kill comes first because the reader threads are joined on destruction, and they run until
// the child's ends of the pipes close.
Subprocess::~Subprocess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  CloseStdin();
}

void Subprocess::Signal(int sig) { kill(pid_, sig); }

void Subprocess::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

// A child already reaped gets no signal, as its pid may have passed to another process. After a
// time-out the second Wait still records the status, so a later Wait() gives 137 (128 + SIGKILL)
// although this call returned nothing.
std::optional<int> Subprocess::Stop(int sig, std::chrono::milliseconds limit) {
  if (status_) return status_;
  Signal(sig);
  if (auto status = Wait(limit)) return status;
  Signal(SIGKILL);
  Wait(std::chrono::seconds(5));
  return std::nullopt;
}

// Polls every 5 ms and looks before it checks the deadline, so a limit of zero still notices a
// child that has ended. A pid can be reaped only once, which is why the status is kept.
std::optional<int> Subprocess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An `exit 7` gives 7; death by SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the readers take the last output before anyone looks at it.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Each wake-up searches the whole buffer, so text that came before the call, or split over two
// reads, is found. The analysis is off in the predicate because clang cannot see that wait_for
// calls it with the lock held.
bool Subprocess::WaitFor(const std::string& text, bool err, std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  return cv_.wait_for(lock, limit, [&]() NO_THREAD_SAFETY_ANALYSIS {
    return (err ? err_ : out_).find(text) != std::string::npos;
  });
}

bool Subprocess::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor(text, false, limit);
}

bool Subprocess::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor(text, true, limit);
}

bool Subprocess::Catches(int sig) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      // The mask is hexadecimal with signal n at bit n - 1: SIGTERM (15) is bit 14, 0x4000.
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
  }
  return false;
}

std::optional<long> Subprocess::ResidentKB() const {
  if (status_) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks before the number and stops at the unit after it. A child that has
    // ended but is not yet reaped has no such line, so the answer is nothing then too.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::string Subprocess::Stdout() const {
  MutexLock lock(mu_);
  return out_;
}

std::string Subprocess::Stderr() const {
  MutexLock lock(mu_);
  return err_;
}

Result<int> SimAnnouncedPort(std::string_view line) {
  constexpr std::string_view kPrefix = "kosmara-sim listening on http://127.0.0.1:";
  constexpr std::string_view kSuffix = "/v2";
  auto unexpected = [&] {
    return Fail(Errorf("unexpected first line from kosmara-sim: {}", line));
  };
  if (!line.starts_with(kPrefix) || !line.ends_with(kSuffix)) return unexpected();
  std::string_view digits = line.substr(kPrefix.size());
  digits.remove_suffix(kSuffix.size());
  // Five digits at most keep stoi from overflowing: 123456 stops here, 65536 at the range check
  // below.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return unexpected();
  }
  int port = std::stoi(std::string(digits));
  if (port < 1 || port > 65535) return unexpected();
  return port;
}

// Port 0 lets the kernel choose a free port, so the announcement is the one place to learn it.
// Waiting for the newline rather than for some text ensures the line is whole. On each error after
// the start, `sim` goes out of scope and its child is killed.
Result<LocalSim> StartLocalSim(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {path, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = Subprocess::Start({.Argv = argv, .Env = EnvironmentWith({})});
  if (!started) return Fail(Wrap(started.error(), "start kosmara-sim"));
  LocalSim sim{.Process = std::move(*started)};
  if (!sim.Process->WaitForStdout("\n", std::chrono::seconds(10))) {
    return Fail(Errorf("kosmara-sim did not announce its address: {}", sim.Process->Stderr()));
  }
  const std::string out = sim.Process->Stdout();
  sim.Line = out.substr(0, out.find('\n'));
  auto port = SimAnnouncedPort(sim.Line);
  if (!port) return Fail(port.error());
  sim.Port = *port;
  sim.BaseURL = "http://127.0.0.1:" + std::to_string(sim.Port) + "/v2";
  return sim;
}

// Entries are matched by name, the part before '='. Adding "TZ=UTC" thus replaces an inherited TZ
// instead of listing it twice, and a name in both `add` and `drop` ends up with the value from
// `add`.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& add,
                                         const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  auto dropped = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    auto named = [&](const std::string& e) { return e.substr(0, e.find('=')) == name; };
    return std::find(drop.begin(), drop.end(), name) != drop.end() ||
           std::any_of(add.begin(), add.end(), named);
  };
  for (char** e = environ; *e; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

}  // namespace core
