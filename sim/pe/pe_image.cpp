/*
 * Turns the bytes of a 32-bit PE file into a checked Image, answers questions about its addresses
 * and names, and copies it into memory at a chosen base. A file is read whole, then ImageParser
 * fills one Image in a fixed order and throws PeError at the first field that does not hold. Later
 * steps read fields without checks of their own where an earlier step has proven the range, so the
 * order matters. The look-ups and load_into in turn rest on what parsing enforced: sections that
 * do not overlap, exports in strict name order, and relocation targets that lie inside a section.
 * Symbols are the exception, being checked with the rest but collected later.
 */
#include "pe/pe_image.h"

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>
#include <utility>

#include "util/text.h"

namespace quoll::pe {

namespace {

// Sizes and offsets of the fixed structures (PE/COFF).
constexpr uint64_t kDosHeaderSize = 64;
constexpr uint64_t kLfanewOffset = 0x3c;
constexpr uint64_t kCoffHeaderSize = 20;
// The highest fixed field read is the directory count at offset 92, four bytes long, so an
// optional header of at least 96 bytes makes each fixed read in parse_headers fit.
constexpr uint64_t kOptFixedSize = 96;  // PE32 optional header up to the data directories
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kSymbolSize = 18;
constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kMaxDirectories = 16;
constexpr uint32_t kMaxExportSlots = 0x10000;  // name ordinals are 16-bit
constexpr uint32_t kMaxImportsPerModule = 0x10000;
constexpr uint64_t kMaxNameLength = 4096;
// Also bounds the read buffer in load_file, which may grow to one byte more so that an oversized
// file can be told from one of exactly this size.
constexpr uint64_t kMaxFileSize = 1u << 30;

constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFileExecutable = 0x0002;
constexpr uint16_t kFileDll = 0x2000;
constexpr uint16_t kOptMagicPe32 = 0x10b;

constexpr uint32_t kScnCntCode = 0x00000020;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;

constexpr unsigned kDirExport = 0;
constexpr unsigned kDirImport = 1;
constexpr unsigned kDirSecurity = 4;  // holds a file offset, not an RVA
constexpr unsigned kDirBaseReloc = 5;
constexpr unsigned kDirTls = 9;

constexpr unsigned kRelAbsolute = 0;
constexpr unsigned kRelHighLow = 3;

constexpr uint8_t kSymClassExternal = 2;
constexpr uint8_t kSymClassStatic = 3;
constexpr uint8_t kSymClassLabel = 6;
constexpr uint16_t kSymTypeFunction = 0x20;

// Indexed by directory number, so the order must agree with the kDir constants; the names serve as
// the field part of refusal messages.
const char* const kDirectoryNames[kMaxDirectories] = {
    "export directory",       "import directory",        "resource directory",
    "exception directory",    "security directory",      "base relocation directory",
    "debug directory",        "architecture directory",  "global pointer directory",
    "TLS directory",          "load config directory",   "bound import directory",
    "IAT directory",          "delay import directory",  "CLR runtime directory",
    "reserved directory 15"};

// Works in 64 bits so that a 32-bit size near the top does not wrap. align_up(0x1234, 0x1000) is
// 0x2233 / 0x1000 * 0x1000 = 0x2000, and a multiple such as 0x2000 stays as it is. `a` must not be
// 0.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The bytes of a section in memory: see Image::span.
uint64_t section_span(const Section& s, uint32_t alignment, uint32_t size_of_image) {
  // The section's tail is mapped up to the next alignment boundary, but not past the image. With
  // alignment 0x1000, a size of 0x1234 at RVA 0x3000 spans 0x2000 bytes, or 0x1800 if SizeOfImage
  // is 0x4800. The subtraction needs rva <= size_of_image, which parse_sections refuses to break
  // before it calls this.
  return std::min(align_up(s.virtual_size, alignment), uint64_t{size_of_image} - s.rva);
}

// Clearing the lowest set bit leaves 0 for a power of two: 0x1000 & 0xfff is 0, while 0x1800 &
// 0x17ff is 0x1000. Zero is turned down apart, as it would pass the bit test and then be a divisor
// in align_up.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The bytes are widened to unsigned before they are shifted; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit. Reading by bytes also lets `p` be unaligned, which
// symbol entries of 18 bytes often are.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

// Either flag is enough: a section marked as code but without the execute flag still counts, which
// decides whether check_entry accepts an entry point there.
bool Section::executable() const { return (characteristics & (kScnMemExecute | kScnCntCode)) != 0; }
bool Section::writable() const { return (characteristics & kScnMemWrite) != 0; }

// Removes one underscore at most, so "_main" becomes "main" and "__foo" becomes "_foo". The result
// views the caller's characters and must not outlive them.
std::string_view strip_cdecl_underscore(std::string_view name) {
  if (!name.empty() && name.front() == '_') name.remove_prefix(1);
  return name;
}

// Reads the COFF symbol table of an image: check() when the image is parsed
// (a bad table refuses the image there, with the messages it always had),
// read() at the first use of its symbols, from the same checked bytes.
class SymbolReader {
 public:
  // Holds a reference to the image and a span over its file bytes, so a reader must not outlive
  // the image or see those bytes replaced.
  explicit SymbolReader(const Image& img) : img_(img), f_(img.file_) {}
  // Passing no table makes walk run the same checks without keeping anything, so a table that
  // passes here meets no new refusal when read() goes over the same bytes.
  void check() const { walk(nullptr); }
  Image::SymbolTable read() const {
    Image::SymbolTable t;
    walk(&t);
    return t;
  }

  // The NUL-terminated string at `offset` in the string table; `field`
  // names what referred to it, for a refusal.
  template <class Field>
  static std::string_view strtab_view(const Image& img, uint64_t offset, Field field) {
    // `field` is a callable, run only when a refusal needs the text; a table with thousands of
    // symbols would otherwise build a string for each name.
    if (!img.have_strtab_) refuse(img, field(), "refers to the string table, but the image has none");
    // Offsets count from the start of the table, whose first four bytes are its own size, so 0 to
    // 3 cannot name a string. The upper bound also keeps the length handed to memchr from
    // wrapping.
    if (offset < 4 || offset >= img.strtab_size_)
      refuse(img, field(), "string table offset " + hex(offset) + " is outside the table (" + hex(img.strtab_size_) +
                               " bytes)");
    const char* begin = reinterpret_cast<const char*>(img.file_.data() + img.strtab_ + offset);
    // The search stops at the end of the string table, so a last string without a NUL is refused
    // rather than read on into whatever follows in the file. The view returned points into the
    // image's file bytes.
    const void* nul = std::memchr(begin, 0, img.strtab_size_ - offset);
    if (!nul)
      refuse(img, field(), "string at string table offset " + hex(offset) + " has no NUL before the end of the table");
    return std::string_view(begin, static_cast<const char*>(nul));
  }

