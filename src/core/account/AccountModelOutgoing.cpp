// The outgoing flow: getting access to one of the account's computers, by approval from another
// device or by an emailed code.
#include "core/account/AccountModel.hpp"

#include "core/connection/Identity.hpp"
#include "core/platform/Overloaded.hpp"
#include "core/platform/Text.hpp"
#include "core/trust/ViewerPairing.hpp"

namespace kelpo {

// States change through this setter so that each assignment is followed by changed(); writing
// outgoing_ directly would leave observers on the old state.
void AccountModel::setOutgoing(std::optional<Outgoing> state) {
    outgoing_ = std::move(state);
    changed();
}

void AccountModel::setEmailError(std::optional<std::string> error) {
    emailError_ = std::move(error);
    changed();
}

// Stops the previous flow before creating the next, so at most one outgoing flow is live. The copy
// in outgoingTask_ shares its stop state with the returned one, which is how a later start or
// cancelRequest reaches callbacks that captured the flow.
AccountModel::Flow AccountModel::startOutgoing() {
    if (outgoingTask_) outgoingTask_->request_stop();
    Flow flow;
    outgoingTask_ = flow;
    return flow;
}

// A stopped email step clears the busy state only while it is still the latest one. If a second
// code was requested meanwhile, emailStep_ holds the newer flow and its own completion will clear
// it; if requestAccess took over, emailStep_ is unchanged and the late completion clears it here.
void AccountModel::setBusyUnlessSuperseded(const Flow& flow) {
    if (emailStep_ && *emailStep_ == flow) setBusy(false);
}

// The prefix goes to the printed line only; the Failed state carries the bare text.
void AccountModel::failOutgoing(const char* line, const std::string& text) {
    setup_.printLine(line + text);
    setOutgoing(outgoing::Failed{text});
}

// Checks the host before storing it, against the list as it is now, since it may have changed
// while the flow ran. Either failure has already set Failed when this returns false, so callers
// set a success state only on true.
bool AccountModel::takeHost(const KnownHost& host, const char* refusedLine, const char* failedLine) {
    try {
        ViewerPairing::addingAccountHost(host, setup_.knownHosts());
    } catch (const std::exception& refusal) {
        failOutgoing(refusedLine, refusal.what());
        return false;
    }
    if (std::optional<std::string> problem = setup_.addHost(host)) {
        failOutgoing(failedLine, *problem);
        return false;
    }
    return true;
}

void AccountModel::getAccess(AccountComputer computer) {
    if (!computer.emailApproval) return requestAccess(std::move(computer));
    // Choosing begins no flow, so the earlier one is stopped here instead of by startOutgoing;
    // otherwise its late steps could replace the choice.
    if (outgoingTask_) outgoingTask_->request_stop();
    setEmailError(std::nullopt);
    setOutgoing(outgoing::Choose{std::move(computer)});
}

void AccountModel::requestAccess(AccountComputer computer) {
    Flow flow = startOutgoing();
    const std::string name = sanitizedName(computer.name);
    setOutgoing(outgoing::Waiting{name});
    std::shared_ptr<const DeviceIdentity> identity;
    try {
        identity = setup_.identity();
    } catch (...) {
        return failOutgoing("access request failed: ", errorText(std::current_exception()));
    }
    // The step callback travels with the background work, so it holds the model weakly and does
    // nothing once the model is gone.
    std::weak_ptr<AccountModel> weak = weak_from_this();
    std::function<void(const AccessRequester::Step&)> step = [weak, flow, name](const AccessRequester::Step& reported) {
        auto self = weak.lock();
        if (!self || flow.stop_requested()) return;  // a step of a cancelled flow changes nothing
        std::visit(Overloaded{
                       [&](const AccessRequester::WaitingForApprover&) { self->setOutgoing(outgoing::Waiting{name}); },
                       [&](const AccessRequester::Confirm& confirm) {
                           self->setOutgoing(outgoing::Confirm{name, confirm.code, sanitizedName(confirm.approver)});
                       },
                       [&](const AccessRequester::Approved& approved) {
                           // A host that takeHost rejects does not throw: the run still ends
                           // normally, with Failed already set.
                           if (self->takeHost(approved.host, "access request refused: ", "access request failed: "))
                               self->setOutgoing(outgoing::Done{approved.host.name});
                       },
                   },
                   reported);
    };
    AccessRequester::Options options = setup_.flows.requester;
    options.relay = setup_.flows.relay;
    background(
        [client = client_, computer, identity, step, main = setup_.main, options](std::stop_token stop) {
            AccessRequester::run(computer, *client, *identity, step, main, stop, options);
        },
        [this, flow](std::exception_ptr failure) {
            // Setting a success state here would overwrite the Failed that takeHost may have left.
            if (!failure) return;  // the last step has set the state
            // Whoever stopped the flow has chosen the state to show, so this only prints.
            if (flow.stop_requested()) return setup_.printLine("access request cancelled");
            failOutgoing("access request failed: ", errorText(failure));
        },
        flow);
}

void AccountModel::sendEmailCode(AccountComputer computer) {
    std::optional<Bytes> fingerprint = computer.fingerprintData();
    // Returns before startOutgoing, so a fingerprint that is not hex leaves a running flow and the
    // shown state untouched.
    if (!fingerprint) return;
    Flow flow = startOutgoing();
    emailStep_ = flow;
    setEmailError(std::nullopt);
    setBusy(true);
    // Shared between the work, which fills it, and the completion, which reads it afterwards.
    auto id = std::make_shared<std::string>();
    background([client = client_, fingerprint = *fingerprint, id](
                   std::stop_token stop) { *id = client->startEmailApproval(fingerprint, stop); },
               [this, flow, computer, id](std::exception_ptr failure) {
                   // Tested before the failure, because a stop can itself end the call with an
                   // exception, which would then be shown as an email error.
                   if (flow.stop_requested()) return setBusyUnlessSuperseded(flow);
                   if (failure) {
                       setEmailError(errorText(failure));
                       return setBusy(false);
                   }
                   // Replaced only after the service has answered with an id, so a failed resend
                   // leaves the earlier request available to verifyEmailCode.
                   emailRequest_ = EmailRequest{*id, computer};
                   auto session = client_->session();
                   setOutgoing(outgoing::EmailCode{sanitizedName(computer.name), session ? session->email : "your email"});
                   setBusy(false);
               },
               flow);
}

void AccountModel::verifyEmailCode(std::string code) {
    if (!emailRequest_) return;
    Flow flow = startOutgoing();
    emailStep_ = flow;
    setEmailError(std::nullopt);
    setBusy(true);
    // Copied because cancelRequest can reset emailRequest_ while the call is running.
    EmailRequest request = *emailRequest_;
    auto document = std::make_shared<std::string>();
    background([client = client_, id = request.id, code, document](
                   std::stop_token stop) { *document = client->verifyEmailApproval(id, code, stop); },
               [this, flow, computer = request.computer, document](std::exception_ptr failure) {
                   if (flow.stop_requested()) return setBusyUnlessSuperseded(flow);
                   if (failure) {
                       // The state stays EmailCode: the code can be typed again for the same request.
                       setEmailError(errorText(failure));
                       return setBusy(false);
                   }
                   // Busy stays set through Adding; finishEmailApproval clears it. The same flow
                   // is passed on, so one stop covers both stages and emailStep_ still matches.
                   setOutgoing(outgoing::Adding{sanitizedName(computer.name)});
                   finishEmailApproval(flow, computer, *document);
               },
               flow);
}

// Checks the received document in the background and stores the resulting host on completion. The
// identity and known hosts are read beforehand, so the work needs no access to the model.
void AccountModel::finishEmailApproval(const Flow& flow, const AccountComputer& computer, const std::string& document) {
    auto fail = [this](const std::string& text) {
        failOutgoing("email approval failed: ", text);
        setBusy(false);
    };
    std::shared_ptr<const DeviceIdentity> identity;
    std::vector<KnownHost> hosts;
    try {
        identity = setup_.identity();
        hosts = setup_.knownHosts();
    } catch (...) {
        return fail(errorText(std::current_exception()));
    }
    auto added = std::make_shared<KnownHost>();
    background(
        [computer, document, identity, hosts, relay = setup_.flows.relay, options = setup_.flows.email,
         added](std::stop_token stop) {
            *added = EmailApprovalRequester::run(computer, document, *identity, hosts, relay(), options, stop);
        },
        [this, flow, added, fail](std::exception_ptr failure) {
            if (flow.stop_requested()) return setBusyUnlessSuperseded(flow);
            if (failure) return fail(errorText(failure));
            // The request is dropped only once the host is stored. When takeHost returns false it
            // has set Failed, and only the busy state is left to clear.
            if (takeHost(*added, "email approval failed: ", "email approval failed: ")) {
                emailRequest_.reset();
                setOutgoing(outgoing::EmailDone{added->name});
            }
            setBusy(false);
        },
        flow);
}

std::optional<std::string> AccountModel::namesakeWarning(const AccountComputer& computer) const {
    std::optional<Bytes> fingerprint = computer.fingerprintData();
    // The lookup compares fingerprint bytes, so text that is not hex gives no warning.
    if (!fingerprint) return std::nullopt;
    std::optional<KnownHost> namesake = KnownHost::namesake(setup_.knownHosts(), computer.name, *fingerprint);
    if (!namesake) return std::nullopt;
    return "You already have another computer called " + sanitizedName(namesake->name) +
           ". If you didn't just set up a second one with that name, this may not be yours: don't type your PIN "
           "into it.";
}

// Stops first, then forgets everything. The stopped flow's completion can still arrive; with
// emailStep_ empty it leaves the busy state alone, which is why that is cleared here.
void AccountModel::cancelRequest() {
    setup_.printLine("access request sheet closed");
    if (outgoingTask_) outgoingTask_->request_stop();
    outgoingTask_.reset();
    emailStep_.reset();
    emailRequest_.reset();
    setOutgoing(std::nullopt);
    setEmailError(std::nullopt);
    setBusy(false);
}

}  // namespace kelpo
