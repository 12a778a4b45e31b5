// The token prompt on a real terminal: a pseudo-terminal whose other end the test holds.
#include "core/line_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

// Whether the terminal echoes; fails the test when its settings cannot be read.
bool EchoOn(int tty) {
  termios t{};
  if (tcgetattr(tty, &t) != 0) {
    ADD_FAILURE() << "cannot read the terminal's settings: " << strerror(errno);
    return false;
  }
  return (t.c_lflag & ECHO) != 0;
}

// A child reading a secret line on a fresh terminal, and the test's view of that
// terminal.
struct PromptChild {
  pid_t Pid = -1;
  int Master = -1;
  int Tty = -1;

  PromptChild() {
    Pid = forkpty(&Master, nullptr, nullptr, nullptr);
    if (Pid == 0) {
      // Exit status 0: the line was read and the terminal echoes again.
      auto line = ReadStdinLine(/*secret=*/true);
      termios t{};
      if (tcgetattr(STDIN_FILENO, &t) != 0 || (t.c_lflag & ECHO) == 0) _exit(4);
      _exit(line && *line == "tok" ? 0 : 3);
    }
    if (Pid > 0) Tty = open(ptsname(Master), O_RDWR | O_NOCTTY);
  }
  ~PromptChild() {
    if (Pid > 0 && waitpid(Pid, nullptr, WNOHANG) == 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    if (Tty >= 0) close(Tty);
    if (Master >= 0) close(Master);
  }

  // Waits (at most ten seconds, so a fault fails rather than hangs) until the child
  // has switched echo off, i.e. sits in its prompt.
  bool WaitForPrompt() const {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      termios t{};
      if (tcgetattr(Tty, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
    }
    return false;
  }
  // The child's wait status. The terminal is then opened afresh: the end of the
  // session the child led may have hung up the test's earlier handle.
  int Finish() {
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
    close(Tty);
    Tty = open(ptsname(Master), O_RDWR | O_NOCTTY);
    return status;
  }
};

TEST(LineInputTest, SecretPromptRestoresEchoHoweverItEnds) {
  {
    SCOPED_TRACE("answered");
    PromptChild child;
    ASSERT_GT(child.Pid, 0);
    ASSERT_GE(child.Tty, 0);
    ASSERT_TRUE(child.WaitForPrompt());
    ASSERT_EQ(write(child.Master, "tok\n", 4), 4);
    int status = child.Finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // 4: echo still off after the answer
  }
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    PromptChild child;
    ASSERT_GT(child.Pid, 0);
    ASSERT_TRUE(child.WaitForPrompt());
    kill(child.Pid, sig);
    int status = child.Finish();
    // The signal still ends the process as it would have...
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    // ...but the terminal has its echo back.
    EXPECT_TRUE(EchoOn(child.Tty));
  }
}

}  // namespace
}  // namespace core
