#include "fs/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace quoll::fs {

// ---------------------------------------------------------------- errors

std::string_view describe(Error e) {
  switch (e) {
    case Error::NotFound: return "no such file or directory";
    case Error::Io: return "input/output error";
    case Error::BadHandle: return "bad handle";
    case Error::Access: return "access refused";
    case Error::Exists: return "the name exists";
    case Error::NotDir: return "not a directory";
    case Error::IsDir: return "is a directory";
    case Error::Invalid: return "invalid argument";
    case Error::TooMany: return "too many open handles";
  }
  return "unknown error";
}

Error from_errno(int err) {
  switch (err) {
    case ENOENT: return Error::NotFound;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case EEXIST: case ENOTEMPTY: return Error::Exists;
    // ELOOP: a magic link, or links that never end; EXDEV: a rename across
    // mounts. Either way the sandbox will not go there.
    case EACCES: case EPERM: case EROFS: case ELOOP: case EXDEV: return Error::Access;
    case EINVAL: case ENAMETOOLONG: case EFBIG: return Error::Invalid;
    case EMFILE: case ENFILE: return Error::TooMany;
    case EBADF: return Error::BadHandle;
    default: return Error::Io;
  }
}

// ---------------------------------------------------------------- UniqueFd

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---------------------------------------------------------------- File

namespace {

constexpr int64_t kMaxPosition = 0x7FFFFFFF;  // what a 32-bit result can say

}  // namespace

