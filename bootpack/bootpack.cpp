/*
 * Turns three loaded input files into one bootable image. load_part_file pads each input to whole
 * 512-byte sectors, and the later address arithmetic counts on that. make_image then works in a
 * fixed order: plan_image checks the limits and finds the markers, patch_parts writes addresses
 * and the chunk table into the buffers, and the result goes out through a temporary file.
 * describe_image_error recomputes the figures behind a refused plan from the same buffers.
 */
#include "bootpack.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "fileio.h"

namespace {

// Stores the low byte first, as x86 reads words: 5200 (0x1450) becomes 50 14. The span does no
// bounds check, so the caller must know that nAt + 1 lies inside it.
void put_word(std::span<std::uint8_t> pBuf, std::size_t nAt, std::uint16_t wValue) {
    pBuf[nAt] = static_cast<std::uint8_t>(wValue & 0xFF);
    pBuf[nAt + 1] = static_cast<std::uint8_t>(wValue >> 8);
}

// Rounds up, so a partly filled last chunk counts: 64512 bytes give 1 chunk, 65024 give 2, and an
// empty kernel gives 0.
std::int32_t chunks_of(const PART_FILE& pKernel) {
    return (pKernel.nSize + layout::kChunkBytes - 1) / layout::kChunkBytes;
}

// Where everything goes, worked out before any byte is patched.
struct Plan {
    std::size_t nEntry = 0;  // LOADER_ENTRY_SIG in the loader
    std::size_t nTable = 0;  // first byte of CHUNK_TBL in the loader
};

// Changes no buffer and fills plan only on success. patch_parts does no checks of its own and
// relies on the ones made here.
ImageError plan_image(std::span<const PART_FILE, 3> pParts, Plan& plan) {
    const PART_FILE& boot = pParts[kBoot];
    const PART_FILE& loader = pParts[kLoader];
    // The segment word ends at byte 94. Sizes from load_part_file are whole sectors, so among
    // those only an empty file fails here.
    if (static_cast<std::size_t>(boot.nSize) < layout::kLoaderSegField + 2)
        return ImageError::BootSectorEmpty;
    if (chunks_of(pParts[kKernel]) > layout::kMaxChunks) return ImageError::KernelTooLarge;

    std::int64_t nEntry = find_marker(loader.bytes(), layout::kLoaderEntrySig);
    if (nEntry < 0) return ImageError::NoLoaderEntrySig;
    std::int64_t nSig = find_marker(loader.bytes(), layout::kChunkTblSig);
    if (nSig < 0) return ImageError::NoChunkTblSig;
    std::size_t nTable = static_cast<std::size_t>(nSig) + layout::kChunkTblSig.size();
    // Keeps the subspan in patch_parts within the loader.
    if (nTable + layout::kChunkTblBytes > static_cast<std::size_t>(loader.nSize))
        return ImageError::ChunkTblOutside;

    plan.nEntry = static_cast<std::size_t>(nEntry);
    plan.nTable = nTable;
    return ImageError::None;
}

void patch_parts(std::span<PART_FILE, 3> pParts, const Plan& plan) {
    const PART_FILE& kernel = pParts[kKernel];

    // Segment and offset words are 16 bits wide; the casts wrap them the way
    // the real-mode address arithmetic does.
    std::span<std::uint8_t> boot = pParts[kBoot].bytes();
    put_word(boot, layout::kLoaderOfsField,
             static_cast<std::uint16_t>(plan.nEntry + layout::kComOrigin));
    // With a 100-sector kernel this is 100 * 32 + 2000 = 5200. Adding the 256-byte origin gives
    // linear 5200 * 16 + 256 = 83456, which is 0x7E00 plus the kernel's 51200 bytes.
    put_word(boot, layout::kLoaderSegField,
             static_cast<std::uint16_t>(kernel.wSectors * layout::kParagraphsPerSector +
                                        layout::kLoaderSegBase));

    std::span<std::uint8_t> table = pParts[kLoader].bytes().subspan(plan.nTable, layout::kChunkTblBytes);
    std::int32_t nChunks = chunks_of(kernel);
    put_word(table, 0, static_cast<std::uint16_t>(nChunks));
    // Pairs past the last chunk keep whatever the loader was built with.
    std::uint16_t wSegment = layout::kKernelSegment;
    // Pair k sits at byte 2 + 4k, so the tenth ends just before the remainder at 42. Segments run
    // 2016, 6048, 10080 and so on.
    for (std::int32_t k = 0; k < nChunks; ++k) {
        put_word(table, layout::kChunkTblPairs + 4 * k, 0);
        put_word(table, layout::kChunkTblPairs + 4 * k + 2, wSegment);
        wSegment = static_cast<std::uint16_t>(wSegment + layout::kChunkParagraphs);
    }
    // Bytes in a partly filled last chunk; 0 when the kernel size is an exact multiple of 64512.
    put_word(table, layout::kChunkTblRemainder,
             static_cast<std::uint16_t>(kernel.nSize % layout::kChunkBytes));
}

}  // namespace

