// Any bytes as the start of an image file (what preprocess_image reads before it decodes): reading the header
// ends, stays within the bytes, and a size it reports is one the decoding check can judge; so does the check of a
// Radiance file's scanlines.
#include <cstdlib>
#include <vector>

#include "util/image_header.h"

using Qelvaris::Util::DeclaredSize;
using Qelvaris::Util::HeaderRead;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    DeclaredSize declared;
    const HeaderRead read = Qelvaris::Util::readDeclaredSize(bytes, declared);
    if (read == HeaderRead::NOT_AN_IMAGE && !declared.format.empty()) std::abort();
    if (read != HeaderRead::NOT_AN_IMAGE && declared.format.empty()) std::abort();
    const std::string problem = Qelvaris::Util::decodingProblem(read, declared, 250'000'000, 1'000'000'000);
    // Only a sized header within every bound may be decoded.
    if (read != HeaderRead::SIZED && read != HeaderRead::NOT_AN_IMAGE && problem.empty()) std::abort();
    if (read == HeaderRead::SIZED && problem.empty() &&
        (declared.width * declared.height > 250'000'000 || declared.width > 65535 || declared.height > 65535 ||
         declared.workingBytes > 1'000'000'000 || declared.scanBlocks > Qelvaris::Util::MAX_SCAN_BLOCKS ||
         declared.tiles > Qelvaris::Util::MAX_TILES))
        std::abort();
    if (declared.format == "Radiance HDR")
        (void)Qelvaris::Util::radiancePixelsReadable(bytes.data(), bytes.size(), declared.width, declared.height);
    return 0;
}
