#pragma once
// Reads the committed media fixtures into the shapes the session receives: parameter sets and
// length-prefixed samples of a video stream, and the packets of an Ogg Opus file.

#include <string>
#include <vector>

#include "core/platform/Bytes.hpp"
#include "support/TestFiles.hpp"

namespace kelpo::test {

struct VideoStream {
    std::vector<Bytes> parameterSets;  // the first set of each kind, in stream order
    std::vector<Bytes> samples;        // one picture each, NAL units after 4-byte big-endian lengths
    std::vector<bool> keyframes;
};

/// Splits an Annex-B file with one slice per picture into parameter sets and samples.
VideoStream readAnnexB(const std::string& path, bool hevc);

/// The audio packets of an Ogg Opus file (header packets left out).
std::vector<Bytes> readOggOpus(const std::string& path);

std::string fixture(const std::string& name);

}  // namespace kelpo::test
