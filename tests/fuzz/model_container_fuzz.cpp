// Any byte string as an encrypted model container: the reader either refuses
// it or yields exactly the payload's length.
#include <cstdlib>
#include <stdexcept>

#include "util/crypto.h"

using Qelvaris::Util::Cryptography::ModelCrypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ModelCrypto crypto;
    std::vector<uint8_t> out;
    Qelvaris::Util::Cryptography::Tag tag;
    try {
        crypto.decryptBuffer(data, size, out, tag);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (out.size() != size - ModelCrypto::HEADER_SIZE) std::abort();
    return 0;
}
