// A scratch folder per test: `root` is the sandbox, `outside` lies next to
// it and holds what no name must reach.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quoll::fs::testing {

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quoll-fs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(outside());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::filesystem::path base() const { return base_; }
  std::filesystem::path root() const { return base_ / "root"; }
  std::filesystem::path outside() const { return base_ / "outside"; }

  // Writes `content` to `path` (relative to the root unless absolute).
  void put(const std::filesystem::path& path, std::string_view content) const {
    std::filesystem::path p = path.is_absolute() ? path : root() / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void link(const std::filesystem::path& at, const std::filesystem::path& target) const {
    std::filesystem::create_directories((root() / at).parent_path());
    std::filesystem::create_symlink(target, root() / at);
  }
  // The content of a file (relative to the root unless absolute), or
  // nullopt-like "<missing>".
  std::string get(const std::filesystem::path& path) const {
    std::filesystem::path p = path.is_absolute() ? path : root() / path;
    std::ifstream in(p, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path base_;
};

}  // namespace quoll::fs::testing
