#include "core/platform/Https.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/platform/Socket.hpp"

namespace kelpo::net {
namespace {

constexpr size_t maxIdleHandles = 4;

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw NetworkError(NetworkError::Kind::failed, "cannot start libcurl");
    });
}

struct Transfer {
    const HttpsRequest* request;
    const std::stop_token* stop;
    Bytes body;
    bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    size_t length = size * count;
    if (transfer->body.size() + length > transfer->request->maxAnswerBytes) {
        transfer->tooLarge = true;
        return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.insert(transfer->body.end(), data, data + length);
    return length;
}

int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->stop->stop_requested() ? 1 : 0;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        list = grown;
    }
};

std::string sizeText(size_t bytes) {
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

struct HttpsClient::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        CURL* handle = curl_easy_init();
        if (handle == nullptr) throw NetworkError(NetworkError::Kind::failed, "cannot create an HTTPS request");
        return handle;
    }

    void give(CURL* handle) {
        {
            std::lock_guard lock(mutex);
            if (idle.size() < maxIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

    ~Pool() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }
};

HttpsClient::HttpsClient() : pool_(std::make_unique<Pool>()) { initialiseCurl(); }

HttpsClient::~HttpsClient() = default;

HttpsAnswer HttpsClient::perform(const HttpsRequest& request, std::stop_token stop) const {
    if (request.url.rfind("https://", 0) != 0)
        throw NetworkError(NetworkError::Kind::failed, "only https addresses are allowed: " + request.url);
    if (stop.stop_requested()) throw NetworkError(NetworkError::Kind::cancelled, "the request was cancelled");

    CURL* handle = pool_->take();
    struct Return {
        Pool& pool;
        CURL* handle;
        ~Return() { pool.give(handle); }
    } giveBack{*pool_, handle};
    curl_easy_reset(handle);  // keeps the handle's open connections and TLS sessions

    Transfer transfer{&request, &stop, {}};
    HeaderList headers;
    for (const std::string& line : request.headers) headers.add(line);
    char errorText[CURL_ERROR_SIZE] = {};
    std::string caFile = request.caFile ? request.caFile->string() : std::string();

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.caFile) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxAnswerBytes));
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        headers.add("Expect:");  // no 100-continue round trip
    } else if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);

    CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
            throw NetworkError(NetworkError::Kind::failed,
                               "the answer is larger than " + sizeText(request.maxAnswerBytes) + " and was refused");
        std::string cause = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        if (result == CURLE_OPERATION_TIMEDOUT) throw NetworkError(NetworkError::Kind::timedOut, cause);
        if (result == CURLE_ABORTED_BY_CALLBACK)
            throw NetworkError(NetworkError::Kind::cancelled, "the request was cancelled");
        throw NetworkError(NetworkError::Kind::failed, cause);
    }
    HttpsAnswer answer;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(transfer.body);
    return answer;
}

std::string percentEncodedSegment(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace kelpo::net