 private:
  struct RawSymbol {
    Symbol sym;
    int section = -1;  // index into sections_
    bool function = false;
    bool label = false;  // a describe() candidate
    // Kept because the sort by address loses the table order, which later breaks ties between
    // names at one address.
    size_t index = 0;    // position in the table
  };

  [[noreturn]] static void refuse(const Image& img, std::string_view field, const std::string& what) {
    throw PeError(img.file_name_ + ": " + std::string(field) + ": " + what);
  }

  // Checks every entry; with `out`, also keeps each symbol defined in a
  // section, sorted, and the describe() candidates.
  void walk(Image::SymbolTable* out) const {
    // Pointer 0 means no symbol table, whatever the symbol count says. Past this line
    // locate_coff_tables has already shown that all `count` entries fit the file, so the entry
    // reads below need no check.
    if (img_.sym_ptr_ == 0) return;
    const uint64_t count = img_.num_symbols_;
    std::vector<RawSymbol> raw;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t s = img_.sym_ptr_ + kSymbolSize * i;
      auto field = [i] { return "symbol " + std::to_string(i); };
      const uint32_t value = le32(f_.data() + s + 8);
      const auto secnum = static_cast<int16_t>(le16(f_.data() + s + 12));
      const uint16_t type = le16(f_.data() + s + 14);
      const uint8_t cls = f_[s + 16];
      const uint8_t aux = f_[s + 17];
      // Auxiliary records take up whole entries after their symbol. With count 5 and i = 3 one
      // entry is left, so aux = 1 passes and aux = 2 is refused. Since i < count, the subtraction
      // cannot wrap.
      if (aux > count - 1 - i)
        refuse(img_, field(), std::to_string(aux) + " auxiliary records run past the end of the symbol table");
      const uint64_t index = i;
      // Steps over the auxiliary records, which are not symbols, before the early exits below; the
      // loop's own ++i then lands on the next symbol. `index` keeps the entry's own position.
      i += aux;
      // The field is signed, so the special negative section numbers are dropped here along with
      // 0. What is left is 1-based and can be turned into an index into sections_.
      if (secnum <= 0) continue;  // undefined, absolute or debug
      // Four zero bytes at the start mean that the next four are a string table offset; otherwise
      // the eight bytes are the name itself, with no NUL when it fills them all. Either way this
      // is a view into the file, so the check-only walk copies no names.
      const std::string_view name =
          le32(f_.data() + s) == 0
              ? strtab_view(img_, le32(f_.data() + s + 4), [&] { return field() + " name"; })
              : std::string_view(reinterpret_cast<const char*>(f_.data() + s),
                                 strnlen(reinterpret_cast<const char*>(f_.data() + s), 8));
      const auto& sections = img_.sections_;
      if (static_cast<uint32_t>(secnum) > sections.size())
        refuse(img_, field() + " (" + std::string(name) + ")",
               "section number " + std::to_string(secnum) + " but the image has " + std::to_string(sections.size()) +
                   " sections");
      const size_t sec = static_cast<size_t>(secnum - 1);
      // A value equal to the span is accepted, so a symbol may mark the end of its section. Its
      // address can then equal the start of the next section, which is why labels carry their
      // section and are sorted by it first.
      if (value > img_.span(sections[sec]))
        refuse(img_, field() + " (" + std::string(name) + ")",
               "value " + hex(value) + " is past the end of section " + sections[sec].name);
      // All checks stand above this line, so both kinds of walk refuse the same tables.
      if (!out) continue;
      RawSymbol rs;
      rs.sym = Symbol{std::string(name), sections[sec].rva + value, cls == kSymClassExternal};
      rs.section = static_cast<int>(sec);
      // Bits 4 and 5 of the type hold the derived type, and the value 2 there means function: 0x20
      // & 0x30 is 0x20. The base type in the low four bits is ignored.
      rs.function = (type & 0x30) == kSymTypeFunction;
      // A static symbol of type 0 with auxiliary records describes a section rather than a place
      // in the code. As a label it would give describe() a section's name for an address, so it is
      // kept as a symbol only.
      const bool section_definition = cls == kSymClassStatic && aux > 0 && type == 0;
      rs.label = (cls == kSymClassExternal || cls == kSymClassStatic || cls == kSymClassLabel) &&
                 !section_definition && !name.empty() && name[0] != '.';
      rs.index = index;
      raw.push_back(std::move(rs));
    }
    if (!out) return;
    // Stable, so symbols at one address stay in table order. find_symbol takes the first of equal
    // candidates, and its answer then does not depend on the sort's whim.
    std::stable_sort(raw.begin(), raw.end(), [](const RawSymbol& a, const RawSymbol& b) { return a.sym.rva < b.sym.rva; });
    for (size_t k = 0; k < raw.size(); ++k) {
      // The label stores k, the symbol's place in the sorted output, which holds because
      // out->symbols starts empty and gains one element per turn. The label is made before the
      // symbol is moved out of raw.
      if (raw[k].label) out->labels.push_back({raw[k].sym.rva, static_cast<size_t>(raw[k].section), k});
      out->symbols.push_back(std::move(raw[k].sym));
    }
    // Within one address the preferred name comes last: functions over
    // other labels, then the one earliest in the table.
    auto key = [&raw](const Image::Label& l) {
      // With the same section and address, an entry 3 that is no function, and functions at
      // entries 7 and 9, sort as (false, -3), (true, -9), (true, -7), so entry 7 comes last and is
      // the one describe() finds. Only `function` and `index` are read from raw here, as the
      // symbols themselves have been moved away.
      return std::make_tuple(l.section, l.rva, raw[l.symbol].function, -static_cast<int64_t>(raw[l.symbol].index));
    };
    std::sort(out->labels.begin(), out->labels.end(),
              [&key](const Image::Label& a, const Image::Label& b) { return key(a) < key(b); });
  }

  const Image& img_;
  std::span<const uint8_t> f_;
};

// Does the checking and filling of one Image. Every read from the file goes
// through file_*() after need_file(), every read from the image through
// image_*() after need_image(); both refuse ranges that do not fit.
class ImageParser {
 public:
  explicit ImageParser(Image& img) : img_(img), f_(img.file_) {}

