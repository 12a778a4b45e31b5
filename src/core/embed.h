// A read-only file tree compiled into the binary (the schema migrations, the
// dashboard's files). The build generates one accessor function per tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace core {

struct EmbeddedFile {
  std::string_view Name;  // path relative to the tree's root, with '/' separators
  std::string_view Data;
};

class EmbeddedFS {
 public:
  EmbeddedFS(const EmbeddedFile* files, size_t count) : files_(files), count_(count) {}

  // The file's contents, or nothing when no such file exists.
  std::optional<std::string_view> Read(std::string_view name) const;
  // Every file, sorted by name.
  std::vector<EmbeddedFile> Files() const { return {files_, files_ + count_}; }

 private:
  const EmbeddedFile* files_;
  size_t count_;
};

}  // namespace core
