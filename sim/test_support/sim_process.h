// Runs the kosmara-sim binary as a child process for tests and benchmarks: starts it
// on a free loopback port, reads the address it prints, and stops it on request or
// when the object goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sim::testing {

class SimProcess {
 public:
  // Starts `binary` with `--listen 127.0.0.1:0` and the extra arguments, and waits
  // for its listening line (at most 10 seconds). ok() tells whether that worked.
  SimProcess(const std::string& binary, const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& line() const { return line_; }  // the listening line as printed
  const std::string& base_url() const { return base_url_; }  // http://127.0.0.1:PORT/v2

  // Sends `signal` and waits for the exit; returns the exit status, or -1 when the
  // process did not exit normally within 10 seconds.
  int Stop(int signal);

  // Resident memory of the process in kilobytes (VmRSS), or -1.
  long ResidentKB() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string line_;
  std::string base_url_;
};

}  // namespace sim::testing