  void run() {
    // Each step uses what those before it set. Section names may need the string table,
    // directories need the regions that parse_sections adds, and the symbol check comes last
    // because it compares section numbers and values with the finished sections.
    parse_headers();
    locate_coff_tables();
    parse_sections();
    check_entry();
    parse_directories();
    parse_exports();
    parse_imports();
    parse_relocations();
    parse_tls();
    SymbolReader(img_).check();
  }

 private:
  // A stretch of the loaded image: [begin, end) in RVA, whose first
  // file_len bytes come from the file at file_off, the rest being zero.
  struct Region {
    // The offsets are 64-bit, so an end at or near 4 GiB does not wrap. file_len does not exceed
    // end - begin, which lets the readers test a single offset against it.
    uint64_t begin, end, file_off, file_len;
  };
  struct Directory {
    uint32_t rva = 0, size = 0;
    bool present() const { return rva != 0 || size != 0; }
  };
  [[noreturn]] void fail(std::string_view field, const std::string& what) const {
    throw PeError(img_.file_name_ + ": " + std::string(field) + ": " + what);
  }

  // ---- file access -------------------------------------------------------

  bool file_has(uint64_t off, uint64_t len) const { return off <= f_.size() && len <= f_.size() - off; }
  // file_has compares the offset first and then the length with what remains, rather than adding
  // the two, so a huge length cannot wrap round and seem to fit.
  void need_file(uint64_t off, uint64_t len, std::string_view field, std::string_view what) const {
    if (!file_has(off, len))
      fail(field, std::string(what) + " (" + hex(len) + " bytes at file offset " + hex(off) +
                      ") runs past the end of the file (" + hex(f_.size()) + " bytes)");
  }
  // Does no check of its own: the caller must have covered the range with need_file or file_has,
  // as parse_headers does for a whole header before it reads the fields.
  uint16_t file16(uint64_t off) const { return le16(f_.data() + off); }
  uint32_t file32(uint64_t off) const { return le32(f_.data() + off); }

  // ---- image access ------------------------------------------------------

  const Region* region_of(uint64_t rva) const {
    // Reads come in runs within one stretch (a table, a name).
    if (last_region_ < regions_.size() && rva >= regions_[last_region_].begin && rva < regions_[last_region_].end)
      return &regions_[last_region_];
    // Regions do not overlap, so at most one can match and a hit on the remembered region gives
    // the same answer as this scan would. A section with no bytes has begin equal to end and
    // matches nothing.
    for (size_t i = 0; i < regions_.size(); ++i)
      if (rva >= regions_[i].begin && rva < regions_[i].end) {
        last_region_ = i;
        return &regions_[i];
      }
    // Reached for addresses past the last region and for gaps, such as the one between the end of
    // the headers and the first section.
    return nullptr;
  }
  // [rva, rva+len) must lie inside one mapped stretch (headers or a section).
  const Region& need_image(uint64_t rva, uint64_t len, std::string_view field, std::string_view what) const {
    const Region* r = region_of(rva);
    if (!r) fail(field, std::string(what) + " at RVA " + hex(rva) + " is not inside the headers or any section");
    // The length is compared with what remains of the region, so rva + len is not formed and
    // cannot wrap. A range that starts in one section and ends in the next is refused even when
    // the two touch.
    if (len > r->end - rva)
      fail(field, std::string(what) + " (" + hex(len) + " bytes at RVA " + hex(rva) +
                      ") runs past the end of its section (RVA " + hex(r->end) + ")");
    return *r;
  }
  // The address must already be known to lie in a region, since the pointer is used untested.
  // Beyond the region's file bytes the result is 0, as in the zero-filled tail of a section.
  uint8_t image8(uint64_t rva) const {
    const Region* r = region_of(rva);
    uint64_t off = rva - r->begin;
    return off < r->file_len ? f_[r->file_off + off] : 0;
  }
  // Put together from single bytes because a word may straddle the end of the file data: its low
  // byte then comes from the file and its high byte is 0.
  uint16_t image16(uint64_t rva) const { return static_cast<uint16_t>(image8(rva) | image8(rva + 1) << 8); }
  uint32_t image32(uint64_t rva) const {
    return static_cast<uint32_t>(image16(rva)) | static_cast<uint32_t>(image16(rva + 2)) << 16;
  }
  // A NUL-terminated string that must end inside the stretch it starts in.
  std::string image_string(uint64_t rva, std::string_view field) const {
    return image_string(rva, [field] { return std::string(field); });
  }
  // The same with the field's name made only if the string is refused (an
  // export table reads hundreds of names).
  template <std::invocable Field>
  std::string image_string(uint64_t rva, const Field& field) const {
    // need_image is called only when no region holds the address, and then it throws; it is there
    // to produce the same refusal text as other reads. The field text is made on that path alone.
    const Region* found = region_of(rva);
    const Region& r = found ? *found : need_image(rva, 1, field(), "string");  // refuses it
    std::string s;
    for (uint64_t p = rva;; ++p) {
      if (p >= r.end) fail(field(), "string at RVA " + hex(rva) + " has no NUL before the end of its section");
      // Tested before the next byte is looked at, so the longest string accepted is 4095
      // characters and its NUL. This also bounds the work for a long run of bytes without a NUL.
      if (s.size() >= kMaxNameLength)
        fail(field(), "string at RVA " + hex(rva) + " is longer than " + std::to_string(kMaxNameLength) + " bytes");
      const uint64_t off = p - r.begin;
      // A name that reaches the end of the section's file data is ended by the zero fill, provided
      // the region goes on past that data.
      const char c = off < r.file_len ? static_cast<char>(f_[r.file_off + off]) : '\0';
      if (c == '\0') return s;
      s.push_back(c);
    }
  }

  // ---- headers -----------------------------------------------------------

