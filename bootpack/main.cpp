// bootpack always joins BOOT3.BIN, KLOAD.COM and KESTREL2.BIN of the
// current directory into KESTREL2.IMG, whatever its arguments, with one
// exception: a sole argument of --help or --version prints the usage or the
// version and touches no file.
#include <cstdio>
#include <cstring>

#include "bootpack.h"

namespace {

int fail() {
    std::printf("error.\n");
    return -1;
}

const char kUsage[] =
    "usage: bootpack\n"
    "Joins the boot sector BOOT3.BIN, the loader KLOAD.COM and the kernel\n"
    "KESTREL2.BIN of the current directory into the disk image KESTREL2.IMG\n"
    "(boot sector, kernel, loader, each padded to whole 512-byte sectors),\n"
    "patching the loader's entry address into the boot sector and the kernel's\n"
    "chunk table into the loader. Exit status 0, or 255 (-1) on any failure,\n"
    "with the reason in the last lines printed.\n"
    "\n"
    "Arguments are ignored, except these two when given alone:\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("bootpack (Quoll program kit) %s\n", QUOLL_VERSION);
        return 0;
    }

    std::printf("Quoll Boot image maker 1.0\n");

    PartTable parts{};
    // Stop at the first input that cannot be loaded; the later ones are not
    // even opened.
    if (load_part_file(parts[kBoot], "BOOT3.BIN") != 0) return fail();
    if (load_part_file(parts[kLoader], "KLOAD.COM") != 0) return fail();
    if (load_part_file(parts[kKernel], "KESTREL2.BIN") != 0) return fail();

    std::printf("\nboot3.bin + kload.com + kestrel2.bin -> kestrel2.img\n");

    if (ImageError eError = make_image(parts, "KESTREL2.IMG"); eError != ImageError::None) {
        std::string sWhy = describe_image_error(eError, parts);
        if (!sWhy.empty()) std::fputs(sWhy.c_str(), stdout);
        return fail();
    }

    std::printf("ok.\n");
    return 0;
}
