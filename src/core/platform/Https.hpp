#pragma once
// HTTPS requests over libcurl: certificate and host-name verification always on, https only, no
// redirects followed, a time limit per request, a cap on the answer's size, and connections kept
// open between requests. The only place that includes libcurl.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/platform/Bytes.hpp"

namespace kelpo::net {

struct HttpsRequest {
    /// "GET", "POST"...
    std::string method;
    /// An https URL; any other scheme fails the request before anything is sent.
    std::string url;
    /// Complete header lines ("Accept: application/json").
    std::vector<std::string> headers;
    /// Sent as the request body when set (an empty body included).
    std::optional<Bytes> body;
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
    /// Trust anchors in PEM instead of the system's (tests: a loopback service's own certificate).
    std::optional<std::filesystem::path> caFile;
    /// Answers longer than this fail the request; nothing beyond it is kept in memory.
    size_t maxAnswerBytes = size_t{1} << 20;
};

struct HttpsAnswer {
    /// The HTTP status code.
    long status = 0;
    Bytes body;
};

/// Sends HTTPS requests from any number of threads at once. Each request runs on the calling thread
/// on an easy handle taken from a small pool, so a later request reuses the connection (and TLS
/// session) an earlier one left open; a stop request ends a request at once. Safe from any thread.
class HttpsClient {
public:
    HttpsClient();
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    /// Performs one request and returns the answer whatever its status. Throws NetworkError: `timedOut`
    /// when the time limit passes, `cancelled` when `stop` is requested, `failed` for every other
    /// transport failure (refused connection, TLS or certificate failure, oversized answer), with
    /// libcurl's description of the cause.
    HttpsAnswer perform(const HttpsRequest& request, std::stop_token stop = {}) const;

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

/// The text percent-encoded as one URL path segment: every byte but the unreserved characters (ASCII
/// letters, digits and "-._~") is escaped, "/" included.
std::string percentEncodedSegment(std::string_view text);

}  // namespace kelpo::net
