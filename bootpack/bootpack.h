// bootpack: joins the boot sector, the real-mode loader and the kernel image
// into one bootable disk image, patching the loader's entry address into the
// boot sector and the kernel's memory layout into the loader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Layout of the image and of the fields patched into it. These numbers are
// shared with the boot sector and the loader: change one and they no longer
// find each other.
namespace layout {

inline constexpr std::int32_t kSectorBytes = 512;

// The boot sector holds a real-mode far pointer to the loader's entry:
// offset word at 90, segment word at 92 (just past a FAT32 parameter block).
inline constexpr std::size_t kLoaderOfsField = 90;
inline constexpr std::size_t kLoaderSegField = 92;

// The boot sector is loaded at linear 0x7C00 and reads the rest of the image
// right behind itself, so the kernel starts at paragraph 0x7E0 = 2016.
inline constexpr std::uint16_t kKernelSegment = 2016;
// A COM program's segment begins 256 bytes (16 paragraphs) before its first
// byte: the loader, which follows the kernel, gets segment 2000 + 32 per
// kernel sector.
inline constexpr std::uint16_t kLoaderSegBase = kKernelSegment - 16;
inline constexpr std::uint16_t kComOrigin = 256;
inline constexpr std::uint16_t kParagraphsPerSector = kSectorBytes / 16;

// The kernel is described to the loader in chunks of 4032 paragraphs
// (64512 bytes, 126 sectors), the most a 16-bit offset reaches in whole
// sectors.
inline constexpr std::int32_t kChunkBytes = 64512;
inline constexpr std::uint16_t kChunkParagraphs = kChunkBytes / 16;
inline constexpr int kMaxChunks = 10;

// CHUNK_TBL, right behind CHUNK_TBL_SIG: wChunks, ten (wOffset, wSegment)
// pairs, wRemainder.
inline constexpr std::size_t kChunkTblBytes = 44;
inline constexpr std::size_t kChunkTblPairs = 2;
inline constexpr std::size_t kChunkTblRemainder = 42;

// Markers by which the loader's fields are found. A loader's entry begins
// with eight NOPs, so the marker is also harmless code.
inline constexpr std::array<std::uint8_t, 8> kLoaderEntrySig = {
    0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
inline constexpr std::array<std::uint8_t, 10> kChunkTblSig = {
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03};

// wSectors is a 16-bit count, so no input can be larger than this.
inline constexpr std::int64_t kMaxFileBytes = std::int64_t{0xFFFF} * kSectorBytes;

}  // namespace layout

// One input file held in memory: its bytes, then zero fill up to the end of
// its last sector.
struct PART_FILE {
    std::unique_ptr<std::uint8_t[]> pBuf;
    std::int32_t nSize = 0;     // length rounded up to whole sectors
    std::uint16_t wSectors = 0; // nSize / 512

    std::span<std::uint8_t> bytes() { return {pBuf.get(), static_cast<std::size_t>(nSize)}; }
    std::span<const std::uint8_t> bytes() const {
        return {pBuf.get(), static_cast<std::size_t>(nSize)};
    }
};

// The program's table of inputs. This is not the order of the image, which
// is boot sector, kernel, loader.
enum PartIndex : std::size_t { kBoot = 0, kLoader = 1, kKernel = 2 };
using PartTable = std::array<PART_FILE, 3>;

// Fills pPart from the file and prints its size line. On failure prints the
// reason and returns -1; otherwise 0.
int load_part_file(PART_FILE& pPart, const char* pFileName);

enum class ImageError {
    None,
    BootSectorEmpty,    // offsets 90 to 93 are not inside the boot sector
    KernelTooLarge,     // more chunks than CHUNK_TBL has pairs
    NoLoaderEntrySig,
    NoChunkTblSig,
    ChunkTblOutside,    // the 44 bytes after CHUNK_TBL_SIG pass the loader's end
    WriteFailed,        // creating, writing, closing or renaming the image
};

// Patches the boot sector and loader buffers and writes the image. Every
// check is made before the first patch, and the image is written to a
// temporary file beside pImageName that replaces it only when complete, so a
// failure leaves both the buffers and any earlier image as they were.
// Prints nothing.
ImageError make_image(std::span<PART_FILE, 3> pParts, const char* pImageName);

// The line that explains a broken limit of the formats, or an empty string
// for failures that are reported by "error." alone.
std::string describe_image_error(ImageError eError, std::span<const PART_FILE, 3> pParts);

// Where a marker first lies wholly inside the buffer, or -1.
std::int64_t find_marker(std::span<const std::uint8_t> pBuf,
                         std::span<const std::uint8_t> pMarker);
