// Fuzz target: the stored time forms read back from the database (ParseStoredTime), the
// long form this system writes ("2025-01-31 09:05:00.25 +0000 UTC") and the shorter
// forms SQLite and older rows hold. A database left by a crash or edited by hand must
// read as a time or as nothing, never as a crash; a time that reads formats to a text
// that reads back to the same instant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/testing/fuzz_check.h"
#include "db/database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = db::ParseStoredTime(text)) {
    auto again = db::ParseStoredTime(db::FormatStoredTime(*t));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *t);
  }
  return 0;
}