Result<size_t> File::read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd_.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done) break;  // report what arrived; the next read reports the error
      return from_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> File::write(std::span<const uint8_t> in) {
  if (!writable_) return Error::BadHandle;
  size_t done = 0;
  while (done < in.size()) {
    ssize_t n = ::write(fd_.get(), in.data() + done, in.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done) break;
      return from_errno(errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<int64_t> File::seek(int64_t offset, Origin origin) {
  int64_t base = 0;
  if (origin == Origin::Current) {
    off_t here = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (here < 0) return from_errno(errno);
    base = here;
  } else if (origin == Origin::End) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return from_errno(errno);
    base = st.st_size;
  }
  int64_t target = base + offset;
  if (target < 0 || target > kMaxPosition) return Error::Invalid;
  if (::lseek(fd_.get(), target, SEEK_SET) < 0) return from_errno(errno);
  return target;
}

Result<File> File::duplicate() const {
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return from_errno(errno);
  return File(UniqueFd(fd), writable_);
}

// ---------------------------------------------------------------- DirEntry

uint32_t DirEntry::info() const {
  if (directory) return QK_INFO_DIR;
  return static_cast<uint32_t>(std::min<uint64_t>(size, QK_INFO_SIZE));
}

// ---------------------------------------------------------------- Sandbox

namespace {

// A process may keep QK_MAX_HANDLES files open, each a host descriptor, and
// several processes may run: the default soft limit (often 1024) is too low.
void raise_descriptor_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = std::min<rlim_t>(rl.rlim_max, 1 << 16);
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20; }

}  // namespace

Result<Sandbox> Sandbox::open(std::string_view host_root) {
  std::string root(host_root);
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return from_errno(errno);
  raise_descriptor_limit();
  return Sandbox(UniqueFd(fd));
}

Result<void> Sandbox::check_name(std::string_view name) {
  if (name.size() > QK_MAX_NAME) return Error::Invalid;
  if (std::any_of(name.begin(), name.end(), is_control)) return Error::Access;
  return {};
}

Result<UniqueFd> Sandbox::resolve(const std::string& name, uint64_t flags, uint64_t mode) const {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  // RESOLVE_IN_ROOT: "/", ".." and link targets are taken within the root.
  // RESOLVE_NO_MAGICLINKS: /proc-style links name objects, not paths, and
  // could lead anywhere. Mount points inside the root are fine, so no
  // RESOLVE_NO_XDEV.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced the resolution of ".."; try again.
  for (int attempt = 0; attempt < 32; ++attempt) {
    long fd = ::syscall(SYS_openat2, root_.get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return from_errno(errno);
  }
  return Error::Io;
}

Result<File> Sandbox::open_file(std::string_view name, uint32_t flags) const {
  if (flags & ~static_cast<uint32_t>(QK_OPEN_ALL)) return Error::Invalid;
  if (auto ok = check_name(name); !ok) return ok.error();
  bool writable = flags & QK_OPEN_WRITE;
  uint64_t how = writable ? O_RDWR : O_RDONLY;
  if (flags & QK_OPEN_CREATE) how |= O_CREAT | O_TRUNC;
  // Non-blocking so that a pipe in the sandbox cannot stall the open; it is
  // refused right after.
  auto fd = resolve(std::string(name), how | O_NONBLOCK, (flags & QK_OPEN_CREATE) ? 0644 : 0);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return from_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error::IsDir;
  if (!S_ISREG(st.st_mode)) return Error::Access;
  int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  return File(std::move(*fd), writable);
}

Result<Status> Sandbox::stat(std::string_view name) const {
  if (auto ok = check_name(name); !ok) return ok.error();
  auto fd = resolve(std::string(name), O_PATH);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return from_errno(errno);
  Status s;
  s.directory = S_ISDIR(st.st_mode);
  s.size = s.directory ? 0 : static_cast<uint64_t>(st.st_size);
  return s;
}

Result<std::vector<DirEntry>> Sandbox::list(std::string_view name) const {
  if (auto ok = check_name(name); !ok) return ok.error();
  std::string path(name);
  auto dir = resolve(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  // fdopendir takes over the descriptor it is given; keep ours for fstatat.
  int copy = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return from_errno(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy), &::closedir);
  if (!stream) {
    int err = errno;
    ::close(copy);
    return from_errno(err);
  }
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(stream.get())) {
    std::string_view n = e->d_name;
    // Programs could not name an entry with control bytes, nor print it safely.
    if (n == "." || n == ".." || std::any_of(n.begin(), n.end(), is_control)) continue;
    DirEntry d;
    d.name = std::string(n);
    entries.push_back(std::move(d));
  }
  if (errno != 0) return from_errno(errno);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (DirEntry& d : entries) {
    struct stat st {};
    if (::fstatat(dir->get(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
      // Follow the link the way a program's open would: within the root.
      auto target = resolve(path + "/" + d.name, O_PATH);
      if (!target || ::fstat(target->get(), &st) != 0) st = {};
    }
    d.directory = S_ISDIR(st.st_mode);
    d.size = d.directory ? 0 : static_cast<uint64_t>(st.st_size);
  }
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const DirEntry& d : entries) names.push_back(d.name);
  std::vector<std::string> alt = short_names(names);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].alt_name = std::move(alt[i]);
  return entries;
}

Result<std::pair<UniqueFd, std::string>> Sandbox::parent_of(std::string_view name) const {
  if (auto ok = check_name(name); !ok) return ok.error();
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string_view parent = slash == std::string_view::npos ? std::string_view("/") : name.substr(0, slash + 1);
  if (name.empty()) return Error::NotFound;
  // The root itself, and "." or ".." as a last part, name no entry that could move.
  if (leaf.empty() || leaf == "." || leaf == "..") return Error::Invalid;
  auto dir = resolve(std::string(parent), O_PATH | O_DIRECTORY);
  if (!dir) return dir.error();
  return std::pair<UniqueFd, std::string>(std::move(*dir), std::string(leaf));
}

Result<void> Sandbox::rename(std::string_view from, std::string_view to) const {
  auto a = parent_of(from);
  if (!a) return a.error();
  auto b = parent_of(to);
  if (!b) return b.error();
  // The last parts are single names within directories already resolved
  // beneath the root, so the rename cannot touch anything outside it.
  if (::renameat2(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str(), RENAME_NOREPLACE) != 0)
    return from_errno(errno);
  return {};
}

// ---------------------------------------------------------------- short names

namespace {

bool short_name_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

struct ShortParts {
  std::string base, ext;
  bool exact = true;  // the name is its own short name (but for case)
};

ShortParts short_parts(std::string_view name) {
  ShortParts p;
  size_t dot = name.rfind('.');
  std::string_view base = name, ext;
  if (dot != std::string_view::npos && dot != 0) {
    base = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  auto clean = [&p](std::string_view in, std::string& out) {
    for (char c : in) {
      if (c == ' ' || c == '.') {
        p.exact = false;
        continue;
      }
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!short_name_char(c)) {
        c = '_';
        p.exact = false;
      }
      out += c;
    }
  };
  clean(base, p.base);
  clean(ext, p.ext);
  if (p.base.empty() || p.base.size() > 8) p.exact = false;
  if (p.ext.size() > 3) {
    p.ext.resize(3);
    p.exact = false;
  }
  return p;
}

std::string join83(std::string_view base, std::string_view ext) {
  std::string s(base);
  if (!ext.empty()) s.append(".").append(ext);
  return s;
}

}  // namespace

std::vector<std::string> short_names(std::span<const std::string> names) {
  std::vector<std::string> out(names.size());
  std::vector<ShortParts> parts;
  parts.reserve(names.size());
  std::set<std::string> used;
  // Names that are 8.3 already keep theirs first, so that a generated name
  // never takes one away from them.
  for (size_t i = 0; i < names.size(); ++i) {
    parts.push_back(short_parts(names[i]));
    if (!parts[i].exact) continue;
    std::string s = join83(parts[i].base, parts[i].ext);
    if (used.insert(s).second) out[i] = std::move(s);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!out[i].empty()) continue;
    const ShortParts& p = parts[i];
    for (unsigned n = 1;; ++n) {
      std::string tail = "~" + std::to_string(n);
      size_t keep = tail.size() < 8 ? 8 - tail.size() : 0;
      std::string base = p.base.empty() ? std::string("_") : p.base.substr(0, std::min(keep, p.base.size()));
      std::string s = join83(base + tail, p.ext);
      if (used.insert(s).second) {
        out[i] = std::move(s);
        break;
      }
    }
  }
  return out;
}

const DirEntry* Listing::advance() {
  if (next >= entries.size()) return nullptr;
  return &entries[next++];
}

}  // namespace quoll::fs