  void parse_headers() {
    need_file(0, kDosHeaderSize, "DOS header", "the 64-byte DOS header");
    if (f_[0] != 'M' || f_[1] != 'Z') fail("DOS header e_magic", "not 'MZ': this is not a PE image");
    lfanew_ = file32(kLfanewOffset);
    // e_lfanew is an arbitrary number from the file, so the 4-byte signature and the 20-byte COFF
    // header are checked together here, before either is read.
    if (!file_has(lfanew_, 4 + kCoffHeaderSize))
      fail("e_lfanew", hex(lfanew_) + " leaves no room for the PE signature and COFF header before the end of the file (" +
                           hex(f_.size()) + " bytes)");
    if (std::memcmp(f_.data() + lfanew_, "PE\0\0", 4) != 0)
      fail("PE signature", "no 'PE\\0\\0' at e_lfanew " + hex(lfanew_));

    const uint64_t coff = lfanew_ + 4;
    img_.machine_ = file16(coff);
    num_sections_ = file16(coff + 2);
    img_.sym_ptr_ = file32(coff + 8);
    img_.num_symbols_ = file32(coff + 12);
    opt_size_ = file16(coff + 16);
    img_.characteristics_ = file16(coff + 18);
    if (img_.machine_ != kMachineI386)
      fail("COFF header Machine", hex(img_.machine_) + " is not i386 (0x14c)");
    if (num_sections_ > kMaxSections)
      fail("COFF header NumberOfSections", std::to_string(num_sections_) + " is more than " +
                                               std::to_string(kMaxSections));
    if (!(img_.characteristics_ & kFileExecutable))
      fail("COFF header Characteristics", hex(img_.characteristics_) +
                                              " lacks IMAGE_FILE_EXECUTABLE_IMAGE: this is an object file, not an image");
    if (opt_size_ < kOptFixedSize)
      fail("COFF header SizeOfOptionalHeader", hex(opt_size_) + " is smaller than the " +
                                                   std::to_string(kOptFixedSize) + "-byte PE32 optional header");

    opt_ = coff + kCoffHeaderSize;
    need_file(opt_, opt_size_, "optional header", "the optional header");
    uint16_t magic = file16(opt_);
    if (magic != kOptMagicPe32) fail("optional header Magic", hex(magic) + " is not PE32 (0x10b)");
    img_.entry_rva_ = file32(opt_ + 16);
    img_.image_base_ = file32(opt_ + 28);
    img_.section_alignment_ = file32(opt_ + 32);
    img_.file_alignment_ = file32(opt_ + 36);
    img_.size_of_image_ = file32(opt_ + 56);
    img_.size_of_headers_ = file32(opt_ + 60);
    num_dirs_ = file32(opt_ + 92);

    if (num_dirs_ > kMaxDirectories)
      fail("optional header NumberOfRvaAndSizes", std::to_string(num_dirs_) + " is more than " +
                                                      std::to_string(kMaxDirectories));
    // All 16 directories need 96 + 8 * 16 = 224 bytes of optional header. parse_directories relies
    // on this and reads the entries without another check.
    if (kOptFixedSize + 8ull * num_dirs_ > opt_size_)
      fail("optional header NumberOfRvaAndSizes", std::to_string(num_dirs_) +
                                                      " directories do not fit in SizeOfOptionalHeader " + hex(opt_size_));
    const uint32_t sa = img_.section_alignment_, fa = img_.file_alignment_;
    if (!is_power_of_two(sa)) fail("optional header SectionAlignment", hex(sa) + " is not a power of two");
    if (!is_power_of_two(fa)) fail("optional header FileAlignment", hex(fa) + " is not a power of two");
    // Both are powers of two by now, so this also makes SectionAlignment a multiple of
    // FileAlignment.
    if (fa > sa) fail("optional header FileAlignment", hex(fa) + " is larger than SectionAlignment " + hex(sa));
    if (img_.image_base_ % 0x10000 != 0)
      fail("optional header ImageBase", hex(img_.image_base_) + " is not a multiple of 64 KiB");
    const uint32_t soi = img_.size_of_image_;
    if (soi == 0) fail("optional header SizeOfImage", "is 0");
    if (soi > kMaxImageSize)
      fail("optional header SizeOfImage", hex(soi) + " is more than the limit of " + hex(kMaxImageSize) + " (256 MiB)");
    // Summed in 64 bits. An image that ends exactly at 4 GiB is accepted: base 0xfff00000 with
    // size 0x100000 passes.
    if (uint64_t{img_.image_base_} + soi > 0x100000000ull)
      fail("optional header SizeOfImage", hex(soi) + " at ImageBase " + hex(img_.image_base_) +
                                              " reaches past 4 GiB");

    // The section table starts after the optional header's declared size, not after the part
    // understood here, so extra bytes in a longer header are skipped.
    section_table_ = opt_ + opt_size_;
    const uint64_t headers_end = section_table_ + kSectionHeaderSize * num_sections_;
    need_file(section_table_, kSectionHeaderSize * num_sections_, "section table",
              std::to_string(num_sections_) + " section headers");
    const uint32_t soh = img_.size_of_headers_;
    if (soh < headers_end)
      fail("optional header SizeOfHeaders", hex(soh) + " does not cover the section table, which ends at " +
                                                hex(headers_end));
    if (soh > f_.size())
      fail("optional header SizeOfHeaders", hex(soh) + " is larger than the file (" + hex(f_.size()) + " bytes)");
    if (soh > soi) fail("optional header SizeOfHeaders", hex(soh) + " is larger than SizeOfImage " + hex(soi));
    // The headers are loaded as they lie in the file, so RVA and file offset agree here. This must
    // stay the first region: parse_relocations uses regions_.front() to turn down targets in the
    // headers.
    regions_.push_back({0, soh, 0, soh});
  }

  // The COFF symbol table and the string table after it; both are needed
  // before the sections, whose long names live in the string table.
  void locate_coff_tables() {
    if (img_.sym_ptr_ == 0) return;  // no symbols kept
    need_file(img_.sym_ptr_, kSymbolSize * img_.num_symbols_, "COFF header PointerToSymbolTable",
              "symbol table of " + std::to_string(img_.num_symbols_) + " entries");
    // The string table has no pointer of its own; it begins where the last symbol entry ends. With
    // 10 symbols at 0x400 it starts at 0x400 + 180 = 0x4b4.
    img_.strtab_ = img_.sym_ptr_ + kSymbolSize * img_.num_symbols_;
    need_file(img_.strtab_, 4, "string table", "the string table size field");
    // The size counts its own four bytes, so an empty string table has size 4. The field is
    // checked and read first, and only then can the whole table be checked.
    img_.strtab_size_ = file32(img_.strtab_);
    if (img_.strtab_size_ < 4)
      fail("string table", "size " + hex(img_.strtab_size_) + " is smaller than its own 4-byte field");
    need_file(img_.strtab_, img_.strtab_size_, "string table", "the string table");
    // Set after all checks have passed. Without it strtab_view refuses, so an image with no symbol
    // table cannot use long section names.
    img_.have_strtab_ = true;
  }

  std::string strtab_string(uint64_t offset, std::string_view field) const {
    return std::string(SymbolReader::strtab_view(img_, offset, [&] { return std::string(field); }));
  }

