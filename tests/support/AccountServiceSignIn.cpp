// The double's sign-in and account calls: codes by email, device sign-in checked against the device's
// signature, sign-out, push tokens and the account's computers.
#include <cctype>
#include <cstdio>

#include "core/platform/Crypto.hpp"
#include "support/AccountService.hpp"

namespace kelpo::test {
namespace {

using Answer = AccountService::Answer;

Answer unauthorized() { return Answer::error(401, "unauthorized"); }

// Absent members, members of another type and bodies that are not objects all come back as empty
// text, so callers need only one check. contains must precede the const operator[], which may not
// be used with a missing key.
std::string textMember(const nlohmann::json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
    return body[key].get<std::string>();
}

// Start and finish both use this form as the key, so a code is found whatever the letter case or
// outer spaces. For " AB c\n" start is 1 and end is 4, giving "ab c"; blank input gives empty
// text.
std::string normalisedEmail(std::string email) {
    size_t start = email.find_first_not_of(" \t\r\n");
    size_t end = email.find_last_not_of(" \t\r\n");
    email = start == std::string::npos ? std::string() : email.substr(start, end - start + 1);
    for (char& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return email;
}

}  // namespace

AccountService::Code AccountService::Code::fresh() {
    uint32_t number = 0;
    // Joins four bytes, highest first, then keeps the last six decimal digits. Bytes 00 0F 42 47
    // make 1000007, which becomes "000007"; the zero padding keeps the length at six.
    for (uint8_t byte : randomBytes(4)) number = (number << 8) | byte;
    char digits[7];
    std::snprintf(digits, sizeof digits, "%06u", number % 1000000);
    return Code{digits, 3};
}

// Three wrong codes answer 2, 1 and 0 attempts left. The right code costs no attempt.
std::optional<AccountService::Answer> AccountService::Code::wrong(const std::string& typed) {
    if (typed == code) return std::nullopt;
    --attemptsLeft;
    return Answer::json(400, {{"error", "Wrong code."}, {"attempts_left", attemptsLeft}});
}

void AccountService::installSignInRoutes() {
    route("POST", "sign-in/start", [](Call& call) {
        std::string email = normalisedEmail(textMember(call.request.json(), "email"));
        if (email.empty()) return Answer::error(400, "an email address is needed");
        // A new start replaces the waiting code and brings the attempts back to three.
        call.state.codes[email] = Code::fresh();
        return Answer{};
    });

    route("POST", "sign-in/finish", [](Call& call) {
        nlohmann::json body = call.request.json();
        std::string email = normalisedEmail(textMember(body, "email"));
        std::string code = textMember(body, "code");
        auto waiting = call.state.codes.find(email);
        if (waiting == call.state.codes.end()) return Answer::error(400, "No code is waiting for this address.");
        if (std::optional<Answer> wrong = waiting->second.wrong(code)) {
            if (waiting->second.attemptsLeft <= 0) call.state.codes.erase(waiting);
            return *wrong;
        }
        const nlohmann::json device = body.contains("device") ? body["device"] : nlohmann::json();
        auto signingKey = fromBase64(textMember(device, "signing_key"));
        auto agreementKey = fromBase64(textMember(device, "agreement_key"));
        auto signature = fromBase64(textMember(device, "signature"));
        // The device must have signed exactly these bytes, with the address in its normalised
        // form, not as typed.
        Bytes message = bytesOf("KP1 sign-in\n" + email + "\n" + code);
        // The null checks must come before the dereferences. A failed signature keeps the code
        // waiting and costs no attempt, so the device can try again.
        if (!signingKey || !agreementKey || !signature || !crypto::ecdsaP256Verify(*signingKey, *signature, message))
            return Answer::error(400, "The device's signature does not verify.");
        call.state.codes.erase(waiting);
        // The token is 32 random bytes in hex, so 64 characters. Each sign-in adds a separate
        // device, even for the same keys.
        Device added{email, hex(randomBytes(32)), textMember(device, "name"), textMember(device, "platform"),
                     *signingKey, *agreementKey};
        call.state.devices[added.token] = added;
        return Answer::json(200, {{"token", added.token}, {"email", email}});
    });

    route("POST", "sign-out", [](Call& call) {
        if (call.device == nullptr) return unauthorized();
        std::string token = call.device->token;
        call.state.devices.erase(token);
        return Answer{};
    });

    route("POST", "push-token", [](Call& call) {
        if (call.device == nullptr) return unauthorized();
        call.state.pushTokens[call.device->token] = call.request.json();
        return Answer{};
    });

    route("GET", "computers", [](Call& call) {
        if (call.device == nullptr) return unauthorized();
        // operator[] creates an empty list for an account without computers, so the answer holds
        // an empty array, not null.
        return Answer::json(200, {{"computers", call.state.computers[call.device->email]}});
    });
}

}  // namespace kelpo::test
