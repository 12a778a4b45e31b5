// Waiting for SIGINT or SIGTERM. Until Install() the two signals keep their default
// action (an interrupt during start-up ends the process at once). From then on a
// handler, on whichever thread the kernel picks, writes the signal number to a pipe
// that the main thread waits on; only the first signal is acted on, later ones are
// absorbed.
#pragma once

namespace app {

class ShutdownSignal {
 public:
  // Installs the handlers; returns false when the pipe cannot be made.
  bool Install();
  // Blocks until a signal arrives and returns its number.
  int Wait();

 private:
  int read_fd_ = -1;
};

}  // namespace app
