/*
 * Scales a decoded picture and converts it to packed RGB with libswscale. The converter owns one
 * scaler context, which successive calls reuse or replace, and reads the pixels straight from the
 * decoder's frame that the picture keeps alive.
 */
#include "core/media/VideoPicture.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace kelpo {

struct PictureConverter::Scaler {
    SwsContext* context = nullptr;
    ~Scaler() { sws_freeContext(context); }
};

PictureConverter::PictureConverter() : scaler_(std::make_unique<Scaler>()) {}

PictureConverter::~PictureConverter() = default;

bool PictureConverter::convert(const VideoPicture& picture, uint8_t* destination, int stride, int width, int height,
                               Layout layout) {
    if (!picture.frame_ || picture.width <= 0 || picture.height <= 0 || !destination || width <= 0 || height <= 0) {
        return false;
    }
    const AVPixelFormat target = layout == Layout::bgra   ? AV_PIX_FMT_BGRA
                                 : layout == Layout::rgba ? AV_PIX_FMT_RGBA
                                                          : AV_PIX_FMT_RGB24;
    // Returns the same context while sizes and formats are unchanged; otherwise it frees the old
    // one and makes a new one. The result must therefore replace the stored pointer, even when
    // null.
    scaler_->context = sws_getCachedContext(scaler_->context, picture.width, picture.height,
                                            static_cast<AVPixelFormat>(picture.nativeFormat_), width, height, target,
                                            SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_->context) return false;
    const auto* frame = static_cast<const AVFrame*>(picture.frame_.get());
    uint8_t* const planes[4] = {destination, nullptr, nullptr, nullptr};
    const int strides[4] = {stride, 0, 0, 0};
    // The scaler returns the number of rows written, so a negative error or a short output counts
    // as failure.
    return sws_scale(scaler_->context, frame->data, frame->linesize, 0, picture.height, planes, strides) == height;
}

}  // namespace kelpo