  // An 8-byte, NUL-padded short name.
  std::string short_name(uint64_t off) const {
    const char* p = reinterpret_cast<const char*>(f_.data() + off);
    return std::string(p, strnlen(p, 8));
  }

  // ---- sections ----------------------------------------------------------

  void parse_sections() {
    const uint64_t sa = img_.section_alignment_;
    const uint64_t soi = img_.size_of_image_;
    // Starting from the end of the headers and moving up with each section forces the section
    // table into ascending order without overlap, which makes region_of and section_at
    // unambiguous.
    uint64_t prev_end = img_.size_of_headers_;
    for (uint32_t i = 0; i < num_sections_; ++i) {
      const uint64_t h = section_table_ + kSectionHeaderSize * i;
      Section s;
      s.name = short_name(h);
      std::string field = "section " + std::to_string(i) + " (" + s.name + ")";
      // A name that is just "/" has no digits to follow and is kept as it stands.
      if (s.name.size() > 1 && s.name[0] == '/') {  // "/123": long name in the string table
        uint64_t off = 0;
        for (char c : std::string_view(s.name).substr(1)) {
          if (c < '0' || c > '9') fail(field + " Name", "long-name reference " + quoted(s.name) + " is not a number");
          // At most seven digits follow the slash in an eight-byte name, so the offset stays below
          // 10,000,000 and cannot overflow.
          off = off * 10 + static_cast<uint64_t>(c - '0');
        }
        s.name = strtab_string(off, field + " Name");
        field = "section " + std::to_string(i) + " (" + s.name + ")";
      }
      const uint32_t vsize = file32(h + 8);
      s.rva = file32(h + 12);
      s.raw_size = file32(h + 16);
      s.raw_offset = file32(h + 20);
      s.characteristics = file32(h + 36);
      // A VirtualSize of 0 is taken to mean that the raw data gives the size; otherwise such a
      // section would span nothing and its bytes would not be mapped.
      s.virtual_size = vsize != 0 ? vsize : s.raw_size;

      if (s.rva % sa != 0)
        fail(field + " VirtualAddress", hex(s.rva) + " is not a multiple of SectionAlignment " + hex(sa));
      if (s.rva < prev_end)
        fail(field + " VirtualAddress", hex(s.rva) + " overlaps the headers or the previous section, which end at " +
                                            hex(prev_end));
      // Keeps rva + virtual_size inside the image, which section_span needs for its subtraction
      // and load_into for its copy.
      if (uint64_t{s.rva} + s.virtual_size > soi)
        fail(field + " VirtualSize", hex(s.virtual_size) + " at RVA " + hex(s.rva) +
                                         " reaches past SizeOfImage " + hex(soi));
      // Raw data is placed from the section's RVA on: all of it must fit
      // in the image, whatever part of it VirtualSize maps.
      if (uint64_t{s.rva} + s.raw_size > soi)
        fail(field + " SizeOfRawData", hex(s.raw_size) + " at RVA " + hex(s.rva) + " reaches past SizeOfImage " +
                                           hex(soi));
      // The refusal blames the offset when that alone lies past the end of the file, and the size
      // otherwise. With no raw data the offset is not checked, so it must not be used when
      // raw_size is 0.
      if (s.raw_size != 0)
        need_file(s.raw_offset, s.raw_size, field + (s.raw_offset < f_.size() ? " SizeOfRawData" : " PointerToRawData"),
                  "raw data");
      const uint64_t span = section_span(s, static_cast<uint32_t>(sa), static_cast<uint32_t>(soi));
      // Not capped by SizeOfImage, unlike the span: a following section must begin on the next
      // alignment boundary even where the mapped part stops sooner.
      prev_end = s.rva + align_up(s.virtual_size, sa);
      // Raw data longer than the span is cut off, and shorter data leaves a zero tail. With a span
      // of 0x1000, raw_size 0x1200 gives file_len 0x1000, and raw_size 0x200 leaves 0xe00 bytes
      // that read as zero.
      regions_.push_back({s.rva, s.rva + span, s.raw_offset, std::min<uint64_t>(s.raw_size, span)});
      img_.sections_.push_back(std::move(s));
    }
  }

  void check_entry() {
    const uint32_t e = img_.entry_rva_;
    // Entry RVA 0 stands for an image without an entry point, so there is nothing to check.
    if (e == 0) return;
    const Section* s = img_.section_at(e);
    if (!s || !s->executable())
      fail("optional header AddressOfEntryPoint", hex(e) + " is not inside an executable section");
  }

  // ---- data directories --------------------------------------------------

  void parse_directories() {
    for (uint32_t i = 0; i < num_dirs_; ++i) {
      Directory d{file32(opt_ + kOptFixedSize + 8 * i), file32(opt_ + kOptFixedSize + 8 * i + 4)};
      // Entries skipped here, and those past num_dirs_, leave dirs_[i] at its zero default, which
      // the later steps take as an absent directory.
      if (!d.present()) continue;
      const std::string field = kDirectoryNames[i];
      if (i == kDirSecurity) {
        need_file(d.rva, d.size, field, "certificate data");
        continue;
      }
      if (d.rva == 0) fail(field, "has size " + hex(d.size) + " but RVA 0");
      if (uint64_t{d.rva} + d.size > img_.size_of_image_)
        fail(field, "RVA range " + hex(d.rva) + "+" + hex(d.size) + " reaches past SizeOfImage " +
                        hex(img_.size_of_image_));
      // These three are parsed by reading straight from the directory, so the range must lie in
      // one region. The TLS directory gets its own check in parse_tls, and the others are held
      // only to SizeOfImage.
      if (i == kDirExport || i == kDirImport || i == kDirBaseReloc) need_image(d.rva, d.size, field, "the directory");
      dirs_[i] = d;
    }
  }

  // ---- exports -----------------------------------------------------------

