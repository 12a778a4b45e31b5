#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace app {
namespace {

volatile sig_atomic_t g_write_fd = -1;

extern "C" void OnShutdownSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  // Non-blocking: once the pipe is full further signals are simply absorbed.
  (void)!::write(g_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

bool ShutdownSignal::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  read_fd_ = fds[0];
  g_write_fd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

int ShutdownSignal::Wait() {
  for (;;) {
    // Block in poll rather than read: a thread sanitizer runs the handler at once
    // only for calls it knows to block.
    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return SIGTERM;
    unsigned char byte;
    ssize_t n = ::read(read_fd_, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return SIGTERM;  // the pipe broke: treat it as a request to stop
  }
}

}  // namespace app
