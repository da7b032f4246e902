/*
 * Splits recorded media files into codec units: an H.264 or H.265 Annex B stream into parameter
 * sets and length-prefixed samples, an Ogg Opus file into its packets. Both readers load the whole
 * file first and walk it by offset, without decoding.
 */
#include "support/MediaFixtures.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kelpo::test {

std::string fixture(const std::string& name) { return std::string(KELPO_TEST_FIXTURES_DIR) + "/" + name; }

VideoStream readAnnexB(const std::string& path, bool hevc) {
    const Bytes data = readFile(path);
    std::vector<Bytes> nals;
    size_t i = 0;
    auto startCodeAt = [&](size_t p) { return p + 3 <= data.size() && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1; };
    while (i < data.size() && !startCodeAt(i)) ++i;
    while (i < data.size()) {
        size_t begin = i + 3, end = begin;
        while (end < data.size() && !startCodeAt(end)) ++end;
        // The range runs to the next 00 00 01, so the first zero of a four-byte start code lands
        // at its tail and is stripped next. In 00 00 00 01 67 42 00 00 00 01 65 the first NAL is
        // cut as 67 42 00 and kept as 67 42.
        Bytes nal(data.begin() + static_cast<long>(begin), data.begin() + static_cast<long>(end));
        while (!nal.empty() && nal.back() == 0) nal.pop_back();
        nals.push_back(std::move(nal));
        i = end;
    }
    VideoStream stream;
    std::vector<int> seenSetTypes;
    for (const auto& nal : nals) {
        // H.264 keeps the type in the low 5 bits, H.265 in the 6 bits above the lowest: 0x65 gives
        // 5, 0x40 gives 32.
        const int type = hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
        const bool parameterSet = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
        if (parameterSet) {
            bool seen = false;
            for (int t : seenSetTypes) seen = seen || t == type;
            // The first set of each type wins; later ones of that type are dropped.
            if (!seen) {
                seenSetTypes.push_back(type);
                stream.parameterSets.push_back(nal);
            }
            continue;
        }
        const bool vcl = hevc ? type < 32 : (type >= 1 && type <= 5);
        if (!vcl) continue;
        // A big-endian length takes the place of the start code: a 300-byte NAL gets 00 00 01 2C.
        Bytes sample{static_cast<uint8_t>(nal.size() >> 24), static_cast<uint8_t>(nal.size() >> 16),
                     static_cast<uint8_t>(nal.size() >> 8), static_cast<uint8_t>(nal.size())};
        sample.insert(sample.end(), nal.begin(), nal.end());
        stream.samples.push_back(std::move(sample));
        // Stays index for index with samples. H.264 type 5 is an IDR slice; H.265 types 16 to 23
        // are the random access range.
        stream.keyframes.push_back(hevc ? (type >= 16 && type <= 23) : type == 5);
    }
    return stream;
}

std::vector<Bytes> readOggOpus(const std::string& path) {
    const Bytes data = readFile(path);
    std::vector<Bytes> packets;
    // Lives outside the page loop, since a packet may run on into the next page.
    Bytes current;
    size_t p = 0;
    while (p + 27 <= data.size()) {
        if (data[p] != 'O' || data[p + 1] != 'g' || data[p + 2] != 'g' || data[p + 3] != 'S') {
            throw std::runtime_error("bad Ogg page");
        }
        const size_t segments = data[p + 26];
        size_t body = p + 27 + segments;
        for (size_t s = 0; s < segments; ++s) {
            const size_t len = data[p + 27 + s];
            current.insert(current.end(), data.begin() + static_cast<long>(body),
                           data.begin() + static_cast<long>(body + len));
            body += len;
            // A segment of 255 bytes means the packet goes on: 600 bytes come as 255, 255, 90, and
            // 510 as 255, 255, 0.
            if (len < 255) {
                packets.push_back(std::move(current));
                current.clear();
            }
        }
        p = body;
    }
    // OpusHead and OpusTags come first.
    if (packets.size() < 2) throw std::runtime_error("no Opus headers");
    packets.erase(packets.begin(), packets.begin() + 2);
    return packets;
}

}  // namespace kelpo::test
