// refine_path and get_abs_path on any path. Input: one byte of operation
// (refine_path; get_abs_path from "/" or from "/d/e", into another buffer
// or in place, the name's own), one byte of buffer size for get_abs_path,
// then the path. Neither function writes past what
// it is allowed (guard bytes behind), and every result keeps the rules of
// a refined path: not longer than 259 characters and than its input, no
// "." entry, no "//", no trailing "/" but for the root, and an absolute
// name stays absolute; get_abs_path gives what refine_path makes of the
// joined name.
#include <filesystem>
#include <string>

#include "guest_session.h"

using quoll::fuzz::finding;
using quoll::fuzz::show;

namespace {

constexpr uint32_t kBuf = 1024;
constexpr size_t kMaxPath = 600;

struct State {
  std::filesystem::path root;
  std::unique_ptr<quoll::fuzz::Session> s;
  uint32_t path = 0, out = 0, ref = 0, root_dir = 0, sub_dir = 0;
  State() {
    root = std::filesystem::temp_directory_path() / ("quoll-fuzz-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "d" / "e");
    s = std::make_unique<quoll::fuzz::Session>("", root.string());
    path = s->p->alloc(kBuf);
    out = s->p->alloc(kBuf);
    ref = s->p->alloc(kBuf);
    root_dir = s->p->str("/");
    sub_dir = s->p->str("/d/e");
  }
  ~State() {
    s.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void check_refined(const std::string& r, const std::string& in, bool absolute, const std::string& what) {
  if (r.empty()) return;  // did not fit
  if (r.size() > 259 || r.size() > in.size()) finding(what + " grew to " + show(r));
  if (absolute && r[0] != '/') finding(what + " lost the root: " + show(r));
  if (r.find("//") != std::string::npos) finding(what + " kept a repeated /: " + show(r));
  if (r.size() > 1 && r.back() == '/') finding(what + " kept a trailing /: " + show(r));
  size_t start = 0;
  while (start <= r.size()) {
    size_t end = r.find('/', start);
    if (end == std::string::npos) end = r.size();
    if (r.compare(start, end - start, ".") == 0) finding(what + " kept a . entry: " + show(r));
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State st;
  if (size < 2 || size - 2 > kMaxPath) return 0;
  std::string in(reinterpret_cast<const char*>(data + 2), size - 2);
  in = in.substr(0, in.find('\0'));
  auto& p = *st.s->p;
  const std::string what = "path " + show(in);
  int op = data[0] % 5;
  std::vector<uint8_t> guard(kBuf, 0xEE);

  if (op == 0) {
    p.write(st.path, guard);
    p.write_str(st.path, in);
    st.s->call("refine_path", {st.path}, what);
    std::string r = p.read_str(st.path, kBuf);
    auto tail = p.read(st.path + static_cast<uint32_t>(in.size()) + 1, kBuf - in.size() - 1);
    for (uint8_t b : tail)
      if (b != 0xEE) finding("refine_path wrote past the end of " + what);
    check_refined(r, in, !in.empty() && in[0] == '/', "refine_path of " + what);
    return 0;
  }

  const bool in_sub = op == 2 || op == 4, in_place = op >= 3;
  std::string cwd = in_sub ? "/d/e" : "/";
  if (st.s->call("chdir", {in_sub ? st.sub_dir : st.root_dir}, what) != 0) finding("chdir to " + cwd + " refused");
  int32_t n_size = static_cast<int32_t>(data[1]) + 16 - 32;  // -16 to 239, the working size near 259 included
  if (data[1] >= 0xF0) n_size = 240 + (data[1] - 0xF0) * 4;  // up to 300
  p.write(st.out, guard);
  if (in_place) p.write_str(st.out, in);
  else p.write_str(st.path, in);
  // What the result buffer holds before the call: guard bytes, in place the
  // name first.
  std::vector<uint8_t> before = p.read(st.out, kBuf);
  st.s->call("get_abs_path", {st.out, static_cast<uint32_t>(n_size), in_place ? st.out : st.path}, what);
  auto all = p.read(st.out, kBuf);
  if (n_size < 0) {
    if (all != before) finding("get_abs_path with a negative size wrote, " + what);
    return 0;
  }
  for (size_t i = static_cast<size_t>(n_size) + 1; i < kBuf; ++i)
    if (all[i] != before[i]) finding("get_abs_path wrote past its " + std::to_string(n_size) + " characters, " + what);
  std::string r = p.read_str(st.out, kBuf);
  if (r.size() > static_cast<size_t>(n_size)) finding("get_abs_path gave more than its size, " + what);
  if (!r.empty() && r[0] != '/') finding("get_abs_path gave a relative name " + show(r) + " for " + what);

  // The reference: the joined name, refined by refine_path, when it fits.
  std::string joined = !in.empty() && in[0] == '/' ? in : (in_sub ? cwd + "/" : cwd) + in;
  std::string want;
  if (joined.size() <= static_cast<size_t>(n_size) && joined.size() < kBuf) {
    p.write_str(st.ref, joined);
    st.s->call("refine_path", {st.ref}, what);
    want = p.read_str(st.ref, kBuf);
  }
  if (r != want)
    finding(std::string("get_abs_path") + (in_place ? " in place" : "") + " gave " + show(r) +
            ", refine_path of the joined name " + show(want) + ", " + what);
  check_refined(r, joined, true, "get_abs_path of " + what);
  return 0;
}
