#pragma once
// A signed-in device of the account-service double with its own data folder, identity, hosts.json and
// account model on a manual main thread, for the model's flow tests.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "AccountTestSupport.hpp"
#include "core/account/AccountModel.hpp"
#include "core/trust/JSONListFile.hpp"
#include "core/trust/ViewerPairing.hpp"
#include "support/AccountService.hpp"
#include "support/ManualExecutor.hpp"
#include "support/TempFolder.hpp"

namespace kelpo::test {

/// The account the devices sign in to.
inline const std::string accountEmail = "me@example.com";

/// Pumps the main thread until `done` holds: outcomes of the model and of the doubles' threads alike.
template <class Predicate>
bool pumpUntil(ManualExecutor& main, Predicate done) {
    return eventually([&] {
        main.pump();
        return done();
    });
}

struct AccountDevice {
    AccountDevice(AccountService& service, ManualExecutor& main, const std::string& name, const RelayEndpoint& relay) {
        using namespace std::chrono_literals;
        {
            AccountClient client(folder.path(), service.endpoint());
            client.startSignIn(accountEmail);
            client.finishSignIn(accountEmail, *service.code(accountEmail), name, "linux", *identity);
        }
        AccountModel::Setup setup;
        setup.directory = folder.path();
        setup.deviceName = name;
        setup.platform = "linux";
        setup.identity = [this] { return identity; };
        setup.knownHosts = [this] { return hosts.load(); };
        setup.addHost = [this](const KnownHost& host) -> std::optional<std::string> {
            if (saveFails) return "The list of computers could not be saved: disk full";
            hosts.save(ViewerPairing::addingAccountHost(host, hosts.load()));
            return std::nullopt;
        };
        setup.main = main.executor();
        setup.endpoint = service.endpoint();
        setup.flows.requester.pollInterval = 5ms;
        setup.flows.approver.pollInterval = 5ms;
        setup.flows.delivery.watchdog = 10s;
        setup.flows.relay = [relay] { return relay; };
        setup.printLine = [this](const std::string& line) { lines.push_back(line); };
        model = AccountModel::make(std::move(setup));
    }

    /// The outgoing state when it is a T (a copy).
    template <class T>
    std::optional<T> outgoing() const {
        return stateAs<T>(model->outgoing());
    }
    template <class T>
    std::optional<T> incoming() const {
        return stateAs<T>(model->incoming());
    }
    template <class T, class Variant>
    static std::optional<T> stateAs(const std::optional<Variant>& state) {
        if (!state.has_value() || !std::holds_alternative<T>(state.value())) return std::nullopt;
        return std::get<T>(state.value());
    }

    TempFolder folder;
    std::shared_ptr<const DeviceIdentity> identity = makeIdentity();
    JSONListFile<KnownHost> hosts{folder / "hosts.json"};
    bool saveFails = false;
    /// The lines the flows wrote for standard error.
    std::vector<std::string> lines;
    std::shared_ptr<AccountModel> model;
};

}  // namespace kelpo::test
