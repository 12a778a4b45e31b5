/*
 * Forks and executes the server with its standard output on a pipe, then takes the port and the
 * base URL from the first line it prints. A start that fails leaves port_ at 0, which is what ok()
 * looks at. pid_ is positive while there is a child to signal and reap; Stop sets it back to -1,
 * so the destructor kills only a child that is still there.
 */
#include "test_support/sim_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace sim::testing {

SimProcess::SimProcess(const std::string& binary, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return;
  std::vector<std::string> argv_text = {binary, "--listen", "127.0.0.1:0"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here until execv.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // The server must not outlive a test process that dies without cleaning up.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(binary.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  // While the parent held this end open, read could not report the end of output if the child
  // died.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 100 ms so that the deadline is checked even when the server stays silent.
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  line_ = text.substr(0, text.find('\n'));
  const std::string prefix = "kosmara-sim listening on http://127.0.0.1:";
  // The port is what stands between the prefix and the closing "/v2": "8123/v2" after the prefix
  // gives 8123.
  if (line_.rfind(prefix, 0) == 0 && line_.size() > prefix.size() + 3 &&
      line_.compare(line_.size() - 3, 3, "/v2") == 0) {
    std::string digits = line_.substr(prefix.size(), line_.size() - prefix.size() - 3);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
      port_ = std::stoi(digits);
      base_url_ = line_.substr(line_.find("http://"));
    }
  }
}

SimProcess::~SimProcess() {
  if (pid_ > 0) Stop(SIGKILL);
}

int SimProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child ended by a signal has no exit status and gives -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

long SimProcess::ResidentKB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = -1;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

}  // namespace sim::testing
