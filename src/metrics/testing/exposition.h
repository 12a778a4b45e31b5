// Test support: reads Prometheus text exposition back, checking every line on the way,
// so tests can look samples up by series. Only tests link it (halcyra_metrics_testing).
#pragma once

#include <map>
#include <string>

#include "core/error.h"

namespace metrics::testing {

struct Exposition {
  // "name{label=\"value\",...}" (or just "name") -> value, the labels as written.
  std::map<std::string, double> Samples;
  // Metric family name -> its declared type ("counter", "gauge", ...).
  std::map<std::string, std::string> Types;
  // Family names that have a "# HELP" line.
  std::map<std::string, std::string> Help;
};

// Fails, naming the line, unless every line is "# HELP name text", "# TYPE name type",
// or a sample "name{labels} value" / "name value" with a valid metric name, valid label
// names, properly quoted and escaped label values and a number (or +Inf, -Inf, NaN) as
// its value; a sample must follow its family's TYPE line, a series may appear once, and
// the text ends with a newline.
core::Result<Exposition> ParseExposition(const std::string& text);

}  // namespace metrics::testing
