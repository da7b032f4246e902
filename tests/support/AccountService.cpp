/*
 * An HTTPS account service for tests, running on a loopback port in a thread of its own. A request
 * is copied into a Received record and passed to dispatch(), which logs it and picks an answer: a
 * scripted one first, then the newest matching route, then a 404. serve() then sends that answer,
 * after a wait or broken off if the answer says so. One mutex guards the scripts, routes, log and
 * account state, since requests and the test run on different threads.
 */
#include "support/AccountService.hpp"

#include <httplib.h>

#include <fstream>
#include <stdexcept>

namespace kelpo::test {
namespace {

constexpr std::string_view basePath = "/api/app/v1/";

}  // namespace

// Exceptions are turned off, so a body that is not JSON gives a discarded value instead of
// throwing in the test.
nlohmann::json AccountService::Received::json() const { return nlohmann::json::parse(body, nullptr, false); }

AccountService::AccountService()
    : certificate_(TestCertificate::generate("loopback account service", false, "IP:127.0.0.1,DNS:localhost")),
      caFile_(folder_ / "account-service.pem") {
    // The certificate goes to a file that serves twice: the server presents it, and endpoint()
    // hands it to clients as their CA file.
    std::ofstream(caFile_) << certificate_.certificatePEM;
    const std::filesystem::path keyFile = folder_ / "account-service-key.pem";
    std::ofstream(keyFile) << certificate_.privateKeyPEM;
    server_ = std::make_unique<httplib::SSLServer>(caFile_.c_str(), keyFile.c_str());
    if (!server_->is_valid()) throw std::runtime_error("cannot start the account service double");
    // A long test should be able to stay on one connection. If the server closed it after a few
    // requests, connections() would count the reconnects.
    server_->set_keep_alive_max_count(1000);

    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        Received received;
        received.method = request.method;
        // Scripts, routes and count() use paths without the base, such as "x" for "/api/app/v1/x".
        // A path outside the base is kept whole, while target holds the request as it was sent.
        received.path = request.path.starts_with(basePath) ? request.path.substr(basePath.size()) : request.path;
        received.target = request.target;
        received.accept = request.get_header_value("Accept");
        received.contentType = request.get_header_value("Content-Type");
        received.authorization = request.get_header_value("Authorization");
        received.body = request.body;
        received.remotePort = request.remote_port;
        serve(dispatch(received), &response);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);

    // Installed before the server listens, so no request meets a half-filled table. They are also
    // the oldest routes, which lets a route added later by a test take precedence.
    installSignInRoutes();
    installAccessRoutes();
    installEmailRoutes();

    // Binding happens here and not in the thread, so the port is known when the constructor
    // returns and a failure can be thrown to the test.
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind the account service double");
    port_ = static_cast<uint16_t>(port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that is already running.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

AccountService::~AccountService() {
    {
        // The flag is set under the mutex so that a delayed answer either sees it or gets the
        // notification. Without this wake-up, stopping would have to sit out the remaining delay.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    server_->stop();
    thread_.join();
}

std::string AccountService::base() const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(basePath); }

// The timeout is the caller's choice, so a test can set it below an answer's delay and provoke a
// timeout.
AccountEndpoint AccountService::endpoint(std::chrono::milliseconds timeout) const {
    AccountEndpoint endpoint = AccountEndpoint::forHost("127.0.0.1:" + std::to_string(port_));
    endpoint.caFile = caFile_;
    endpoint.timeout = timeout;
    return endpoint;
}

void AccountService::script(const std::string& method, const std::string& path, Answer answer, int times) {
    std::lock_guard lock(mutex_);
    // One entry per use, because dispatch() removes an entry when it answers. With times = 3 the
    // fourth request falls through to the routes.
    for (int i = 0; i < times; ++i) scripts_.push_back({method, path, answer});
}

void AccountService::clearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

void AccountService::route(const std::string& method, const std::string& pattern, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

// The mutex stays held while a route handler runs. A handler therefore works on the state passed
// in its Call and must not use methods such as code() or route(), which take the same mutex.
AccountService::Answer AccountService::dispatch(const Received& request) {
    std::lock_guard lock(mutex_);
    received_.push_back(request);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (it->method == request.method && it->path == request.path) {
            // Copied before the erase, which destroys the entry the iterator points to.
            Answer answer = it->answer;
            scripts_.erase(it);
            return answer;
        }
    }
    // Stays null without a bearer token or with an unknown or revoked one. It points into
    // state_.devices, so it holds for this call under the lock, and not after that device is
    // erased.
    const Device* device = nullptr;
    constexpr std::string_view bearer = "Bearer ";
    if (request.authorization.starts_with(bearer)) {
        auto found = state_.devices.find(request.authorization.substr(bearer.size()));
        if (found != state_.devices.end()) device = &found->second;
    }
    // Searched from the newest to the oldest. The pattern must match the whole path, and its
    // groups reach the handler through the match.
    for (auto route = routes_.rbegin(); route != routes_.rend(); ++route) {
        std::smatch match;
        if (route->method != request.method || !std::regex_match(request.path, match, route->pattern)) continue;
        Call call{request, match, device, state_};
        return route->handler(call);
    }
    return Answer::error(404, "not found");
}

void AccountService::serve(Answer answer, void* opaque) {
    auto& response = *static_cast<httplib::Response*>(opaque);
    // This wait has no limit and is not ended by the destructor, so a test that holds an answer
    // back has to release it first. No lock is held meanwhile, and other requests go on.
    if (answer.release.valid()) answer.release.wait();
    if (answer.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // Waiting on the condition gives up the mutex, so other requests are served during the
        // delay, and shutdown ends it early.
        stopped_.wait_for(lock, answer.delay, [this] { return stopping_; });
    }
    response.status = answer.status;
    if (answer.drop) {
        // Announces one byte more than the body and then fails without sending any of it, so the
        // client sees the connection break in the middle of a response.
        response.set_content_provider(answer.body.size() + 1, answer.contentType,
                                      [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
    }
    response.set_content(answer.body, answer.contentType);
}

std::optional<std::string> AccountService::code(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto found = state_.codes.find(email);
    if (found == state_.codes.end()) return std::nullopt;
    return found->second.code;
}

void AccountService::addComputer(const std::string& email, const std::string& name, ByteView fingerprint, bool online,
                                 const nlohmann::json& extra) {
    nlohmann::json computer = extra;
    // Written after copying extra, so these three values win over entries of the same name in it.
    computer["name"] = name;
    computer["fingerprint"] = hex(fingerprint);
    computer["online"] = online;
    std::lock_guard lock(mutex_);
    state_.computers[email].push_back(std::move(computer));
}

std::vector<AccountService::Device> AccountService::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<Device> devices;
    for (const auto& [token, device] : state_.devices) devices.push_back(device);
    return devices;
}

void AccountService::revoke(const std::string& token) {
    std::lock_guard lock(mutex_);
    // Later requests with this token reach their handler without a device. Revoking an unknown
    // token changes nothing.
    state_.devices.erase(token);
}

std::vector<AccountService::Received> AccountService::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

size_t AccountService::count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Received& request : received_) n += request.method == method && request.path == path;
    return n;
}

size_t AccountService::connections() const {
    std::lock_guard lock(mutex_);
    // Connections are told apart by the client's port: five requests over one kept-alive
    // connection count once. A connection that never delivered a request is not counted.
    std::set<int> ports;
    for (const Received& request : received_) ports.insert(request.remotePort);
    return ports.size();
}

}  // namespace kelpo::test
