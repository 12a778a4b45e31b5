// Reading one line typed by the operator, for the token prompts. A token is a secret:
// when standard input is a terminal it is read without echo.
#pragma once

#include <istream>
#include <string>

#include "core/error.h"

namespace core {

// Returned when input ends before a line break arrives.
extern const Error kErrEOF;

// Reads up to and including the next '\n' and returns the text before it. On a
// failure the error is returned and `partial` (when given) receives what arrived.
Result<std::string> ReadLine(std::istream& in, std::string* partial = nullptr);

// The same from standard input, byte by byte so that nothing past the line is
// consumed; with terminal echo switched off while reading when `secret` is set and
// standard input is a terminal.
Result<std::string> ReadStdinLine(bool secret, std::string* partial = nullptr);

}  // namespace core