  void parse_exports() {
    const Directory d = dirs_[kDirExport];
    if (!d.present()) return;
    const std::string dir = "export directory";
    if (d.size < 40) fail(dir, "size " + hex(d.size) + " is smaller than the 40-byte export directory table");
    const uint64_t r = d.rva;
    // The fields up to offset 40 need no check here: parse_directories showed that d.size bytes
    // lie in one region, and the size has just been found to be at least 40.
    const uint32_t name_rva = image32(r + 12);
    const uint32_t base = image32(r + 16);
    const uint32_t num_funcs = image32(r + 20);
    const uint32_t num_names = image32(r + 24);
    const uint32_t funcs_rva = image32(r + 28);
    const uint32_t names_rva = image32(r + 32);
    const uint32_t ords_rva = image32(r + 36);

    if (name_rva == 0) fail(dir + " Name", "is 0; the module's own name is missing");
    img_.export_name_ = image_string(name_rva, dir + " Name");
    if (num_funcs > kMaxExportSlots)
      fail(dir + " NumberOfFunctions", std::to_string(num_funcs) + " is more than " + std::to_string(kMaxExportSlots));
    if (num_names > kMaxExportSlots)
      fail(dir + " NumberOfNames", std::to_string(num_names) + " is more than " + std::to_string(kMaxExportSlots));
    // Keeps the highest ordinal, base + num_funcs - 1, at 65535 or below: base 1 with 65535
    // functions passes, base 2 does not. The sum is 64-bit because base is an unchecked 32-bit
    // value.
    if (uint64_t{base} + num_funcs > 0x10000)
      fail(dir + " Base", "ordinals " + std::to_string(base) + " + " + std::to_string(num_funcs) +
                              " functions do not fit in 16 bits");
    if (num_funcs) need_image(funcs_rva, 4ull * num_funcs, dir + " AddressOfFunctions", "the export address table");
    if (num_names) {
      need_image(names_rva, 4ull * num_names, dir + " AddressOfNames", "the export name table");
      need_image(ords_rva, 2ull * num_names, dir + " AddressOfNameOrdinals", "the export ordinal table");
    }

    std::vector<uint32_t> funcs(num_funcs);
    for (uint32_t i = 0; i < num_funcs; ++i) {
      const uint32_t f = image32(funcs_rva + 4ull * i);
      funcs[i] = f;
      if (f == 0) continue;  // unused ordinal slot
      auto field = [&] { return dir + " function " + std::to_string(base + i); };
      // An address that points back into the export directory is the mark of a forwarder: it leads
      // to a text naming another module's function, not to code. With the directory at 0x5000 and
      // size 0x200, 0x5080 is one and 0x5200 is not.
      if (f >= d.rva && uint64_t{f} < uint64_t{d.rva} + d.size)
        fail(field(), "RVA " + hex(f) + " is a forwarder to another module; forwarded exports are not supported");
      if (!img_.section_at(f)) fail(field(), "RVA " + hex(f) + " is not inside any section");
    }

    for (uint32_t i = 0; i < num_names; ++i) {
      auto field = [&] { return dir + " name " + std::to_string(i); };
      const uint32_t nrva = image32(names_rva + 4ull * i);
      Export e;
      e.name = image_string(nrva, field);
      if (e.name.empty()) fail(field(), "is empty");
      // The ordinal table holds indexes into the address table, without the base added. With base
      // 5 and idx 2, the export gets ordinal 7 and the address in funcs[2].
      const uint16_t idx = image16(ords_rva + 2ull * i);
      if (idx >= num_funcs)
        fail(field() + " (" + e.name + ") ordinal", "index " + std::to_string(idx) + " is outside the " +
                                                        std::to_string(num_funcs) + "-entry export address table");
      if (funcs[idx] == 0) fail(field() + " (" + e.name + ")", "refers to an empty export address table slot");
      // Strict order is what find_export's binary search depends on, and comparing neighbours is
      // enough to rule out duplicates as well. Functions that have no name are checked above but
      // do not enter exports_.
      if (!img_.exports_.empty() && !(img_.exports_.back().name < e.name))
        fail(field() + " (" + e.name + ")", "is not after " + quoted(img_.exports_.back().name) +
                                                ": export names must be unique and in ascending order");
      e.ordinal = base + idx;
      e.rva = funcs[idx];
      img_.exports_.push_back(std::move(e));
    }
  }

  // ---- imports -----------------------------------------------------------

  void parse_imports() {
    const Directory d = dirs_[kDirImport];
    if (!d.present()) return;
    for (uint64_t n = 0;; ++n) {
      const uint64_t desc = d.rva + 20 * n;
      const std::string field = "import descriptor " + std::to_string(n);
      // Checked before the descriptor is read, so the null descriptor must itself lie within the
      // stated size. A directory of 40 bytes has room for one module and the terminator.
      if (desc + 20 > uint64_t{d.rva} + d.size)
        fail("import directory", "descriptor list is not ended by a null descriptor within the directory (" +
                                     hex(d.size) + " bytes)");
      const uint32_t oft = image32(desc);
      const uint32_t name_rva = image32(desc + 12);
      const uint32_t ft = image32(desc + 16);
      // The list ends when both the name and FirstThunk are 0; OriginalFirstThunk is not looked
      // at. One of the two being 0 without the other is refused below.
      if (name_rva == 0 && ft == 0) return;
      if (name_rva == 0) fail(field + " Name", "is 0");
      ImportModule m;
      m.module = image_string(name_rva, field + " Name");
      if (m.module.empty()) fail(field + " Name", "is empty");
      const std::string mfield = field + " (" + m.module + ")";
      if (ft == 0) fail(mfield + " FirstThunk", "is 0");
      // The names come from OriginalFirstThunk when there is one, and otherwise from the address
      // table itself, which holds the same entries before the image is bound. The slots recorded
      // in iat_rva lie in FirstThunk in both cases.
      const uint32_t lookup = oft != 0 ? oft : ft;
      const std::string lfield = mfield + (oft != 0 ? " OriginalFirstThunk" : " FirstThunk");
      for (uint32_t k = 0;; ++k) {
        if (k >= kMaxImportsPerModule)
          fail(lfield, "more than " + std::to_string(kMaxImportsPerModule) + " imports, or the thunk list is not ended");
        const uint64_t slot = lookup + 4ull * k;
        need_image(slot, 4, lfield, "thunk " + std::to_string(k));
        // The lookup list and the address table may lie in different sections, so a valid lookup
        // slot proves nothing about its partner. Both are checked before the end test, so the
        // terminating slot must be mapped in both too.
        need_image(ft + 4ull * k, 4, mfield + " FirstThunk", "import address table slot " + std::to_string(k));
        const uint32_t t = image32(slot);
        if (t == 0) break;
        ImportFunc fn;
        fn.iat_rva = ft + 4 * k;
        const std::string tfield = mfield + " thunk " + std::to_string(k);
        // The top bit selects import by ordinal: 0x80000005 is ordinal 5, while 0x80010005 is
        // refused for the stray bit. Without the top bit the value is the RVA of a two-byte hint
        // with the name right after it.
        if (t & 0x80000000u) {
          if (t & 0x7fff0000u) fail(tfield, "ordinal import " + hex(t) + " has bits set above the 16-bit ordinal");
          fn.by_ordinal = true;
          fn.ordinal = t & 0xffff;
        } else {
          need_image(t, 2, tfield, "hint/name entry");
          fn.hint = image16(t);
          fn.name = image_string(uint64_t{t} + 2, tfield + " name");
          if (fn.name.empty()) fail(tfield + " name", "is empty");
        }
        m.funcs.push_back(std::move(fn));
      }
      img_.imports_.push_back(std::move(m));
    }
  }

