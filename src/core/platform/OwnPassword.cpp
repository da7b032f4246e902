/*
 * Looks up the account name for the real user id, then runs a PAM transaction whose callback
 * supplies the given password. PAM calls converse during authentication or the account check, and
 * the Conversation object carries the password in and the fact that it was used back out. Both
 * live on the caller's side of the transaction, so they must last until pam_end.
 */
#include "core/platform/OwnPassword.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

namespace kelpo {

namespace {

struct Conversation {
    const std::string* password;
    bool answered = false;
};

// Takes a partly filled array too: slots not yet answered are still null from calloc.
// explicit_bzero is used because a plain memset just before free may be optimized away.
void freeResponses(pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (responses[i].resp == nullptr) continue;
        explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
        std::free(responses[i].resp);
    }
    std::free(responses);
}

// Answers the first hidden prompt with the password; information and error lines need no answer. A visible
// prompt or a second hidden one (a second factor, a new password) ends the conversation, so PAM refuses.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr || responses == nullptr || data == nullptr) {
        return PAM_CONV_ERR;
    }
    auto& conversation = *static_cast<Conversation*>(data);
    // Replies come from calloc and malloc because on success PAM's side takes them over and
    // releases them with free. On every failure path they are freed here and `responses` stays
    // untouched.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (replies == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: {
            if (conversation.answered) {
                freeResponses(replies, count);
                return PAM_CONV_ERR;
            }
            const std::string& password = *conversation.password;
            auto* copy = static_cast<char*>(std::malloc(password.size() + 1));
            if (copy == nullptr) {
                freeResponses(replies, count);
                return PAM_BUF_ERR;
            }
            std::memcpy(copy, password.c_str(), password.size() + 1);
            replies[i].resp = copy;
            conversation.answered = true;
            break;
        }
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            freeResponses(replies, count);
            return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

std::optional<std::string> ownUserName() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, and the fixed size is used then.
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 even when no entry matches, with `found` left null, so both are tested.
    // The name points into `buffer` and is copied out before that goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

}  // namespace

bool ownPasswordMatches(const std::string& service, const std::string& password, const std::string& configDirectory) {
    // PAM receives a C string, which ends at the first NUL: "abc", NUL, "xyz" would be tried as
    // "abc".
    if (password.empty() || password.find('\0') != std::string::npos) return false;
    std::optional<std::string> user = ownUserName();
    if (!user) return false;
    Conversation conversation{&password};
    const pam_conv callbacks{&converse, &conversation};
    pam_handle_t* handle = nullptr;
    int status = configDirectory.empty()
                     ? ::pam_start(service.c_str(), user->c_str(), &callbacks, &handle)
                     : ::pam_start_confdir(service.c_str(), user->c_str(), &callbacks, configDirectory.c_str(), &handle);
    if (status != PAM_SUCCESS) return false;
    status = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // The account check runs only after the password was accepted, and can still refuse, for
    // instance for an expired account.
    if (status == PAM_SUCCESS) status = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, status);
    // A PAM stack can succeed without asking for a password, as one with only pam_permit does.
    // Requiring `answered` keeps such a success from counting as a match.
    return status == PAM_SUCCESS && conversation.answered;
}

}  // namespace kelpo
