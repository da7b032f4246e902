/*
 * Runs blocking HTTPS requests on libcurl, each on a pooled pair of handles so that later requests
 * can reuse open connections. A request takes a pair, clears the old options, sets its own, and
 * drives the transfer in a poll loop that a stop token can wake. The body is gathered in memory up
 * to the request's limit, and libcurl's result becomes either an answer or a NetworkError of a
 * fitting kind. Threads share only the idle list, which a mutex guards.
 */
#include "core/platform/Https.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/platform/Socket.hpp"

namespace kelpo::net {
namespace {

// Limits what is kept between requests, not how many run at once: when five finish together, the
// fifth pair is freed along with its connections.
constexpr size_t maxIdleHandles = 4;

void initialiseCurl() {
    static std::once_flag once;
    // If the initialisation throws, call_once leaves the flag unset, so the next client tries
    // again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw NetworkError(NetworkError::Kind::failed, "cannot start libcurl");
    });
}

struct Transfer {
    const HttpsRequest* request;
    Bytes body;
    bool tooLarge = false;
};

/// An easy handle with the multi handle it runs in: the multi handle keeps the open connections, and
/// another thread can wake its poll to cancel.
struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

// Accepts a half-made pair, which take relies on when only one of the two handles could be
// created.
void release(Handle handle) {
    if (handle.easy != nullptr) curl_easy_cleanup(handle.easy);
    if (handle.multi != nullptr) curl_multi_cleanup(handle.multi);
}

size_t collect(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    size_t length = size * count;
    // An answer of exactly the limit passes: with a limit of 10 and 6 bytes held, a chunk of 4 is
    // kept and one of 5 is refused. Testing before the insert keeps the buffer from growing past
    // the limit.
    if (transfer->body.size() + length > transfer->request->maxAnswerBytes) {
        transfer->tooLarge = true;
        return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.insert(transfer->body.end(), data, data + length);
    return length;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // On failure the old list is untouched and still owned here, so it is freed when the
        // exception passes.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        list = grown;
    }
};

std::string sizeText(size_t bytes) {
    // 8388608 reads "8 MiB", while 1500000 is no whole number of MiB and reads "1500000 bytes".
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

/// Runs the transfer set up on `handle.easy` to its end; a stop wakes the poll and ends it at once
/// with CURLE_ABORTED_BY_CALLBACK.
CURLcode run(Handle handle, const std::stop_token& stop) {
    if (curl_multi_add_handle(handle.multi, handle.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    {
        // A stop that arrives just before the poll is not lost, because the wakeup makes the next
        // poll return at once. The callback's destructor waits for a call in progress, so leaving
        // this block ensures that no other thread still touches the multi handle.
        std::stop_callback wake(stop, [multi = handle.multi] { curl_multi_wakeup(multi); });
        for (bool done = false; !done;) {
            int running = 0;
            if (curl_multi_perform(handle.multi, &running) != CURLM_OK) break;
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(handle.multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle.easy) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done) break;
            // Tested after the finished messages, so a transfer that completed in the same round
            // keeps its own result.
            if (stop.stop_requested()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (curl_multi_poll(handle.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
        }
    }
    // The easy handle must leave the multi handle before it can be added again for a later
    // request; the connections stay behind for reuse.
    curl_multi_remove_handle(handle.multi, handle.easy);
    return result;
}

}  // namespace

struct HttpsClient::Pool {
    std::mutex mutex;
    std::vector<Handle> idle;

    Handle take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // Takes the pair returned last, whose connections have had the least time to go
                // stale.
                Handle handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        Handle handle{curl_multi_init(), curl_easy_init()};
        if (handle.multi == nullptr || handle.easy == nullptr) {
            release(handle);
            throw NetworkError(NetworkError::Kind::failed, "cannot create an HTTPS request");
        }
        return handle;
    }

    void give(Handle handle) {
        {
            // The lock covers only the list; freeing a pair, which may close connections, happens
            // outside it.
            std::lock_guard lock(mutex);
            if (idle.size() < maxIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        release(handle);
    }

    // Takes no lock: the client must outlive its running requests, as each of them returns its
    // pair to this pool.
    ~Pool() {
        for (Handle handle : idle) release(handle);
    }
};

HttpsClient::HttpsClient() : pool_(std::make_unique<Pool>()) { initialiseCurl(); }

HttpsClient::~HttpsClient() = default;

HttpsAnswer HttpsClient::perform(const HttpsRequest& request, std::stop_token stop) const {
    if (request.url.rfind("https://", 0) != 0)
        throw NetworkError(NetworkError::Kind::failed, "only https addresses are allowed: " + request.url);
    if (stop.stop_requested()) throw NetworkError(NetworkError::Kind::cancelled, "the request was cancelled");

    Handle pooled = pool_->take();
    // Gives the pair back on each way out, including the exceptions below.
    struct Return {
        Pool& pool;
        Handle handle;
        ~Return() { pool.give(handle); }
    } giveBack{*pool_, pooled};
    CURL* handle = pooled.easy;
    // Without the reset, a body or CA file set by an earlier request would carry over into this
    // one.
    curl_easy_reset(handle);  // keeps the TLS sessions; open connections stay with the multi handle

    Transfer transfer{&request, {}};
    HeaderList headers;
    for (const std::string& line : request.headers) headers.add(line);
    char errorText[CURL_ERROR_SIZE] = {};
    std::string caFile = request.caFile ? request.caFile->string() : std::string();

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect is not followed; its status and body go to the caller like those of another
    // answer.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to name the host being asked.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.caFile) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Refuses a too large answer early when the server announces its length; collect counts the
    // bytes that actually arrive.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxAnswerBytes));
    // Changes only the method word. A body would otherwise go out as POST, so this is what lets
    // PUT with a body stay PUT.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        // Without a size libcurl would measure the body as a C string and stop at its first zero
        // byte.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        static const char nothing[1] = {};
        // A null pointer would make libcurl read the body from standard input.
        const void* bytes = request.body->empty() ? static_cast<const void*>(nothing) : request.body->data();
        // libcurl keeps this pointer without copying, so the request's body must not change until
        // the transfer has ended.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bytes);
        headers.add("Expect:");  // no 100-continue round trip
    } else if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    // Set after the last add, because the first line added to an empty list changes `headers.list`
    // from null.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);

    CURLcode result = run(pooled, stop);
    if (result != CURLE_OK) {
        // Comes first because collect's refusal reaches here as a plain write error and would
        // otherwise be reported with libcurl's general text.
        if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
            throw NetworkError(NetworkError::Kind::failed,
                               "the answer is larger than " + sizeText(request.maxAnswerBytes) + " and was refused");
        std::string cause = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        if (result == CURLE_OPERATION_TIMEDOUT) throw NetworkError(NetworkError::Kind::timedOut, cause);
        // Other failures also count as cancelled once a stop was requested; a timeout has already
        // been reported as such.
        if (result == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested())
            throw NetworkError(NetworkError::Kind::cancelled, "the request was cancelled");
        throw NetworkError(NetworkError::Kind::failed, cause);
    }
    HttpsAnswer answer;
    // An HTTP error status such as 404 is still CURLE_OK, so callers must look at `status`.
    // libcurl writes a long through this pointer.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(transfer.body);
    return answer;
}

std::string percentEncodedSegment(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // The unsigned value matters: a negative char would give a negative index into `digits`.
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            // The high four bits come first: a slash, 0x2F, becomes "%2F", so it cannot split the
            // segment. Text outside ASCII is encoded byte by byte, so C3 A9 becomes "%C3%A9".
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace kelpo::net
