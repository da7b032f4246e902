// The host's stored connection-PIN verifier ({"salt", "iterations", "hash"}): reading either JSON form
// throws only nlohmann's errors, and a verifier that reads answers matches() without failing.

#include <cstdlib>

#include "core/trust/PINVerifier.hpp"

using namespace kelpo;

namespace {

template <class Json>
void read(const uint8_t* data, size_t size) {
    const Json json = Json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return;
    PINVerifier verifier;
    try {
        verifier = json.template get<PINVerifier>();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    // Large counts only cost time; the derivation itself is what is checked here.
    if (verifier.iterations <= 64) (void)verifier.matches("123456");
    // Written back in its one member order, it reads as the same verifier.
    if (Json::parse(verifier.encodedJSON()).template get<PINVerifier>() != verifier) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read<nlohmann::json>(data, size);
    read<nlohmann::ordered_json>(data, size);
    return 0;
}
