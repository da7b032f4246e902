#pragma once
// The connection-level error DVError and the decoding error ProtocolError.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelpo {

/// Error of the connection stack. `what()` (and `description()`) is the text the user sees.
class DVError : public std::runtime_error {
public:
    enum class Kind { rejected, unexpected, handshake, closed, timeout, badPairingLink, notPaired };

    static DVError rejected(const std::string& text) { return DVError(Kind::rejected, "rejected: " + text, text); }
    static DVError unexpected(uint8_t type) {
        return DVError(Kind::unexpected, "unexpected message " + std::to_string(type), {}, type);
    }
    static DVError handshake(const std::string& text) {
        return DVError(Kind::handshake, "secure handshake failed: " + text, text);
    }
    static DVError closed() { return DVError(Kind::closed, "connection closed"); }
    static DVError timeout() { return DVError(Kind::timeout, "timed out"); }
    static DVError badPairingLink() { return DVError(Kind::badPairingLink, "invalid pairing link"); }
    static DVError notPaired() { return DVError(Kind::notPaired, "no paired host"); }

    Kind kind() const noexcept { return kind_; }
    /// The text of `rejected` and `handshake`; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    /// The message number of `unexpected`; 0 otherwise.
    uint8_t messageType() const noexcept { return type_; }
    std::string description() const { return what(); }

private:
    DVError(Kind kind, const std::string& text, std::string detail = {}, uint8_t type = 0)
        : std::runtime_error(text), kind_(kind), detail_(std::move(detail)), type_(type) {}

    Kind kind_;
    std::string detail_;
    uint8_t type_;
};

/// Error of the frame splitter and message decoders. Its text is the name of its case.
class ProtocolError : public std::runtime_error {
public:
    enum class Kind { messageTooLarge, truncated };

    static ProtocolError messageTooLarge(int64_t length) {
        return ProtocolError(Kind::messageTooLarge, "messageTooLarge", length);
    }
    static ProtocolError truncated() { return ProtocolError(Kind::truncated, "truncated", 0); }

    Kind kind() const noexcept { return kind_; }
    /// The announced length of `messageTooLarge`; 0 otherwise.
    int64_t length() const noexcept { return length_; }
    std::string description() const { return what(); }

private:
    ProtocolError(Kind kind, const char* text, int64_t length)
        : std::runtime_error(text), kind_(kind), length_(length) {}

    Kind kind_;
    int64_t length_;
};

}  // namespace kelpo
