#include "core/line_input.h"

#include <cerrno>
#include <cstring>
#include <termios.h>
#include <unistd.h>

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

Result<std::string> ReadStdinLine(bool secret, std::string* partial) {
  termios saved{};
  bool restore = false;
  if (secret && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // still show the line break the operator types
    restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  std::string line;
  Result<std::string> result = Fail(kErrEOF);
  for (;;) {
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
  if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!result && partial) *partial = line;
  return result;
}

}  // namespace core
