/*
 * Keeps the state the viewer's windows show and changes it on the main thread, calling the
 * observers after changes. Slow work follows one path: a method copies what the job needs, starts
 * it in tasks_, and the job posts its result through options_.main to a method that applies it.
 * Jobs and callbacks hold the model weakly and check that it still exists before they touch it.
 * The host list lives in "hosts.json"; changes start from the loaded file, are saved, and only
 * then reach hosts_. The presence loop chains a presence query and an account refresh, then
 * sleeps.
 */
#include "viewer/common/ViewerModel.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/connection/Errors.hpp"
#include "core/platform/DeviceName.hpp"
#include "core/platform/Text.hpp"
#include "core/trust/ViewerPairing.hpp"

namespace kelpo::viewer {
namespace {

std::optional<std::string> readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    // For an empty file this marks only `text` as failed, not `file` as bad, so the result is an
    // empty string rather than nothing.
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return text.str();
}

/// A one-shot outcome a job thread waits for; the wait also ends when the job is asked to stop.
class Outcome {
public:
    void set(bool value) {
        {
            std::lock_guard lock(mutex_);
            value_ = value;
        }
        changed_.notify_all();
    }
    /// The value set; false when `stop` came first.
    bool wait(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // Returns once a value is set or a stop is requested. The value is checked under the lock,
        // so one set before the wait began is not missed.
        changed_.wait(lock, stop, [&] { return value_.has_value(); });
        return value_.value_or(false);
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<bool> value_;
};

}  // namespace

std::optional<Bytes> readOwnHostFingerprint(const std::filesystem::path& hostFolder) {
    auto text = readText(hostFolder / "fingerprint");
    if (!text) return std::nullopt;
    return fromHex(trimmedWhitespace(*text));
}

namespace {

/// config.json's "name", whatever the fingerprint file holds.
std::optional<std::string> readConfigName(const std::filesystem::path& hostFolder) {
    auto text = readText(hostFolder / "config.json");
    if (!text) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which the object check
    // below turns into nothing.
    auto root = nlohmann::json::parse(*text, nullptr, false);
    if (!root.is_object()) return std::nullopt;
    auto name = root.find("name");
    if (name == root.end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

}  // namespace

std::optional<std::string> readOwnHostName(const std::filesystem::path& hostFolder) {
    if (!readOwnHostFingerprint(hostFolder)) return std::nullopt;
    return readConfigName(hostFolder);
}

std::shared_ptr<ViewerModel> ViewerModel::make(Options options) {
    // The constructor is private because jobs rely on weak_from_this(), which needs an object
    // already owned by a shared_ptr. std::make_shared could not reach that constructor, hence the
    // plain new.
    return std::shared_ptr<ViewerModel>(new ViewerModel(std::move(options)));
}

ViewerModel::ViewerModel(Options options)
    : options_(std::move(options)), knownHosts_(options_.supportDirectory / "hosts.json") {
    // Must come before publish(), which uses the fingerprint to leave this computer's own host out
    // of the list.
    ownHostFingerprint_ = readOwnHostFingerprint(options_.hostFolder);
    if (ownHostFingerprint_) ownHostName_ = readConfigName(options_.hostFolder);
    publish(knownHosts_.load());
}

ViewerModel::~ViewerModel() { stopPresence(); }

// hosts_ can be shorter than the file, as this computer's own entry is left out. Code that changes
// the list must therefore start from knownHosts_.load(); saving hosts_ would delete that entry.
void ViewerModel::publish(const KnownHost::List& list) {
    hosts_.clear();
    for (const auto& entry : list) {
        if (ownHostFingerprint_ && entry.hostFingerprint == *ownHostFingerprint_) continue;
        hosts_.push_back(entry);
    }
}

bool ViewerModel::saveAndPublish(const KnownHost::List& list) {
    try {
        knownHosts_.save(list);
    } catch (const std::exception& error) {
        hostsSaveError_ = std::string("The list of computers could not be saved: ") + error.what();
        notify();
        return false;
    }
    hostsSaveError_.reset();  // the file holds the whole list again
    publish(list);
    notify();
    return true;
}

// Like the other clear methods, this notifies even when there was nothing to clear, so an observer
// that calls it unconditionally would call itself without end.
void ViewerModel::clearPairingError() {
    pairingError_.reset();
    notify();
}
void ViewerModel::clearPendingLink() {
    pendingLink_.reset();
    notify();
}
void ViewerModel::clearLinkError() {
    linkError_.reset();
    notify();
}
void ViewerModel::clearHostsSaveError() {
    hostsSaveError_.reset();
    notify();
}

void ViewerModel::setSession(const Bytes& fingerprint, std::optional<ViewerPresence::Session> session) {
    if (session) {
        sessions_[fingerprint] = *session;
    } else {
        sessions_.erase(fingerprint);
    }
    notify();
}

std::shared_ptr<const DeviceIdentity> ViewerModel::identity() {
    if (!cachedIdentity_) cachedIdentity_ = DeviceIdentity::loadOrCreate(options_.supportDirectory);
    return cachedIdentity_;
}

std::optional<KnownHost> ViewerModel::host(ByteView fingerprint) const {
    for (const auto& entry : hosts_) {
        if (std::ranges::equal(entry.hostFingerprint, fingerprint)) return entry;
    }
    return std::nullopt;
}

void ViewerModel::receivedLink(std::string_view url) {
    try {
        PairingLink link = PairingLink::parse(url);
        ViewerPairing::checkNotConflicting(link, knownHosts_.load());
        // Reached only when the link parsed and does not conflict with a known host; a link that
        // fails leaves an earlier pending one in place.
        pendingLink_ = std::move(link);
    } catch (const std::exception& error) {
        linkError_ = error.what();
    }
    notify();
}

void ViewerModel::pair(std::string link, std::function<void(bool)> done) {
    isPairing_ = true;
    pairingError_.reset();
    notify();
    std::shared_ptr<const DeviceIdentity> loaded;
    try {
        // Loaded here and not in the job, because identity() fills its cache without a lock and
        // belongs to the main thread.
        loaded = identity();
    } catch (const std::exception& error) {
        finishPairing(std::string(error.what()), std::move(done));
        return;
    }
    // The job must not own the model: if it dropped the last reference, the destructor would run
    // on the job's own thread and wait for that same thread.
    std::weak_ptr<ViewerModel> weak = weak_from_this();
    tasks_.start([weak, main = options_.main, link = std::move(link), name = options_.deviceName, loaded,
                 file = knownHosts_, done = std::move(done)](std::stop_token stop) mutable {
        std::optional<std::string> error;
        try {
            ViewerPairing::pair(link, name, *loaded, file, stop);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        // Back on the main thread, where the model may have gone meanwhile; the caller then still
        // gets an answer, false.
        main([weak, error = std::move(error), done = std::move(done)]() mutable {
            if (auto model = weak.lock()) {
                model->finishPairing(std::move(error), std::move(done));
            } else if (done) {
                done(false);
            }
        });
    });
}

void ViewerModel::finishPairing(std::optional<std::string> error, std::function<void(bool)> done) {
    if (error) {
        // The error is stored before `done` runs, since pairPendingLink() reads it from there.
        pairingError_ = std::move(error);
        isPairing_ = false;
        notify();
        if (done) done(false);
        return;
    }
    hostsSaveError_.reset();  // the pairing saved the whole list
    publish(knownHosts_.load());
    notify();
    std::weak_ptr<ViewerModel> weak = weak_from_this();
    // isPairing_ falls only in this callback, so a view sees the new host together with its
    // presence. `done` gets true even if the model has gone by then, as the pairing itself is
    // already saved.
    refreshPresence([weak, done = std::move(done)] {
        if (auto model = weak.lock()) {
            model->isPairing_ = false;
            model->notify();
        }
        if (done) done(true);
    });
}

void ViewerModel::pairPendingLink(std::function<void()> done) {
    if (!pendingLink_) {
        if (done) done();
        return;
    }
    // The link is copied out and cleared before pair(), whose first notification then shows
    // observers the pending link gone and the pairing begun in one step.
    std::string link = pendingLink_->url();
    pendingLink_.reset();
    std::weak_ptr<ViewerModel> weak = weak_from_this();
    pair(std::move(link), [weak, done = std::move(done)](bool paired) {
        auto model = weak.lock();
        if (model && !paired) {
            model->linkError_ = model->pairingError_;
            model->notify();
        }
        if (done) done();
    });
}

void ViewerModel::confirmEmailPIN(ByteView fingerprint) {
    auto list = knownHosts_.load();
    auto entry = std::ranges::find_if(list, [&](const KnownHost& h) { return std::ranges::equal(h.hostFingerprint, fingerprint); });
    // An unknown host or one already confirmed needs no change, so the file is not rewritten and
    // nobody is notified.
    if (entry == list.end() || !entry->needsFirstPINWarning()) return;
    saveAndPublish(KnownHost::confirmingEmailPIN(list, fingerprint));
}

void ViewerModel::forget(const KnownHost& host) {
    auto list = knownHosts_.load();
    std::erase_if(list, [&](const KnownHost& h) { return h.hostFingerprint == host.hostFingerprint; });
    saveAndPublish(list);
}

void ViewerModel::reloadHosts() {
    // A copy, because publish() overwrites hosts_. Comparing the filtered lists means that a
    // change to this computer's own entry alone causes no notification.
    const KnownHost::List shown = hosts_;
    publish(knownHosts_.load());
    if (hosts_ == shown) return;
    notify();
    refreshPresence();
}

void ViewerModel::refreshPresence(std::function<void()> done) {
    std::shared_ptr<const DeviceIdentity> loaded;
    // With no hosts there is nothing to ask, so no identity is loaded or created. Without an
    // identity, earlier presence results stay as they are and `done` runs before this method
    // returns.
    if (!hosts_.empty()) {
        try {
            loaded = identity();
        } catch (const std::exception&) {
        }
    }
    if (!loaded) {
        if (done) done();
        return;
    }
    std::weak_ptr<ViewerModel> weak = weak_from_this();
    // The job works on a copy of hosts_, which the main thread may change during the query.
    tasks_.start([weak, main = options_.main, hosts = hosts_, loaded, limits = options_.presenceLimits,
                 done = std::move(done)](std::stop_token stop) mutable {
        auto answer = ViewerPresence::states(hosts, *loaded, limits, stop);
        // `done` is not called in this case; a presence loop waiting for it is released by the
        // group's stop instead.
        if (stop.stop_requested()) return;  // the model is going: nothing to apply
        main([weak, answer = std::move(answer), done = std::move(done)]() mutable {
            if (auto model = weak.lock()) model->applyPresence(std::move(answer));
            if (done) done();
        });
    });
}

void ViewerModel::applyPresence(std::map<Bytes, ViewerPresence::State> states) {
    // Each answer replaces the previous one whole, and online_ is rebuilt from it, so a host
    // absent from the answer does not linger as online.
    states_ = std::move(states);
    online_.clear();
    for (const auto& [fingerprint, state] : states_) {
        if (state == ViewerPresence::State::online) online_.insert(fingerprint);
    }
    presenceChecked_ = true;
    notify();
}

void ViewerModel::refreshAccount(std::function<void()> done) { account()->refresh(std::move(done)); }

const std::shared_ptr<AccountModel>& ViewerModel::account() {
    if (account_) return account_;
    // This model owns account_, so callbacks holding it strongly would form a cycle and neither
    // object would ever be freed.
    std::weak_ptr<ViewerModel> weak = weak_from_this();
    AccountModel::Setup setup;
    setup.directory = options_.supportDirectory;
    setup.deviceName = options_.deviceName;
    setup.platform = platformLabel;
    setup.identity = [weak] {
        auto model = weak.lock();
        if (!model) throw std::runtime_error("the viewer is closing");
        return model->identity();
    };
    // Captures its own copy of the file object and so needs no living model, unlike the two
    // callbacks around it.
    setup.knownHosts = [file = knownHosts_] { return file.load(); };
    setup.addHost = [weak](const KnownHost& host) -> std::optional<std::string> {
        if (auto model = weak.lock()) return model->addAccountHost(host);
        return "the viewer is closing";
    };
    setup.main = options_.main;
    setup.endpoint = options_.accountEndpoint;
    account_ = AccountModel::make(std::move(setup));
    account_->setOwnFingerprint(ownHostFingerprint_);
    return account_;
}

void ViewerModel::startPresence() {
    if (presenceTask_) return;
    // Copies of a stop_source share one state: the job's copy sees the request that stopPresence()
    // makes through presenceTask_. Each start gets a fresh source, so an older loop still winding
    // down stays stopped.
    std::stop_source loop;
    presenceTask_ = loop;
    std::weak_ptr<ViewerModel> weak = weak_from_this();
    tasks_.start([weak, loop, main = options_.main, period = options_.presencePeriod](std::stop_token group) {
        // The loop ends on its own stop (the window closed) or the group's (the model is going).
        std::stop_callback chained(group, [loop]() mutable { loop.request_stop(); });
        std::stop_token stop = loop.get_token();
        while (!stop.stop_requested()) {
            // Shared with the posted callbacks because a stop can end the wait before they run,
            // and they may still set it afterwards. A new one for each pass keeps a late answer
            // from ending a later pass.
            auto pass = std::make_shared<Outcome>();
            main([weak, pass] {
                auto model = weak.lock();
                if (!model) return pass->set(false);
                model->refreshPresence([weak, pass] {
                    auto again = weak.lock();
                    if (!again) return pass->set(false);
                    // The pass counts as done only after the account refresh, which starts once
                    // the presence answer is in. A model that has gone sets false instead, which
                    // ends the loop.
                    again->refreshAccount([pass] { pass->set(true); });
                });
            });
            if (!pass->wait(stop)) return;
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            // Used as a sleep that a stop can cut short: nothing signals `never`, and its
            // condition stays false. The pause starts after the pass, so with the default 10
            // seconds a pass of 3 seconds makes starts 13 seconds apart.
            never.wait_for(lock, stop, period, [] { return false; });
        }
    });
}

void ViewerModel::stopPresence() {
    if (!presenceTask_) return;
    presenceTask_->request_stop();
    // presenceRunning() turns false at once, though the job may still be ending, and
    // startPresence() may be called again right away.
    presenceTask_.reset();
}

std::optional<std::string> ViewerModel::addAccountHost(const KnownHost& host) {
    KnownHost::List updated;
    try {
        updated = ViewerPairing::addingAccountHost(host, knownHosts_.load());
    } catch (const DVError& error) {
        return std::string(error.what());
    }
    // saveAndPublish() records the error text before it returns false. An empty result would tell
    // the account flow that the host was saved.
    if (!saveAndPublish(updated)) return hostsSaveError_;
    refreshPresence();
    return std::nullopt;
}

}  // namespace kelpo::viewer
