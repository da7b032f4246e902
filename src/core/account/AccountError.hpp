#pragma once
// The one error of the account features. `what()` (and `description()`) is the text the user sees.

#include <stdexcept>
#include <string>

namespace kelpo {

class AccountError : public std::runtime_error {
public:
    enum class Kind { server, notSignedIn, tampered, denied, expired };

    /// The HTTP status (0 when there is none) and the message, which is the whole description.
    static AccountError server(int status, const std::string& message) {
        return AccountError(Kind::server, message, status);
    }
    static AccountError notSignedIn() { return AccountError(Kind::notSignedIn, "Sign in to your Kelpo account first."); }
    static AccountError tampered() {
        return AccountError(Kind::tampered, "The codes did not match up: the request was stopped. Try again.");
    }
    static AccountError denied() { return AccountError(Kind::denied, "The request was declined."); }
    static AccountError expired() { return AccountError(Kind::expired, "The request expired. Try again."); }

    Kind kind() const noexcept { return kind_; }
    /// The status of `server`; 0 otherwise.
    int status() const noexcept { return status_; }
    std::string description() const { return what(); }

private:
    AccountError(Kind kind, const std::string& text, int status = 0)
        : std::runtime_error(text), kind_(kind), status_(status) {}

    Kind kind_;
    int status_;
};

}  // namespace kelpo
