// The device identity file (identity.json): a file that exists is loaded or refused with an
// IdentityError, and never replaced.

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/connection/Identity.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    const auto path = scratch.path() / DeviceIdentity::fileName;
    fuzz::writeFile(path, ByteView(data, size));

    try {
        const auto identity = DeviceIdentity::loadOrCreate(scratch.path());
        if (identity->signingPublicKey().size() != 65 || identity->agreementPublicKey().size() != 65) std::abort();
        (void)identity->sign(ByteView(data, size));
    } catch (const IdentityError&) {
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes after{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (after != Bytes(data, data + size)) std::abort();
    return 0;
}