  // ---- thread-local storage ----------------------------------------------
  // The loader runs no TLS callbacks: an image that has any is refused
  // rather than started with code of its own never run.
  void parse_tls() {
    const Directory d = dirs_[kDirTls];
    if (d.rva == 0 && d.size == 0) return;
    const std::string field = "TLS directory";
    // The 24-byte structure is checked in full whatever size the directory entry states, since the
    // callback field at offset 12 is read next.
    need_image(d.rva, 24, field, "the directory");
    const uint32_t callbacks = image32(d.rva + 12);  // AddressOfCallBacks, a virtual address
    if (callbacks == 0) return;
    const std::string cfield = field + " AddressOfCallBacks";
    if (callbacks < img_.image_base_)
      fail(cfield, hex(callbacks) + " lies below ImageBase " + hex(img_.image_base_));
    // The field holds an address that assumes the preferred base, so that base is taken off to get
    // an RVA: 0x405010 with ImageBase 0x400000 gives 0x5010. The test above keeps the subtraction
    // from wrapping.
    const uint64_t rva = uint64_t{callbacks} - img_.image_base_;
    need_image(rva, 4, cfield, "the callback list");
    // The list is ended by a zero word, so a list that begins with one is empty and the image is
    // accepted.
    if (image32(rva) != 0)
      fail(cfield, "the image has TLS callbacks (the first at " + hex(image32(rva)) + "), which are not run here");
  }

  // ---- base relocations --------------------------------------------------

  void parse_relocations() {
    const Directory d = dirs_[kDirBaseReloc];
    // A directory entry with an address but size 0 counts as having no relocations, so load_into
    // will refuse to move such an image.
    if (!d.present() || d.size == 0) return;
    img_.has_relocations_ = true;
    uint64_t off = 0;
    for (uint32_t b = 0; off < d.size; ++b) {
      const std::string field = "relocation block " + std::to_string(b);
      if (d.size - off < 8)
        fail(field, "header at directory offset " + hex(off) + " runs past the directory end (" + hex(d.size) + ")");
      const uint64_t page = image32(d.rva + off);
      const uint32_t bsize = image32(d.rva + off + 4);
      // Besides covering the header, this makes the loop advance: a block size of 0 would leave
      // `off` where it is for ever.
      if (bsize < 8) fail(field + " SizeOfBlock", hex(bsize) + " is smaller than the 8-byte block header");
      if (bsize % 2 != 0) fail(field + " SizeOfBlock", hex(bsize) + " is odd");
      if (bsize > d.size - off)
        fail(field + " SizeOfBlock", hex(bsize) + " at directory offset " + hex(off) +
                                         " runs past the directory end (" + hex(d.size) + ")");
      for (uint64_t e = 8; e < bsize; e += 2) {
        const uint16_t entry = image16(d.rva + off + e);
        // The top four bits are the type and the low twelve the offset in the page. Entry 0x3abc
        // in the block for page 0x1000 has type 3 and target 0x1000 + 0xabc = 0x1abc.
        const unsigned type = entry >> 12;
        const uint64_t target = page + (entry & 0xfff);
        // Such entries are padding that rounds a block up to a multiple of four bytes; they are
        // passed over before the target is looked at, as it need not be valid.
        if (type == kRelAbsolute) continue;
        // Named only for a refusal: an image has thousands of entries.
        auto efield = [&] { return field + " (page " + hex(page) + ") entry " + std::to_string((e - 8) / 2); };
        if (type != kRelHighLow)
          fail(efield(), "type " + std::to_string(type) + " is not supported (only HIGHLOW and ABSOLUTE)");
        const Region* r = region_of(target);
        // The whole 32-bit word must lie in one section, so load_into can patch four bytes at each
        // target without a check. In a region that ends at 0x3000, the target 0x2ffc passes and
        // 0x2ffd does not.
        if (!r || r == &regions_.front() || 4 > r->end - target)
          fail(efield(), "target RVA " + hex(target) + " is not a 32-bit word inside a section");
        img_.reloc_targets_.push_back(static_cast<uint32_t>(target));
      }
      off += bsize;
    }
  }

