#pragma once
// A viewer model over a loopback relay that answers presence from a table and an account-service
// double, for the computers window and its sheets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QWindow>

#include <map>
#include <memory>
#include <mutex>

#include "core/connection/Protocol.hpp"
#include "support/AccountService.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/ManualExecutor.hpp"
#include "support/PresenceAnswers.hpp"
#include "support/TempFolder.hpp"
#include "viewer/common/ViewerModel.hpp"

namespace kelpo::test {

class ComputersFixture : public ::testing::Test {
protected:
    void SetUp() override {
        relay = LoopbackRelay::start();
        answerPresenceFrom(*relay, mutex, answers);
    }

    KnownHost host(std::string name, uint8_t tag) const {
        KnownHost result;
        result.name = std::move(name);
        result.relay = relay->endpoint();
        result.hostFingerprint = Bytes(32, tag);
        result.hostAgreementKey = Bytes(65, tag);
        return result;
    }

    /// A model over hosts.json as saved; `answers` byte per fingerprint: 0 offline, 1 online, 2 not paired.
    std::shared_ptr<viewer::ViewerModel> makeModel(const KnownHost::List& hosts = {}) {
        if (!hosts.empty()) JSONListFile<KnownHost>(folder / "Viewer" / "hosts.json").save(hosts);
        viewer::ViewerModel::Options options;
        options.supportDirectory = folder / "Viewer";
        options.hostFolder = folder / "Host";
        options.deviceName = "Laptop";
        options.main = main.executor();
        options.accountEndpoint = service.endpoint();
        return viewer::ViewerModel::make(options);
    }

    /// Signs the model's account in as me@example.com and waits for its first refresh.
    void signIn(viewer::ViewerModel& model) {
        bool sent = false;
        model.account()->sendCode("me@example.com", [&] { sent = true; });
        ASSERT_TRUE(main.pumpUntil([&] { return sent; }));
        bool verified = false;
        model.account()->verify(*service.code("me@example.com"), [&] { verified = true; });
        ASSERT_TRUE(main.pumpUntil([&] { return verified; }));
    }

    /// One presence pass, waited for.
    void checkPresence(viewer::ViewerModel& model) {
        bool done = false;
        model.refreshPresence([&] { done = true; });
        ASSERT_TRUE(main.pumpUntil([&] { return done; }));
    }

    static void press(QWidget* target, int key) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &down);
    }

    /// Shows `window` and processes events until the platform has exposed it (the desktop placed it).
    static bool showOnScreen(QWidget* window) {
        window->show();
        QElapsedTimer waited;
        waited.start();
        while (!window->windowHandle()->isExposed() && waited.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        QCoreApplication::processEvents();  // what the window does once exposed
        return window->windowHandle()->isExposed();
    }

    AccountService service;
    TempFolder folder;
    ManualExecutor main;
    std::unique_ptr<LoopbackRelay> relay;
    std::mutex mutex;
    std::map<Bytes, uint8_t> answers;
};

}  // namespace kelpo::test
