// The child-process support that tests and benchmarks start our binaries with: how it
// reads kosmara-sim's announcement, and what it reports when a child is stopped.
#include "core/testing/subprocess.h"

#include <gtest/gtest.h>

#include <csignal>

namespace core {
namespace {

using namespace std::chrono_literals;

// Ports 1 and 65535 are the ends of the accepted range, with 0 and 65536 just outside. The other
// refused lines vary the digits, the host or the ending, and each error must quote the line it
// refused.
TEST(SimAnnouncedPort, ReadsOnlyTheLoopbackAnnouncement) {
  struct Case {
    const char* Line;
    int Port;  // 0: refused
  };
  const Case cases[] = {
      {"kosmara-sim listening on http://127.0.0.1:43117/v2", 43117},
      {"kosmara-sim listening on http://127.0.0.1:1/v2", 1},
      {"kosmara-sim listening on http://127.0.0.1:65535/v2", 65535},
      {"kosmara-sim listening on http://127.0.0.1:0/v2", 0},
      {"kosmara-sim listening on http://127.0.0.1:65536/v2", 0},
      {"kosmara-sim listening on http://127.0.0.1:123456/v2", 0},
      {"kosmara-sim listening on http://127.0.0.1:/v2", 0},
      {"kosmara-sim listening on http://127.0.0.1:80a/v2", 0},
      {"kosmara-sim listening on http://127.0.0.1:8080/v2/", 0},
      {"kosmara-sim listening on http://127.0.0.1:8080", 0},
      {"kosmara-sim listening on http://[::1]:8080/v2", 0},
      {"kosmara-sim listening on http://0.0.0.0:8080/v2", 0},
      {"kosmara-sim: --rate must be positive", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    auto port = SimAnnouncedPort(c.Line);
    if (c.Port == 0) {
      // The streamed text is evaluated only when the assertion fails, so *port is read only when
      // there is a value.
      ASSERT_FALSE(port) << c.Line << " read as " << *port;
      EXPECT_NE(port.error().Message().find(c.Line), std::string::npos) << port.error().Message();
    } else {
      ASSERT_TRUE(port) << c.Line << ": " << port.error().Message();
      EXPECT_EQ(*port, c.Port) << c.Line;
    }
  }
}

// ASSERT_ macros need a function returning void, so a failed start is recorded with EXPECT_TRUE
// and comes back as null; callers assert on the pointer before using it.
std::unique_ptr<Subprocess> Shell(const std::string& script) {
  auto p = Subprocess::Start({.Argv = {"/bin/sh", "-c", script}, .Env = EnvironmentWith({})});
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

TEST(Subprocess, StopReportsHowTheChildEnded) {
  // Exits with its own status on the signal.
  auto handles = Shell("trap 'exit 7' TERM; echo ready; while :; do sleep 0.01; done");
  ASSERT_TRUE(handles);
  // The script prints this after setting its trap, so the signal cannot arrive before the handler
  // exists. Its sleeps are short because a shell runs a trap only once the foreground command has
  // ended.
  ASSERT_TRUE(handles->WaitForStdout("ready"));
  EXPECT_EQ(handles->Stop(SIGTERM), 7);
  EXPECT_EQ(handles->Wait(0ms), 7) << "the status stays readable after Stop";

  // Ended by the signal itself.
  auto dies = Shell("echo ready; exec sleep 30");
  ASSERT_TRUE(dies);
  ASSERT_TRUE(dies->WaitForStdout("ready"));
  // With exec, sleep takes over the shell's pid, so the signal reaches it directly and the result
  // is 143.
  EXPECT_EQ(dies->Stop(SIGTERM), 128 + SIGTERM);

  // Ignores the signal: killed once the limit passes, and no status to report.
  auto ignores = Shell("trap '' TERM; echo ready; while :; do sleep 0.01; done");
  ASSERT_TRUE(ignores);
  ASSERT_TRUE(ignores->WaitForStdout("ready"));
  EXPECT_EQ(ignores->Stop(SIGTERM, 100ms), std::nullopt);
  // Stop gave no status, yet its own Wait after the SIGKILL reaped the child and kept 137, which
  // this call returns at once.
  EXPECT_EQ(ignores->Wait(5s), 128 + SIGKILL);
}

TEST(Subprocess, ResidentMemoryWhileTheChildRuns) {
  auto p = Shell("echo ready; exec sleep 30");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStdout("ready"));
  auto kb = p->ResidentKB();
  ASSERT_TRUE(kb);
  EXPECT_GT(*kb, 0);
  // Stop also reaps the child, and from then on ResidentKB answers nothing without looking the pid
  // up in /proc.
  p->Stop(SIGKILL);
  EXPECT_EQ(p->ResidentKB(), std::nullopt);
}

}  // namespace
}  // namespace core
