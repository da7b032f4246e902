// The double's access requests: a requester creates one with its commitment, another device of the
// account offers its nonce and the host's key, the requester reveals its nonce, and the approver
// finishes it as approved or denied. Listings show the account's open requests to its other devices.
#include "core/platform/Crypto.hpp"
#include "support/AccountService.hpp"

namespace kelpo::test {
namespace {

using Answer = AccountService::Answer;

// Any status other than these three counts as closed, including one set through setAccessStatus.
// Listing, revealing and finishing all ask this function, so a new open status has to be added
// here. The status must be text, or the conversion throws.
bool isOpen(const nlohmann::json& record) {
    std::string status = record["status"];
    return status == "pending" || status == "offered" || status == "revealed";
}

}  // namespace

// Returns a copy made under the lock, so a test can go on reading it while routes change the
// original.
nlohmann::json AccountService::accessRequest(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = state_.accessRequests.find(id);
    return found == state_.accessRequests.end() ? nlohmann::json() : found->second.record;
}

void AccountService::setAccessStatus(const std::string& id, const std::string& status) {
    std::lock_guard lock(mutex_);
    // The new status is not checked against the current one, so a test can jump to any state. An
    // unknown id makes at() throw std::out_of_range instead of creating an empty record.
    state_.accessRequests.at(id).record["status"] = status;
}

void AccountService::installAccessRoutes() {
    auto unauthorized = [] { return Answer::error(401, "unauthorized"); };
    // The request named in the path, when it belongs to the caller's account.
    auto find = [](Call& call) -> AccessRecord* {
        // The caller must have checked call.device for null, since its email is read here. A
        // request of another account gives the same null as an unknown identifier, so both end in
        // 404. The pointer leads into the state's map, so it is for use within the handler, under
        // the lock.
        auto found = call.state.accessRequests.find(call.match[1].str());
        if (found == call.state.accessRequests.end() || found->second.email != call.device->email) return nullptr;
        return &found->second;
    };

    route("POST", "access-requests", [=](Call& call) {
        if (call.device == nullptr) return unauthorized();
        nlohmann::json body = call.request.json();
        // is_object comes first because operator[] with a key throws on an array or a string. On
        // this non-const body a missing member is added as null and then fails is_string, so
        // absent and mistyped members both give 400.
        if (!body.is_object() || !body["host_fingerprint"].is_string() || !body["commitment"].is_string())
            return Answer::error(400, "host_fingerprint and commitment are needed");
        std::string fingerprint = body["host_fingerprint"];
        std::string hostName = "Computer";
        // Fingerprints are compared as text, so the spelling must match the listed one, letter
        // case included. With no match the request is still created, under the name "Computer".
        for (const nlohmann::json& computer : call.state.computers[call.device->email])
            if (computer["fingerprint"] == fingerprint) hostName = computer["name"];
        std::string id = hex(randomBytes(8));
        nlohmann::json record = {{"id", id},
                                 {"status", "pending"},
                                 {"host_fingerprint", fingerprint},
                                 {"host_name", hostName},
                                 {"requester_name", call.device->name},
                                 {"requester_platform", call.device->platform},
                                 {"requester_signing_key", base64(call.device->signingKey)},
                                 {"requester_agreement_key", base64(call.device->agreementKey)},
                                 {"commitment", body["commitment"]}};
        // The approver's token stays empty until an offer. Both tokens are kept beside the record,
        // not in it, because the record is sent to clients as it stands.
        call.state.accessRequests[id] = AccessRecord{call.device->email, call.device->token, {}, record};
        return Answer::json(200, {{"id", id}});
    });

    route("GET", "access-requests", [=](Call& call) {
        if (call.device == nullptr) return unauthorized();
        nlohmann::json listed = nlohmann::json::array();
        for (auto& [id, access] : call.state.accessRequests) {
            // A requester does not find its own request in the listing; it follows it by
            // identifier through the route below.
            if (access.email != call.device->email || access.requesterToken == call.device->token) continue;
            if (!isOpen(access.record)) continue;
            // Works on a copy because approver_is_me depends on who is asking and must not end up
            // in the stored record.
            nlohmann::json record = access.record;
            record["approver_is_me"] = access.approverToken == call.device->token;
            listed.push_back(record);
        }
        return Answer::json(200, {{"requests", listed}});
    });

    route("GET", "access-requests/([^/]+)", [=](Call& call) {
        if (call.device == nullptr) return unauthorized();
        AccessRecord* access = find(call);
        if (access == nullptr) return Answer::error(404, "No such request.");
        // Closed requests are answered too, so the requester can still learn the outcome after the
        // request has left the listing.
        return Answer::json(200, access->record);
    });

    route("POST", "access-requests/([^/]+)/offer", [=](Call& call) {
        if (call.device == nullptr) return unauthorized();
        AccessRecord* access = find(call);
        if (access == nullptr) return Answer::error(404, "No such request.");
        // An offer moves the status away from pending, so the first one wins and a second gets
        // 409.
        if (access->record["status"] != "pending" || access->requesterToken == call.device->token)
            return Answer::error(409, "This request cannot be offered.");
        nlohmann::json body = call.request.json();
        if (!body.is_object() || !body["approver_nonce"].is_string() || !body["host_agreement_key"].is_string())
            return Answer::error(400, "approver_nonce and host_agreement_key are needed");
        // Writing starts only after all checks have passed, so a refused offer leaves the request
        // pending for another device.
        access->record["status"] = "offered";
        access->record["approver_nonce"] = body["approver_nonce"];
        access->record["host_agreement_key"] = body["host_agreement_key"];
        access->record["approver_name"] = call.device->name;
        access->approverToken = call.device->token;
        return Answer{};
    });

    route("POST", "access-requests/([^/]+)/reveal", [=](Call& call) {
        if (call.device == nullptr) return unauthorized();
        AccessRecord* access = find(call);
        if (access == nullptr) return Answer::error(404, "No such request.");
        if (access->requesterToken != call.device->token) return Answer::error(403, "Only the requester reveals.");
        nlohmann::json body = call.request.json();
        if (!body.is_object() || !body["requester_nonce"].is_string()) return Answer::error(400, "requester_nonce is needed");
        // Only an offered request moves on. A repeated reveal finds "revealed", keeps it and
        // replaces the nonce, while a denied request stays denied and is refused by the next
        // check.
        if (access->record["status"] == "offered") access->record["status"] = "revealed";
        if (!isOpen(access->record)) return Answer::error(409, "This request is closed.");
        access->record["requester_nonce"] = body["requester_nonce"];
        return Answer{};
    });

    route("POST", "access-requests/([^/]+)/finish", [=](Call& call) {
        if (call.device == nullptr) return unauthorized();
        AccessRecord* access = find(call);
        if (access == nullptr) return Answer::error(404, "No such request.");
        nlohmann::json body = call.request.json();
        if (!body.is_object() || !body["approved"].is_boolean()) return Answer::error(400, "approved is needed");
        if (!isOpen(access->record)) return Answer::error(409, "This request is closed.");
        // Both results are closed statuses, so the first verdict stands and a later finish gets
        // 409.
        access->record["status"] = body["approved"].get<bool>() ? "approved" : "denied";
        return Answer{};
    });
}

}  // namespace kelpo::test
