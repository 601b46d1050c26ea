// bootpack's image maker on random boot sector, loader and kernel files.
// The files are written to a scratch directory and read back with
// load_part_file, as the program does; then make_image either writes an
// image that is the three parts patched as the layout says, or refuses
// and leaves the buffers, the earlier image and the directory as they were.
//
// Input: two bytes of kernel padding (sectors, so that kernels of more than
// ten chunks are reached), a byte of flags (plant the loader's markers at
// fuzzed offsets), two marker offsets, then the three files split by the
// provider.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootpack.h"

namespace fsys = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "bootpack_fuzz: %s\n", what);
  std::abort();
}

void write_file(const fsys::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  Bytes b(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return b;
}

uint16_t word_at(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// memcmp wants valid pointers even for no bytes, and an empty part has none.
bool same(std::span<const uint8_t> a, const Bytes& b) {
  return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
}

Bytes padded(Bytes b) {
  b.resize((b.size() + 511) / 512 * 512, 0);
  return b;
}

// Where a marker first lies wholly inside the bytes, or -1 (a reference
// search, independent of bootpack's).
int64_t search(const Bytes& b, const uint8_t* m, size_t n) {
  for (size_t i = 0; i + n <= b.size(); ++i)
    if (std::memcmp(&b[i], m, n) == 0) return static_cast<int64_t>(i);
  return -1;
}

struct Scratch {
  fsys::path dir;
  Scratch() {
    // tmpfs where there is one: the image maker syncs every image it writes.
    fsys::path tmp = fsys::is_directory("/dev/shm") ? fsys::path("/dev/shm") : fsys::temp_directory_path();
    std::string tmpl = (tmp / "quoll-fuzz-bp-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    // load_part_file prints a line a file; the fuzzer's own output is on stderr.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  }
  ~Scratch() {
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch s;
  FuzzedDataProvider in(data, size);
  uint16_t pad_sectors = in.ConsumeIntegralInRange<uint16_t>(0, 1400);
  uint8_t flags = in.ConsumeIntegral<uint8_t>();
  uint16_t entry_at = in.ConsumeIntegral<uint16_t>();
  uint16_t table_at = in.ConsumeIntegral<uint16_t>();
  Bytes boot = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1024));
  Bytes loader = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));
  Bytes kernel = in.ConsumeRemainingBytes<uint8_t>();
  if (flags & 1) kernel.resize(kernel.size() + size_t{pad_sectors} * 512, 0x5A);
  auto plant = [&](size_t at, const auto& sig) {
    if (loader.size() < at + sig.size()) loader.resize(at + sig.size(), 0);
    std::memcpy(&loader[at], sig.data(), sig.size());
  };
  if (flags & 2) plant(entry_at % 2048, layout::kLoaderEntrySig);
  if (flags & 4) plant(table_at % 2048, layout::kChunkTblSig);

  const fsys::path files[3] = {s.dir / "boot.bin", s.dir / "loader.com", s.dir / "kernel.bin"};
  const Bytes* contents[3] = {&boot, &loader, &kernel};
  PartTable parts;
  for (size_t i = 0; i < 3; ++i) {
    write_file(files[i], *contents[i]);
    if (load_part_file(parts[i], files[i].c_str()) != 0) finding("a file of fewer than 65536 sectors is refused");
    Bytes want = padded(*contents[i]);
    if (!same(parts[i].bytes(), want))
      finding("a part is not its file filled up to whole sectors");
  }
  const Bytes before[3] = {padded(boot), padded(loader), padded(kernel)};
  const fsys::path image = s.dir / "disk.img";
  const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  write_file(image, earlier);

  ImageError e = make_image(parts, image.c_str());
  std::vector<std::string> names;
  for (auto& d : fsys::directory_iterator(s.dir)) names.push_back(d.path().filename().string());
  if (names.size() != 4) finding("the image maker left a file behind or took one away");

  // The reference: what the layout says of these parts.
  const Bytes& b = before[0];
  const Bytes& l = before[1];
  const Bytes& k = before[2];
  size_t chunks = (k.size() + layout::kChunkBytes - 1) / layout::kChunkBytes;
  int64_t entry = search(l, layout::kLoaderEntrySig.data(), layout::kLoaderEntrySig.size());
  int64_t sig = search(l, layout::kChunkTblSig.data(), layout::kChunkTblSig.size());
  ImageError want = ImageError::None;
  if (b.size() < 94) want = ImageError::BootSectorEmpty;
  else if (chunks > 10) want = ImageError::KernelTooLarge;
  else if (entry < 0) want = ImageError::NoLoaderEntrySig;
  else if (sig < 0) want = ImageError::NoChunkTblSig;
  else if (static_cast<size_t>(sig) + 10 + 44 > l.size()) want = ImageError::ChunkTblOutside;
  if (e != want) finding("the image maker's answer differs from the layout's rules");

  if (e != ImageError::None) {
    for (size_t i = 0; i < 3; ++i)
      if (!same(parts[i].bytes(), before[i])) finding("a refusal patched a buffer");
    if (read_file(image) != earlier) finding("a refusal touched the earlier image");
    (void)describe_image_error(e, parts);
    return 0;
  }
  Bytes img = read_file(image);
  if (img.size() != b.size() + k.size() + l.size()) finding("the image is not the three parts");
  Bytes wb(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(b.size()));
  Bytes wk(img.begin() + static_cast<std::ptrdiff_t>(b.size()), img.begin() + static_cast<std::ptrdiff_t>(b.size() + k.size()));
  Bytes wl(img.begin() + static_cast<std::ptrdiff_t>(b.size() + k.size()), img.end());
  if (wk != k) finding("the kernel is changed in the image");
  if (word_at(wb, 90) != static_cast<uint16_t>(entry + 256)) finding("loader offset word");
  if (word_at(wb, 92) != static_cast<uint16_t>(k.size() / 512 * 32 + 2000)) finding("loader segment word");
  for (size_t i = 0; i < b.size(); ++i)
    if ((i < 90 || i > 93) && wb[i] != b[i]) finding("the boot sector changed outside its two words");
  size_t t = static_cast<size_t>(sig) + 10;
  if (word_at(wl, t) != chunks) finding("chunk count");
  for (size_t c = 0; c < chunks; ++c) {
    if (word_at(wl, t + 2 + 4 * c) != 0) finding("chunk offset");
    if (word_at(wl, t + 4 + 4 * c) != static_cast<uint16_t>(2016 + 4032 * c)) finding("chunk segment");
  }
  if (word_at(wl, t + 42) != k.size() % layout::kChunkBytes) finding("chunk remainder");
  for (size_t i = 0; i < l.size(); ++i) {
    bool patched = i >= t && i < t + 44 && (i < t + 2 + 4 * chunks || i >= t + 42);
    if (!patched && wl[i] != l[i]) finding("the loader changed outside its chunk table");
  }
  return 0;
}
