// Direct-path datagrams and messages from the peer and the relay host: the candidates message (41) and
// the reflexive-address answer. Input: a selector byte, then the bytes.

#include <algorithm>
#include <cstdlib>

#include "core/connection/DirectPath.hpp"
#include "core/platform/Text.hpp"

using namespace kelpo;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

/// The four numbers of a dotted IPv4 text, each 0 to 255.
bool isDotted(const std::string& ip) {
    int parts = 0;
    size_t at = 0;
    while (at <= ip.size()) {
        size_t end = ip.find('.', at);
        if (end == std::string::npos) end = ip.size();
        if (end == at || end - at > 3) return false;
        if (std::stoi(ip.substr(at, end - at)) > 255) return false;
        ++parts;
        at = end + 1;
    }
    return parts == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const ByteView bytes(data + 1, size - 1);
    if (data[0] & 1) {
        // The id the answer carries, so the fuzzer reaches past the id check; even selectors use a fixed one.
        const Bytes id = (data[0] & 2) && bytes.size() >= 16 ? Bytes(bytes.begin() + 4, bytes.begin() + 16)
                                                              : Bytes(12, 0x5a);
        if (auto mapped = DirectPath::reflexiveAnswer(bytes, id)) check(isDotted(mapped->ip));
        return 0;
    }
    if (auto message = DirectPath::parse(bytes)) {
        check(message->secret.size() == 32);
        check(message->candidates.size() <= static_cast<size_t>(DirectPath::maxCandidates));
        for (size_t i = 0; i < message->candidates.size(); ++i) {
            const auto& candidate = message->candidates[i];
            check(candidate.port >= 1024 && isDotted(candidate.ip));
            check(std::count(message->candidates.begin(), message->candidates.end(), candidate) == 1);
            (void)candidate.description();
        }
    }
    return 0;
}
