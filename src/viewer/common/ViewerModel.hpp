#pragma once
// The viewer's app-wide model: the known hosts as the computers window shows them, their presence,
// the registry of open remote sessions, pairing by link, this device's identity, and the presence
// loop. A plain class used on the main thread only; blocking work (pairing, presence queries) runs on
// its own jobs and comes back through the injected main-thread executor. Views subscribe to changes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "core/account/AccountModel.hpp"
#include "core/connection/Identity.hpp"
#include "core/platform/MainExecutor.hpp"
#include "core/platform/TaskGroup.hpp"
#include "viewer/common/Observers.hpp"
#include "core/session/ViewerPresence.hpp"
#include "core/trust/JSONListFile.hpp"
#include "core/trust/KnownHost.hpp"
#include "core/trust/PairingLink.hpp"

namespace kelpo::viewer {

class ViewerModel : public std::enable_shared_from_this<ViewerModel> {
public:
    struct Options {
        /// The viewer's data folder: "hosts.json", "identity.json", "account.json".
        std::filesystem::path supportDirectory;
        /// The companion host program's folder ("fingerprint", "config.json"), only read.
        std::filesystem::path hostFolder;
        /// The computer's name, under which this device pairs.
        std::string deviceName;
        MainExecutor main;
        /// Pause between presence passes (monotonic clock).
        std::chrono::steady_clock::duration presencePeriod = std::chrono::seconds(10);
        ViewerPresence::QueryLimits presenceLimits{};
        /// The account service; unset: the one the settings name.
        std::optional<AccountEndpoint> accountEndpoint;
    };

    /// Reads "hosts.json" and the host program's files; starts no query and loads no identity.
    static std::shared_ptr<ViewerModel> make(Options options);
    /// Stops the presence loop and waits for the model's jobs.
    ~ViewerModel();
    ViewerModel(const ViewerModel&) = delete;
    ViewerModel& operator=(const ViewerModel&) = delete;

    // Observation. Observers run on the main thread after each change of the observable state.
    size_t observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }
    void unobserve(size_t token) { observers_.remove(token); }

    // Observable state.
    /// "hosts.json" in file order, less this computer's own host.
    const KnownHost::List& hosts() const { return hosts_; }
    const std::set<Bytes>& online() const { return online_; }
    const std::map<Bytes, ViewerPresence::State>& states() const { return states_; }
    /// True once a presence query has completed.
    bool presenceChecked() const { return presenceChecked_; }
    const std::map<Bytes, ViewerPresence::Session>& sessions() const { return sessions_; }
    const std::optional<std::string>& pairingError() const { return pairingError_; }
    bool isPairing() const { return isPairing_; }
    const std::optional<PairingLink>& pendingLink() const { return pendingLink_; }
    const std::optional<std::string>& linkError() const { return linkError_; }
    /// Set when a change to the host list could not be saved (the list shown is then what the file holds);
    /// cleared by the next save that succeeds.
    const std::optional<std::string>& hostsSaveError() const { return hostsSaveError_; }

    // Written by the views and the remote window controller.
    void clearPairingError();
    void clearPendingLink();
    void clearLinkError();
    void clearHostsSaveError();
    /// Enters, changes or (with nothing) removes the session of a host.
    void setSession(const Bytes& fingerprint, std::optional<ViewerPresence::Session> session);

    /// The companion host program's fingerprint on this computer; nothing without a readable file.
    const std::optional<Bytes>& ownHostFingerprint() const { return ownHostFingerprint_; }
    /// Its "name" in config.json; nothing unless ownHostFingerprint exists.
    const std::optional<std::string>& ownHostName() const { return ownHostName_; }

    const JSONListFile<KnownHost>& knownHosts() const { return knownHosts_; }
    const std::filesystem::path& supportDirectory() const { return options_.supportDirectory; }
    const std::string& deviceName() const { return options_.deviceName; }

