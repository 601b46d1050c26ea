// PE32 reader for Quoll modules and programs.
//
// Image::parse checks every field it reads against the file and the image
// before using it, so a damaged or hostile file is refused with one PeError
// ("<file>: <field>: <what is wrong>") instead of a crash or an access
// outside the buffers. After a successful parse every RVA held by the Image
// (sections, exports, imports, relocation targets, symbols) lies inside the
// image, and load_into can lay the image out without further checks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quoll::pe {

struct PeError : std::runtime_error {
  using runtime_error::runtime_error;
};

inline constexpr uint16_t kMachineI386 = 0x014c;
inline constexpr uint32_t kMaxImageSize = 256u << 20;  // 256 MiB

// In memory a section covers [rva, rva + virtual_size rounded up to the
// section alignment); its first min(raw_size, that span) bytes come from the
// file at raw_offset, the rest is zero.
struct Section {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtual_size = 0;  // VirtualSize, or SizeOfRawData when that is 0
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
  bool executable() const;  // IMAGE_SCN_MEM_EXECUTE or IMAGE_SCN_CNT_CODE
  bool writable() const;    // IMAGE_SCN_MEM_WRITE
};

// A named export. Exports reached only by ordinal are not listed; exports
// forwarded to another module are refused at parse time.
struct Export {
  std::string name;
  uint32_t ordinal = 0;  // biased: the export directory Base is added
  uint32_t rva = 0;
};

struct ImportFunc {
  std::string name;  // "" when imported by ordinal
  uint16_t hint = 0;
  uint32_t ordinal = 0;  // valid when by_ordinal
  bool by_ordinal = false;
  uint32_t iat_rva = 0;  // where the loader writes the bound address
};

struct ImportModule {
  std::string module;
  std::vector<ImportFunc> funcs;
};

// A COFF symbol defined in a section (section number > 0). The name is kept
// as it is in the table, so a cdecl C function `f` appears as "_f".
struct Symbol {
  std::string name;
  uint32_t rva = 0;
  bool external = false;  // storage class EXTERNAL (visible across objects)
};

// "f" for a cdecl "_f"; other names unchanged.
std::string_view strip_cdecl_underscore(std::string_view name);

class Image {
 public:
  // Validates the whole file; throws PeError naming the file and the field.
  static Image parse(std::vector<uint8_t> file, std::string file_name);
  // Reads and parses `path`; I/O failures are PeErrors naming the path.
  static Image load_file(const std::string& path);

  const std::string& file_name() const { return file_name_; }
  // The file as read, for tools that read the image's debug information.
  std::span<const uint8_t> file() const { return file_; }

  uint16_t machine() const { return machine_; }
  uint16_t characteristics() const { return characteristics_; }
  bool is_dll() const;
  uint32_t image_base() const { return image_base_; }
  uint32_t size_of_image() const { return size_of_image_; }
  uint32_t size_of_headers() const { return size_of_headers_; }
  uint32_t entry_rva() const { return entry_rva_; }  // 0: no entry point
  uint32_t section_alignment() const { return section_alignment_; }
  uint32_t file_alignment() const { return file_alignment_; }

  const std::vector<Section>& sections() const { return sections_; }
  // The bytes a section covers in memory from its rva: its virtual size
  // rounded up to the section alignment, within the image.
  uint32_t span(const Section& s) const;
  // The section whose mapped range holds `rva`, if any.
  const Section* section_at(uint32_t rva) const;

  // Name field of the export directory ("" if the image exports nothing).
  const std::string& export_name() const { return export_name_; }
  // In export-name-table order, which is ascending by name.
  const std::vector<Export>& exports() const { return exports_; }
  const std::vector<ImportModule>& imports() const { return imports_; }

  // The image carries a non-empty base relocation directory.
  bool has_relocations() const { return has_relocations_; }
  // RVAs of the 32-bit words that a rebase adjusts, in directory order.
  const std::vector<uint32_t>& relocation_targets() const { return reloc_targets_; }

  // Sorted by RVA (ties keep table order). The table is checked when the
  // image is parsed but read only at the first call of this, find_symbol
  // or describe: most processes never name a symbol.
  const std::vector<Symbol>& symbols() const { return symbol_table().symbols; }

  std::optional<uint32_t> find_export(std::string_view name) const;
  // Exact raw name first, then the cdecl form ("_" + name). An external
  // symbol wins over a file-local one of the same name; among equals the
  // lowest RVA.
  std::optional<uint32_t> find_symbol(std::string_view name) const;

  // Names code for reports: "name+0x1c" from the nearest function or label
  // symbol at or before `rva` in the same section, with one leading '_'
  // dropped from the name. nullopt if there is none.
  std::optional<std::string> describe(uint32_t rva) const;

  // Lays the image out into `memory` as if loaded at `load_base`: headers,
  // section data, then base relocations (HIGHLOW, ABSOLUTE padding) when
  // load_base differs from image_base. `memory` must hold size_of_image
  // bytes and be zero-filled by the caller; nothing outside it is written.
  void load_into(std::span<uint8_t> memory, uint32_t load_base) const;

 private:
  friend class ImageParser;
  friend class SymbolReader;
  struct Label {  // a describe() candidate
    uint32_t rva;
    size_t section;
    size_t symbol;
  };
  struct SymbolTable {
    std::vector<Symbol> symbols;
    std::vector<Label> labels;  // sorted by (section, rva)
  };
  // Read once, by whichever caller comes first (copies of an Image share it).
  struct LazySymbols {
    std::once_flag once;
    SymbolTable table;
  };
  const SymbolTable& symbol_table() const;

  Image() = default;

  std::string file_name_;
  std::vector<uint8_t> file_;
  uint16_t machine_ = 0;
  uint16_t characteristics_ = 0;
  uint32_t image_base_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  uint32_t entry_rva_ = 0;
  uint32_t section_alignment_ = 0;
  uint32_t file_alignment_ = 0;
  std::vector<Section> sections_;
  std::string export_name_;
  std::vector<Export> exports_;
  std::vector<ImportModule> imports_;
  bool has_relocations_ = false;
  std::vector<uint32_t> reloc_targets_;
  // Where the COFF symbol and string tables lie in the file (checked).
  uint64_t sym_ptr_ = 0, num_symbols_ = 0, strtab_ = 0, strtab_size_ = 0;
  bool have_strtab_ = false;
  std::shared_ptr<LazySymbols> symbols_ = std::make_shared<LazySymbols>();
};

}  // namespace quoll::pe
