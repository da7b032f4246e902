// Video decoding of a 1920x1080 H.264 stream beside the ffmpeg program decoding the same stream with the
// same thread count, and the CPU cost of Opus encoding and decoding per second of audio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <set>
#include <string>

#include "core/media/OpusPacketDecoder.hpp"
#include "core/media/OpusPacketEncoder.hpp"
#include "core/media/VideoDecoder.hpp"

using namespace kelpo;

namespace {

namespace fs = std::filesystem;

// Cuts a raw H.264 byte stream into one sample per picture, then times decoding those samples
// against an ffmpeg process reading the same file. The stream is built on first use and shared
// read-only afterwards; parameter sets go into the format and only slices into the samples, so the
// two must be used together. The Opus benchmarks don't use the stream: they work on a generated
// tone, passing the same block for both channels.
struct Stream {
    fs::path file;
    std::shared_ptr<const VideoFormat> format;
    std::vector<Bytes> samples;
};

// Made once per run by the fixture script, in a temporary folder.
const Stream& stream1080p() {
    static const Stream stream = [] {
        Stream s;
        char folder[] = "/tmp/kelpo-bench-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        const fs::path script = fs::path(__FILE__).parent_path().parent_path() / "tests/fixtures/make-media-fixtures.sh";
        const std::string command = "bash '" + script.string() + "' --bench '" + folder + "'";
        if (std::system(command.c_str()) != 0) std::abort();
        s.file = fs::path(folder) / "bench-1080p.h264";
        std::ifstream in(s.file, std::ios::binary);
        const Bytes data(std::istreambuf_iterator<char>(in), {});
        // Matches the three-byte start code 00 00 01. A four-byte one (00 00 00 01) matches at its
        // second zero, which leaves a stray zero at the end of the preceding unit; the trimming of
        // trailing zeros below removes it.
        auto startAt = [&](size_t p) { return p + 3 <= data.size() && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1; };
        std::vector<Bytes> sets;
        std::set<int> seen;
        Bytes current;
        size_t i = 0;
        while (i < data.size() && !startAt(i)) ++i;
        while (i < data.size()) {
            // Searching starts past the current start code, or the unit would end where it begins.
            // The last unit has no following start code and runs to the end of the data.
            size_t end = i + 3;
            while (end < data.size() && !startAt(end)) ++end;
            Bytes nal(data.begin() + static_cast<long>(i + 3), data.begin() + static_cast<long>(end));
            while (!nal.empty() && nal.back() == 0) nal.pop_back();
            i = end;
            // The low five bits of the header byte are the unit type: 0x67 gives 7 (sequence
            // parameters), 0x68 gives 8 (picture parameters), 0x65 gives 5 (IDR slice), 0x41 gives
            // 1 (other slice).
            const int type = nal[0] & 0x1f;
            if (type == 7 || type == 8) {
                // Only the first set of each type is kept, so sets repeated later in the stream
                // don't reach the format description.
                if (seen.insert(type).second) sets.push_back(nal);
                continue;
            }
            if (type != 1 && type != 5) continue;
            // The field is Exp-Golomb coded, so 0 is the single bit 1 at the top of the byte after
            // the header. Further slices of the same picture start with a 0 bit and are appended
            // to the current sample. The emptiness check stops the first picture from pushing an
            // empty sample.
            if ((nal[1] & 0x80) && !current.empty()) {  // first_mb_in_slice 0: a new picture
                s.samples.push_back(std::move(current));
                current.clear();
            }
            const auto n = static_cast<uint32_t>(nal.size());
            // Each slice gets a four-byte big-endian length in place of its start code: 1000 bytes
            // become 00 00 03 E8.
            current.insert(current.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
            current.insert(current.end(), nal.begin(), nal.end());
        }
        // A picture is pushed only when the next one begins, so the last one has to be pushed
        // here.
        if (!current.empty()) s.samples.push_back(std::move(current));
        s.format = VideoSamples::formatDescription(sets, VideoCodec::h264);
        if (!s.format || s.samples.size() != 120) std::abort();
        return s;
    }();
    return stream;
}

// Frames per second of `ffmpeg -threads N -benchmark -i STREAM -f null -`, from its real time.
double ffmpegFps(const Stream& s, int threads) {
    // ffmpeg logs to stderr, while popen captures stdout only, hence the redirection.
    const std::string command = "ffmpeg -hide_banner -nostdin -threads " + std::to_string(threads) +
                                " -benchmark -i '" + s.file.string() + "' -f null - 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 0;
    std::string out;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    const auto at = out.rfind("rtime=");
    if (at == std::string::npos) return 0;
    // stod stops at the unit after the number: "rtime=0.500s" reads as 0.5, and 120 samples give
    // 240 frames per second. The earlier returns of 0 mean that there is no reference.
    return double(s.samples.size()) / std::stod(out.substr(at + 6));
}

void decodeH264_1080p(benchmark::State& state) {
    const Stream& s = stream1080p();
    const int threads = static_cast<int>(state.range(0));
    std::mutex mutex;
    // Holds plane addresses across all iterations, for counting only; they are never dereferenced.
    std::set<const uint8_t*> planes;
    int64_t pictures = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto decoder = VideoDecoder::create(
            [&](VideoPicture p) {
                std::lock_guard lock(mutex);
                planes.insert(p.planes[0].data);
                ++pictures;
            },
            VideoDecoder::Options{threads});
        for (size_t i = 0; i < s.samples.size(); ++i) {
            decoder->submit(*VideoSamples::sampleBuffer(s.samples[i], s.format, i));
        }
        decoder->waitUntilIdle();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetItemsProcessed(pictures);
    state.counters["fps"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
    // Runs after the timed loop, so ffmpeg's own time stays out of the measurement. With a result
    // of 0 the ratio is left out.
    const double reference = ffmpegFps(s, threads);
    state.counters["ffmpeg_fps"] = reference;
    // Goal: at least 0.9 of ffmpeg's rate with the same thread count.
    if (reference > 0 && seconds > 0) state.counters["ratio_to_ffmpeg"] = double(pictures) / seconds / reference;
    // Pictures are the decoder's own frames: a handful of pooled buffers, never a copy per frame.
    state.counters["distinct_picture_buffers"] = double(planes.size());
}
BENCHMARK(decodeH264_1080p)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

std::vector<float> tone(size_t frames) {
    std::vector<float> s(frames);
    for (size_t i = 0; i < frames; ++i) s[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
    return s;
}

// Per iteration: one second of stereo audio (50 packets).
void opusEncodeOneSecond(benchmark::State& state) {
    auto encoder = OpusPacketEncoder::create(96000);
    const auto samples = tone(48000);
    for (auto _ : state) {
        for (size_t p = 0; p < 50; ++p) {
            // 50 blocks of 960 samples cover the 48000 exactly; at 48 kHz each lasts 20 ms.
            const std::span block(samples.data() + p * 960, 960);
            benchmark::DoNotOptimize(encoder->encode(block, block));
        }
    }
}
BENCHMARK(opusEncodeOneSecond)->Unit(benchmark::kMillisecond);

void opusDecodeOneSecond(benchmark::State& state) {
    auto encoder = OpusPacketEncoder::create(96000);
    const auto samples = tone(48000);
    std::vector<Bytes> packets;
    for (size_t p = 0; p < 50; ++p) {
        const std::span block(samples.data() + p * 960, 960);
        packets.push_back(encoder->encode(block, block).at(0));
    }
    // Packets are encoded beforehand, so only decoding is timed. One decoder serves all
    // iterations, so packet 0 follows packet 49 from the second iteration on.
    auto decoder = OpusPacketDecoder::create();
    for (auto _ : state) {
        for (const auto& packet : packets) benchmark::DoNotOptimize(decoder->decode(packet));
    }
}
BENCHMARK(opusDecodeOneSecond)->Unit(benchmark::kMillisecond);

}  // namespace
