#include "core/line_input.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

namespace core {

const Error kErrEOF = Error::Fixed("EOF");

Result<std::string> ReadLine(std::istream& in, std::string* partial) {
  std::string line;
  char c;
  while (in.get(c)) {
    if (c == '\n') return line;
    line += c;
  }
  if (partial) *partial = line;
  if (in.eof()) return Fail(kErrEOF);
  return Fail("read failed");
}

namespace {

// The terminal settings to put back if a signal ends the process during a secret
// prompt. Written before the handlers are installed, read only by them.
termios g_saved_terminal{};

// Puts the terminal back as it was and lets the signal do what it would have done.
void RestoreTerminalAndResend(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);  // async-signal-safe
  signal(sig, SIG_DFL);
  raise(sig);
}

// While a secret prompt has echo switched off, the signals that end the process by
// default first restore the terminal, so an interrupted prompt never leaves the
// operator's shell without echo.
class EchoOff {
 public:
  EchoOff() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    g_saved_terminal = saved_;
    struct sigaction sa {};
    sa.sa_handler = RestoreTerminalAndResend;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &sa, &previous_[i]);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // still show the line break the operator types
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (!active_) RestoreHandlers();
  }
  ~EchoOff() {
    if (!active_) return;
    while (tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_) != 0 && errno == EINTR) {
    }
    RestoreHandlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  void RestoreHandlers() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }

  termios saved_{};
  std::array<struct sigaction, kSignals.size()> previous_{};
  bool active_ = false;
};

}  // namespace

Result<std::string> ReadStdinLine(bool secret, std::string* partial) {
  std::optional<EchoOff> echo_off;
  if (secret) echo_off.emplace();
  std::string line;
  Result<std::string> result = Fail(kErrEOF);
  for (;;) {
    // Wait in poll rather than in read: a thread sanitizer runs signal handlers at
    // once only inside calls it knows to block.
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') {
        result = line;
        break;
      }
      line += c;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = Fail(Errorf("read /dev/stdin: {}", std::strerror(errno)));
    break;  // n == 0: end of input before a line break
  }
  echo_off.reset();
  if (!result && partial) *partial = line;
  return result;
}

}  // namespace core