// Gives the lowest match, so in a run longer than the marker the position is the start of the run.
std::int64_t find_marker(std::span<const std::uint8_t> pBuf,
                         std::span<const std::uint8_t> pMarker) {
    auto it = std::search(pBuf.begin(), pBuf.end(), pMarker.begin(), pMarker.end());
    return it == pBuf.end() ? -1 : static_cast<std::int64_t>(it - pBuf.begin());
}

int load_part_file(PART_FILE& pPart, const char* pFileName) {
    fileio::InputFile f = fileio::open_input(pFileName);
    if (!f) {
        std::printf("file open error : %s\n", pFileName);
        return -1;
    }
    std::optional<std::int64_t> nLength = fileio::file_length(f.get());
    if (!nLength) {
        std::printf("file read error : %s\n", pFileName);
        return -1;
    }
    // Must come before the narrowing below: it keeps nSize within 32 bits and the sector count
    // within 16.
    if (*nLength > layout::kMaxFileBytes) {
        std::printf("file too large : %s (more than %d sectors)\n", pFileName,
                    static_cast<int>(layout::kMaxFileBytes / layout::kSectorBytes));
        return -1;
    }

    // Rounds up to whole sectors: 513 becomes 1024, 512 stays, 0 stays 0.
    std::int32_t nSize = static_cast<std::int32_t>(
        (*nLength + layout::kSectorBytes - 1) / layout::kSectorBytes * layout::kSectorBytes);
    std::unique_ptr<std::uint8_t[]> pBuf;
    try {
        // Value-initialised: the fill up to the end of the last sector is 0,
        // which can never form either marker.
        pBuf = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(nSize));
    } catch (const std::bad_alloc&) {
        std::printf("memory allocation failed!\n");
        return -1;
    }
    // Reads the file's real length, not the padded one. A file that has become shorter since it
    // was measured fails here.
    if (!fileio::read_exact(f.get(), {pBuf.get(), static_cast<std::size_t>(*nLength)})) {
        std::printf("file read error : %s\n", pFileName);
        return -1;
    }
    f.reset();

    // pPart is assigned only after every step has succeeded, so a failed load leaves it unchanged.
    pPart.pBuf = std::move(pBuf);
    pPart.nSize = nSize;
    pPart.wSectors = static_cast<std::uint16_t>(nSize / layout::kSectorBytes);
    std::printf("%-12s : %7d bytes / %7d sectors.\n", pFileName, static_cast<int>(pPart.nSize),
                static_cast<int>(pPart.wSectors));
    return 0;
}

ImageError make_image(std::span<PART_FILE, 3> pParts, const char* pImageName) {
    Plan plan;
    if (ImageError eError = plan_image(pParts, plan); eError != ImageError::None) return eError;
    patch_parts(pParts, plan);

    // The earlier image stays in place until the new one is complete.
    std::string sTemp = fileio::temp_name_beside(pImageName);
    std::remove(sTemp.c_str());  // left by a crashed run that had our process id
    std::optional<fileio::NewFile> image = fileio::NewFile::create(sTemp);
    if (!image) return ImageError::WriteFailed;
    // The loader must directly follow the kernel, because its patched segment is computed from the
    // kernel's sector count.
    for (PartIndex eIndex : {kBoot, kKernel, kLoader}) {
        // Returning early destroys image, which closes and removes the temporary file.
        if (!image->write_all(pParts[eIndex].bytes())) return ImageError::WriteFailed;
    }
    if (!image->commit_to(pImageName)) return ImageError::WriteFailed;
    return ImageError::None;
}

std::string describe_image_error(ImageError eError, std::span<const PART_FILE, 3> pParts) {
    char szLine[160];
    switch (eError) {
    case ImageError::BootSectorEmpty:
        std::snprintf(szLine, sizeof szLine,
                      "boot sector is empty : no room for the loader address at offset %d\n",
                      static_cast<int>(layout::kLoaderOfsField));
        // The return type is std::string, so the text is copied out before the local buffer goes.
        return szLine;
    case ImageError::KernelTooLarge:
        std::snprintf(szLine, sizeof szLine,
                      "kernel too large : %d bytes need %d chunks, the chunk table holds %d\n",
                      static_cast<int>(pParts[kKernel].nSize),
                      static_cast<int>(chunks_of(pParts[kKernel])), layout::kMaxChunks);
        return szLine;
    case ImageError::ChunkTblOutside: {
        // The plan is not handed back on failure, so the marker is searched for again; pParts must
        // be the same buffers that make_image refused.
        std::int64_t nSig = find_marker(pParts[kLoader].bytes(), layout::kChunkTblSig);
        std::snprintf(szLine, sizeof szLine,
                      "chunk table outside the loader : %d bytes at offset %d, loader has %d\n",
                      static_cast<int>(layout::kChunkTblBytes),
                      static_cast<int>(nSig + static_cast<std::int64_t>(layout::kChunkTblSig.size())),
                      static_cast<int>(pParts[kLoader].nSize));
        return szLine;
    }
    case ImageError::None:
    case ImageError::NoLoaderEntrySig:
    case ImageError::NoChunkTblSig:
    case ImageError::WriteFailed:
        break;
    }
    return {};
}
