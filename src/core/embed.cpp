/*
 * Looks files up by exact name, scanning the table from the start.
 */
#include "core/embed.h"

namespace core {

std::optional<std::string_view> EmbeddedFS::Read(std::string_view name) const {
  for (size_t i = 0; i < count_; ++i) {
    if (files_[i].Name == name) return files_[i].Data;
  }
  return std::nullopt;
}

}  // namespace core
