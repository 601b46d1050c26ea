// The PE reader and loader on any file: parse either refuses the file with
// a PeError naming it, or yields an Image whose every RVA lies inside the
// image; load_into then writes only inside the memory it is given (ASan
// watches an allocation of exactly size_of_image bytes).
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe/pe_image.h"

namespace {

[[noreturn]] void finding(const char* what, uint64_t a = 0, uint64_t b = 0) {
  std::fprintf(stderr, "pe_fuzz: %s (0x%llx, 0x%llx)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

void inside(const char* what, uint64_t rva, uint64_t len, uint64_t image) {
  if (rva + len > image) finding(what, rva, len);
}

constexpr uint32_t kMaxLoad = 32u << 20;  // larger images are parsed, not laid out

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  std::optional<quoll::pe::Image> img;
  try {
    img.emplace(quoll::pe::Image::parse(std::move(file), "fuzz.exe"));
  } catch (const quoll::pe::PeError& e) {
    if (std::string(e.what()).rfind("fuzz.exe: ", 0) != 0) finding("a refusal that does not name the file");
    return 0;
  }
  const uint64_t n = img->size_of_image();
  if (n == 0 || n > quoll::pe::kMaxImageSize) finding("size of image", n);
  if (img->size_of_headers() > n) finding("headers beyond the image", img->size_of_headers(), n);
  for (auto& s : img->sections()) {
    inside("section", s.rva, s.virtual_size, n);
    if (img->section_at(s.rva) == nullptr && s.virtual_size) finding("section_at misses its own section", s.rva);
  }
  for (auto& e : img->exports()) {
    inside("export", e.rva, 1, n);
    auto found = img->find_export(e.name);
    if (!found) finding("find_export misses a listed export", e.rva);
  }
  for (auto& m : img->imports())
    for (auto& f : m.funcs) inside("import address slot", f.iat_rva, 4, n);
  for (uint32_t t : img->relocation_targets()) inside("relocation target", t, 4, n);
  for (auto& s : img->symbols()) {
    inside("symbol", s.rva, 1, n);
    (void)img->describe(s.rva);
    (void)img->find_symbol(s.name);
  }
  if (img->entry_rva()) inside("entry point", img->entry_rva(), 1, n);
  (void)img->describe(static_cast<uint32_t>(n - 1));
  (void)img->describe(0xFFFFFFFFu);

  if (n <= kMaxLoad) {
    // Exactly the image's size, so that a write past it is caught.
    std::unique_ptr<uint8_t[]> mem(new uint8_t[n]());
    uint32_t base = size >= 2 ? 0x80000000u + (static_cast<uint32_t>(data[size - 1]) << 16) : img->image_base();
    // A move may be refused (an image without relocations loads only at
    // its own base); a refusal names the file like any other.
    try {
      img->load_into({mem.get(), n}, base);
    } catch (const quoll::pe::PeError& e) {
      if (std::string(e.what()).rfind("fuzz.exe: ", 0) != 0) finding("a refusal that does not name the file");
    }
    img->load_into({mem.get(), n}, img->image_base());
  }
  return 0;
}
