#pragma once
// The one error of the account features. `what()` is the text the user sees.

#include <stdexcept>
#include <string>

namespace kelpo {

class AccountError : public std::runtime_error {
public:
    enum class Kind { server, notSignedIn, tampered, denied, expired };

    /// An answer of the account service, or a failure the account features make up themselves
    /// (status 0). The description is `message` alone.
    static AccountError server(int status, const std::string& message) { return {Kind::server, status, message}; }
    /// "Sign in to your Kelpo account first."
    static AccountError notSignedIn() { return {Kind::notSignedIn, 0, "Sign in to your Kelpo account first."}; }
    /// "The codes did not match up: the request was stopped. Try again."
    static AccountError tampered() {
        return {Kind::tampered, 0, "The codes did not match up: the request was stopped. Try again."};
    }
    /// "The request was declined."
    static AccountError denied() { return {Kind::denied, 0, "The request was declined."}; }
    /// "The request expired. Try again."
    static AccountError expired() { return {Kind::expired, 0, "The request expired. Try again."}; }

    Kind kind() const noexcept { return kind_; }
    /// The HTTP status of a `server` error, 0 when there is none.
    int status() const noexcept { return status_; }
    /// The user text, the same as `what()`.
    std::string description() const { return what(); }

    bool operator==(const AccountError& other) const {
        return kind_ == other.kind_ && status_ == other.status_ && description() == other.description();
    }

private:
    AccountError(Kind kind, int status, const std::string& text) : std::runtime_error(text), kind_(kind), status_(status) {}

    Kind kind_;
    int status_;
};

}  // namespace kelpo
