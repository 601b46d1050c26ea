// bootpack takes no arguments: it always joins BOOT3.BIN, KLOAD.COM and
// KESTREL2.BIN of the current directory into KESTREL2.IMG.
#include <cstdio>

#include "bootpack.h"

namespace {

int fail() {
    std::printf("error.\n");
    return -1;
}

}  // namespace

int main() {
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
