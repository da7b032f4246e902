// The double's email approvals: a device asks for one of its account's computers that takes email
// codes, the service emails a code to the account, and the right code from that same device closes the
// approval with a document signed by the double's approval key, naming the device's keys (as registered
// at sign-in) and the computer. Wrong codes are counted as at sign-in.
#include <chrono>

#include "core/platform/Crypto.hpp"
#include "support/AccountService.hpp"

namespace kelpo::test {
namespace {

using Answer = AccountService::Answer;

}  // namespace

void AccountService::installEmailRoutes() {
    auto unauthorized = [] { return Answer::error(401, "unauthorized"); };

    route("POST", "email-approvals", [=](Call& call) {
        if (call.device == nullptr) return unauthorized();
        nlohmann::json body = call.request.json();
        std::optional<Bytes> fingerprint;
        if (body.is_object() && body["host_fingerprint"].is_string()) fingerprint = fromHex(body["host_fingerprint"].get<std::string>());
        if (!fingerprint || fingerprint->size() != 32) return Answer::error(400, "host_fingerprint is needed");
        const nlohmann::json* computer = nullptr;
        for (const nlohmann::json& listed : call.state.computers[call.device->email])
            if (fromHex(listed.value("fingerprint", "")) == fingerprint) computer = &listed;
        if (computer == nullptr) return Answer::error(404, "No such computer in this account.");
        auto takesCodes = computer->find("email_approval");
        if (takesCodes == computer->end() || *takesCodes != true)
            return Answer::error(409, "This computer does not take email codes.");
        std::string id = hex(randomBytes(8));
        call.state.emailApprovals[id] = EmailApprovalRecord{call.device->email, call.device->token, *fingerprint, Code::fresh(), {}};
        return Answer::json(200, {{"id", id}});
    });

    route("POST", "email-approvals/([^/]+)/verify", [=, this](Call& call) {
        if (call.device == nullptr) return unauthorized();
        auto found = call.state.emailApprovals.find(call.match[1].str());
        if (found == call.state.emailApprovals.end() || found->second.token != call.device->token)
            return Answer::error(404, "No such email approval.");
        EmailApprovalRecord& approval = found->second;
        if (!approval.approval.empty()) return Answer::error(409, "This code was used already.");
        nlohmann::json body = call.request.json();
        if (!body.is_object() || !body["code"].is_string()) return Answer::error(400, "code is needed");
        if (std::optional<Answer> wrong = approval.code.wrong(body["code"].get<std::string>())) {
            if (approval.code.attemptsLeft <= 0) call.state.emailApprovals.erase(found);
            return *wrong;
        }
        int64_t now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        ApprovalSigner::Claims claims =
            ApprovalSigner::claims(call.device->signingKey, call.device->agreementKey, approval.hostFingerprint, now);
        claims.device = call.device->name;
        approval.approval = signer_.document(claims);
        return Answer::json(200, {{"approval", approval.approval}});
    });
}

}  // namespace kelpo::test
