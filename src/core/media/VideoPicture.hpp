#pragma once
// A decoded picture as the decoder made it (planes in the decoder's own buffers, shared, never copied)
// and the conversion that brings it to RGB for display.

#include <array>
#include <cstdint>
#include <memory>

namespace kelpo {

class VideoDecoder;
class PictureConverter;

/// One decoded picture. Copies share the same pixel buffers, which live as long as any copy; the
/// pixels are read-only. Safe to hand between threads.
class VideoPicture {
public:
    enum class PixelFormat : uint8_t { yuv420p, yuv420p10, nv12, other };

    struct Plane {
        const uint8_t* data = nullptr;
        int stride = 0;  // bytes from one row to the next
    };

    int width = 0;
    int height = 0;
    int64_t ptsMicros = 0;
    PixelFormat pixelFormat = PixelFormat::other;
    /// Planes in the usual order (Y, U, V or Y, UV); unused ones have no data.
    std::array<Plane, 4> planes{};

private:
    friend class VideoDecoder;
    friend class PictureConverter;
    std::shared_ptr<const void> frame_;  // the decoder's picture, kept alive by every copy
    int nativeFormat_ = -1;
};

/// Converts pictures to RGB through the scaler, keeping its set-up between pictures of one size.
/// One caller at a time.
class PictureConverter {
public:
    /// Byte order of one destination pixel. `bgra` is a 32-bit 0xAARRGGBB word on little-endian machines.
    enum class Layout : uint8_t { bgra, rgba, rgb24 };

    PictureConverter();
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    /// Writes the picture, scaled to width x height, into `destination` (rows `stride` bytes apart, the
    /// only copy before display). False for an empty picture or size, or one the scaler cannot convert.
    bool convert(const VideoPicture& picture, uint8_t* destination, int stride, int width, int height,
                 Layout layout = Layout::bgra);

private:
    struct Scaler;
    std::unique_ptr<Scaler> scaler_;
};

}  // namespace kelpo
