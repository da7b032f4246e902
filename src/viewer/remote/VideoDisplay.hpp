#pragma once
// What the remote controller sees of the window's video view: its size, its picture queue and its
// input hook. Main thread only.

#include <functional>
#include <utility>

#include "core/connection/Messages.hpp"
#include "core/media/VideoSamples.hpp"

namespace kelpo::viewer {

class VideoDisplay {
public:
    virtual ~VideoDisplay() = default;
    /// The host's video size; only its aspect ratio counts. 16 x 9 until set.
    virtual void setVideoSize(double width, double height) = 0;
    virtual std::pair<double, double> videoSize() const = 0;
    /// Hands one sample on for display at once (no queueing of its own).
    virtual void enqueue(VideoSample sample) = 0;
    /// The input hook; replaces the previous one.
    virtual void setSend(std::function<void(const InputEvent&)> send) = 0;
    /// Releases, through the hook, every key and button it holds down on the host.
    virtual void releaseInput() = 0;
};

}  // namespace kelpo::viewer
