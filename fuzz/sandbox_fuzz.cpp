// The sandbox's name resolution on any name. The root is a scratch
// directory with files, directories and links that try to lead out (to
// "..", to an absolute host path, in loops); next to it lies `outside`,
// whose file no operation may read, list, stat, create, change or move.
// Input: one byte choosing the operation, then the name (for rename, two
// names split at the first NUL).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "fs/sandbox.h"

namespace fsys = std::filesystem;
using quoll::fs::Sandbox;

namespace {

// A size no file of the root has, so that a stat or a listing that reached
// the secret would show it.
constexpr size_t kSecretSize = 4099;
const std::string kSecretText = "OUTSIDE" + std::string(kSecretSize - 7, 's');

[[noreturn]] void finding(const std::string& what, const std::string& name) {
  std::fprintf(stderr, "sandbox_fuzz: %s, name \"%s\"\n", what.c_str(), name.c_str());
  std::abort();
}

void put(const fsys::path& p, const std::string& text) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::set<std::string> names_in(const fsys::path& dir) {
  std::set<std::string> s;
  for (auto& e : fsys::directory_iterator(dir)) s.insert(e.path().filename().string());
  return s;
}

struct World {
  fsys::path base, root, outside;
  std::unique_ptr<Sandbox> sandbox;
  std::set<std::string> base_names, outside_names;

  World() {
    std::string tmpl = (fsys::temp_directory_path() / "quoll-fuzz-fs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    base = tmpl;
    root = base / "root";
    outside = base / "outside";
    put(outside / "secret", kSecretText);
    fsys::create_directories(outside / "odir");
    put(outside / "odir" / "deep", kSecretText);
    build_root();
    base_names = names_in(base);
    outside_names = names_in(outside);
  }
  ~World() {
    std::error_code ec;
    fsys::remove_all(base, ec);
  }

  void build_root() {
    sandbox.reset();
    std::error_code ec;
    fsys::remove_all(root, ec);
    fsys::create_directories(root / "d" / "e");
    put(root / "a.txt", "inside a");
    put(root / "d" / "b.txt", "inside b");
    put(root / "d" / "e" / "c", "inside c");
    fsys::create_symlink("..", root / "up");
    fsys::create_symlink("../..", root / "d" / "upup");
    fsys::create_symlink(outside, root / "abs");                 // an absolute host path
    fsys::create_symlink(outside / "secret", root / "abs_secret");
    fsys::create_symlink("../outside/secret", root / "rel_secret");
    fsys::create_symlink("../../outside", root / "d" / "rel_out");
    fsys::create_symlink("/proc/self/cwd", root / "magic");
    fsys::create_symlink("loop", root / "loop");
    fsys::create_symlink("d/e", root / "de");
    ::mkfifo((root / "pipe").c_str(), 0644);
    auto s = Sandbox::open(root.string());
    if (!s) std::abort();
    sandbox = std::make_unique<Sandbox>(std::move(*s));
  }

  // Nothing beside the root changed.
  void check_outside(const std::string& name) {
    if (names_in(base) != base_names) finding("an entry appeared or went beside the root", name);
    if (names_in(outside) != outside_names) finding("the outside directory changed", name);
    for (auto p : {outside / "secret", outside / "odir" / "deep"}) {
      std::ifstream in(p, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text != kSecretText) finding("a file outside changed", name);
    }
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  uint8_t op = data[0] % 6;
  std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string second;
  if (op == 5) {
    size_t nul = name.find('\0');
    if (nul != std::string::npos) {
      second = name.substr(nul + 1);
      name.resize(nul);
    }
  }
  bool changed = false;
  switch (op) {
    case 0:
    case 1: {
      auto f = w.sandbox->open_file(name, op == 0 ? QK_OPEN_READ : QK_OPEN_WRITE);
      if (f) {
        std::string buf(kSecretSize + 16, '\0');
        auto n = f->read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
        if (n && buf.compare(0, 7, "OUTSIDE") == 0) finding("read a file outside the root", name);
        if (op == 1 && f->write({reinterpret_cast<const uint8_t*>("W"), 1})) changed = true;
      }
      break;
    }
    case 2: {
      auto f = w.sandbox->open_file(name, QK_OPEN_CREATE | QK_OPEN_WRITE);
      if (f) {
        changed = true;
        if (!f->write({reinterpret_cast<const uint8_t*>("new"), 3})) finding("a created file takes no write", name);
      }
      break;
    }
    case 3: {
      auto l = w.sandbox->list(name);
      if (l)
        for (auto& e : *l)
          if (e.name == "secret" || e.name == "deep" || e.size == kSecretSize) finding("listed the outside", name);
      break;
    }
    case 4: {
      auto s = w.sandbox->stat(name);
      if (s && s->size == kSecretSize) finding("stat reached a file outside the root", name);
      break;
    }
    case 5: {
      if (w.sandbox->rename(name, second)) changed = true;
      break;
    }
  }
  w.check_outside(name);
  if (changed) w.build_root();
  return 0;
}