    /// The cached identity, else loaded or created in the data folder (and cached). Throws the load's
    /// error; nothing is cached then, so the next call tries again.
    std::shared_ptr<const DeviceIdentity> identity();

    /// The first host shown with this fingerprint.
    std::optional<KnownHost> host(ByteView fingerprint) const;

    /// A link the desktop asked the program to open: parsed and checked against "hosts.json"; sets
    /// pendingLink, or linkError with the error's text.
    void receivedLink(std::string_view url);

    /// Pairs with a link on a job; `done` gets true on success, after the hosts are published and the
    /// presence refresh that follows has finished (isPairing stays true until then).
    void pair(std::string link, std::function<void(bool)> done = {});
    /// Pairs with pendingLink and clears it; a failure is copied into linkError. Nothing without one.
    void pairPendingLink(std::function<void()> done = {});

    /// Marks the first connection PIN of a host added by email code as accepted.
    void confirmEmailPIN(ByteView fingerprint);
    /// Removes every entry of the host's fingerprint from "hosts.json".
    void forget(const KnownHost& host);
    /// Reads "hosts.json" again, which another process may have changed ("--pair" runs in one of its
    /// own); when the list differs it is published and presence refreshed.
    void reloadHosts();

    /// Asks the relays which hosts are online; `done` runs on the main thread once the answer is
    /// applied (at once when there are no hosts or no identity).
    void refreshPresence(std::function<void()> done = {});
    /// Starts the presence loop unless one runs: a pass at once, then one per period after the last ended.
    void startPresence();
    /// Ends the loop: it starts no further pass, and its sleep ends at once.
    void stopPresence();
    bool presenceRunning() const { return presenceTask_.has_value(); }

    // Account wiring.
    /// The account model, created on the first call (with this model's identity, "hosts.json" and
    /// addAccountHost as its callbacks, and ownHostFingerprint as its own fingerprint) and kept.
    const std::shared_ptr<AccountModel>& account();
    /// Takes in a host the account flows obtained: put first when new, nothing when known with the same
    /// key, refused when known with another key; then saved, published and presence refreshed. Returns
    /// nothing when the host is in the saved list, else the text of the refusal or of the failed save.
    std::optional<std::string> addAccountHost(const KnownHost& host);

private:
    explicit ViewerModel(Options options);
    void notify() { observers_.notify(); }
    void publish(const KnownHost::List& list);
    /// Saves the list and publishes it; on failure records hostsSaveError and keeps what is shown.
    bool saveAndPublish(const KnownHost::List& list);
    void applyPresence(std::map<Bytes, ViewerPresence::State> states);
    void finishPairing(std::optional<std::string> error, std::function<void(bool)> done);
    void refreshAccount(std::function<void()> done);

    Options options_;
    JSONListFile<KnownHost> knownHosts_;
    std::optional<Bytes> ownHostFingerprint_;
    std::optional<std::string> ownHostName_;

    KnownHost::List hosts_;
    std::set<Bytes> online_;
    std::map<Bytes, ViewerPresence::State> states_;
    bool presenceChecked_ = false;
    std::map<Bytes, ViewerPresence::Session> sessions_;
    std::optional<std::string> pairingError_;
    bool isPairing_ = false;
    std::optional<PairingLink> pendingLink_;
    std::optional<std::string> linkError_;
    std::optional<std::string> hostsSaveError_;
    std::shared_ptr<const DeviceIdentity> cachedIdentity_;
    std::optional<std::stop_source> presenceTask_;  // the running loop's own stop
    std::shared_ptr<AccountModel> account_;

    Observers observers_;
    TaskGroup tasks_;  // last: its threads are stopped and joined first
};

/// The own-host rules: the fingerprint file trimmed and read as hex (either case; empty text gives
/// empty bytes), and config.json's "name" when the fingerprint exists.
std::optional<Bytes> readOwnHostFingerprint(const std::filesystem::path& hostFolder);
std::optional<std::string> readOwnHostName(const std::filesystem::path& hostFolder);

}  // namespace kelpo::viewer