  Image& img_;
  std::span<const uint8_t> f_;
  uint64_t lfanew_ = 0, opt_ = 0, section_table_ = 0;
  uint32_t num_sections_ = 0, opt_size_ = 0, num_dirs_ = 0;
  std::vector<Region> regions_;  // headers first, then one per section
  // A cache that changes speed but not results; it is mutable so that the const readers can update
  // it. It starts at 0 while regions_ is still empty, hence the size test in region_of.
  mutable size_t last_region_ = 0;  // the stretch region_of found last
  Directory dirs_[kMaxDirectories];
};

Image Image::parse(std::vector<uint8_t> file, std::string file_name) {
  Image img;
  img.file_name_ = std::move(file_name);
  img.file_ = std::move(file);
  // The file bytes must be in the image before this, because the parser takes its span over them
  // when it is made. If a check throws, the half-filled image is dropped and the caller gets none.
  ImageParser(img).run();
  return img;
}

Image Image::load_file(const std::string& path) {
  // Opened without blocking and checked before a byte is read: a FIFO
  // would wait for a writer for ever, a device could be read for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw PeError(path + ": cannot open: " + std::strerror(errno));
  struct stat st {};
  int flags = ::fcntl(fd, F_GETFL);
  // The tests run left to right and stop at the first failure. Once the file is known to be
  // regular, the last call clears O_NONBLOCK again so that the reads below are ordinary ones.
  if (::fstat(fd, &st) != 0 || flags < 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // Saved at once because close may change errno. The descriptor is closed by hand on this path,
    // as the Closer that does it later does not exist yet.
    int err = errno;
    ::close(fd);
    if (S_ISDIR(st.st_mode)) throw PeError(path + ": cannot open: is a directory");
    // `st` starts zeroed, so mode 0 here means that fstat itself failed and errno holds the
    // reason. Any other mode that is not regular gets the plainer message.
    if (st.st_mode != 0 && !S_ISREG(st.st_mode)) throw PeError(path + ": cannot open: not a regular file");
    throw PeError(path + ": cannot open: " + std::strerror(err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto too_large = [&] { return PeError(path + ": file is larger than " + hex(kMaxFileSize) + " bytes"); };
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) throw too_large();
  // Read straight into a buffer the file's size and one byte more, so that
  // one read ends it; a file that grows meanwhile is read on to its end,
  // within the bound.
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    // A full buffer means that the file may go on. Reaching the bound plus one byte proves it too
    // large; short of that, the buffer is doubled up to that limit, so each resize makes room and
    // read is not asked for 0 bytes, which would look like the end of the file.
    if (got == data.size()) {
      if (got > kMaxFileSize) throw too_large();
      data.resize(std::min<size_t>(2 * data.size(), kMaxFileSize + 1));
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // A signal that arrived before data was read is no failure, so the read is tried again with
    // `got` unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PeError(path + ": read failed: " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the spare byte, and more if the file shrank while it was read, so that the parser's
  // range checks see the true number of bytes.
  data.resize(got);
  return parse(std::move(data), path);
}

const Image::SymbolTable& Image::symbol_table() const {
  // Threads that ask at the same time wait for one walk to finish and then share its table. If the
  // walk throws, the flag stays unset and a later call tries again.
  std::call_once(symbols_->once, [this] { symbols_->table = SymbolReader(*this).read(); });
  return symbols_->table;
}

bool Image::is_dll() const { return (characteristics_ & kFileDll) != 0; }

uint32_t Image::span(const Section& s) const {
  return static_cast<uint32_t>(section_span(s, section_alignment_, size_of_image_));
}

const Section* Image::section_at(uint32_t rva) const {
  // The subtraction is made only once rva >= s.rva is known, so it cannot wrap. The zero-filled
  // tail counts as part of the section, but the headers do not, so an RVA in them gives nullptr.
  for (const Section& s : sections_)
    if (rva >= s.rva && rva - s.rva < span(s)) return &s;
  return nullptr;
}

std::optional<uint32_t> Image::find_export(std::string_view name) const {
  // Finds the first name not less than the one asked, so the caller must still test for equality.
  // The name has to match exactly; no underscore is tried as find_symbol does.
  auto it = std::lower_bound(exports_.begin(), exports_.end(), name,
                             [](const Export& e, std::string_view n) { return e.name < n; });
  if (it == exports_.end() || it->name != name) return std::nullopt;
  return it->rva;
}

std::optional<uint32_t> Image::find_symbol(std::string_view name) const {
  auto lookup = [this](std::string_view n) -> const Symbol* {
    const Symbol* best = nullptr;
    for (const Symbol& s : symbols())
      if (s.name == n && (!best || (s.external && !best->external))) best = &s;
    return best;
  };
  if (const Symbol* s = lookup(name)) return s->rva;
  // Tried only when the exact name is absent, so asking for "main" also finds the C symbol
  // "_main", but a symbol really called "main" comes first.
  if (const Symbol* s = lookup("_" + std::string(name))) return s->rva;
  return std::nullopt;
}

std::optional<std::string> Image::describe(uint32_t rva) const {
  const Section* sec = section_at(rva);
  if (!sec) return std::nullopt;
  // Labels record sections by index, so the pointer is turned into its position in sections_ for
  // the comparison.
  const size_t index = static_cast<size_t>(sec - sections_.data());
  const SymbolTable& table = symbol_table();
  // Finds the first label past (section, rva); the one before it is then the nearest at or below
  // the address. With labels at 0x1000 and 0x1500 and rva 0x1512, it stops after 0x1500, and the
  // offset is 0x12.
  auto it = std::upper_bound(table.labels.begin(), table.labels.end(), std::make_pair(index, rva),
                             [](const std::pair<size_t, uint32_t>& k, const Label& l) {
                               return k.first < l.section || (k.first == l.section && k.second < l.rva);
                             });
  if (it == table.labels.begin()) return std::nullopt;
  --it;
  // The label before may belong to an earlier section when this one has none at or below the
  // address; that section's name would mislead, so there is no answer.
  if (it->section != index) return std::nullopt;
  return std::string(strip_cdecl_underscore(table.symbols[it->symbol].name)) + "+" + hex(rva - it->rva);
}

void Image::load_into(std::span<uint8_t> memory, uint32_t load_base) const {
  // The whole SizeOfImage must fit, since section and relocation addresses were checked against
  // that size and are used below without another test.
  if (memory.size() < size_of_image_)
    throw PeError(file_name_ + ": load: memory of " + hex(memory.size()) + " bytes is smaller than SizeOfImage " +
                  hex(size_of_image_));
  if (uint64_t{load_base} + size_of_image_ > 0x100000000ull)
    throw PeError(file_name_ + ": load: base " + hex(load_base) + " leaves no room for " + hex(size_of_image_) +
                  " bytes below 4 GiB");
  if (load_base != image_base_ && (characteristics_ & kFileRelocsStripped))
    throw PeError(file_name_ + ": load: the image was linked without relocations and cannot move from " +
                  hex(image_base_) + " to " + hex(load_base));
  // Without relocations nothing tells which words hold addresses: moved,
  // the image would run with every one of them wrong.
  if (load_base != image_base_ && !has_relocations_)
    throw PeError(file_name_ + ": load: base relocation directory: the image has none and cannot move from " +
                  hex(image_base_) + " to " + hex(load_base));

  // parse() checked: headers fit the file and the image, section raw data
  // fits the file, and the mapped part of each section fits the image.
  std::copy_n(file_.begin(), size_of_headers_, memory.begin());
  for (const Section& s : sections_) {
    const uint64_t n = std::min<uint64_t>(s.raw_size, span(s));
    // With n = 0 the file offset may be one that parse_sections did not check, so no iterator is
    // formed from it. Bytes of the section past n are not written, so a caller that wants the zero
    // fill has to hand in zeroed memory.
    if (n != 0) std::copy_n(file_.begin() + s.raw_offset, n, memory.begin() + s.rva);
  }
  if (load_base == image_base_) return;
  // Unsigned arithmetic makes a move downwards work too. From 0x400000 to 0x300000 delta is
  // 0xfff00000, and a stored 0x401000 becomes 0x301000 once the sum wraps.
  const uint32_t delta = load_base - image_base_;
  for (uint32_t t : reloc_targets_) {
    uint8_t* p = memory.data() + t;
    // Read and written by bytes, since a target need not be aligned. The sections must have been
    // copied before this, because the old address is taken from memory and not from the file.
    const uint32_t v = le32(p) + delta;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
}

}  // namespace quoll::pe
