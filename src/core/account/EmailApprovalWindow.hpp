#pragma once
// Host side: when a host accepts email approvals. The owner switches them on for one of three
// durations; the window then closes by itself. Values and pure functions, safe from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/trust/JSONValues.hpp"

namespace kelpo {

enum class EmailApprovalDuration { hour, day, week };

namespace emailApprovalDuration {
inline constexpr std::array<EmailApprovalDuration, 3> allCases{EmailApprovalDuration::hour, EmailApprovalDuration::day,
                                                               EmailApprovalDuration::week};
/// "1h", "24h", "7d".
std::string_view rawValue(EmailApprovalDuration duration);
/// Exactly one of the three raw values; nothing for any other text.
std::optional<EmailApprovalDuration> fromRawValue(std::string_view raw);
/// 3600, 86400, 604800 seconds.
std::chrono::seconds seconds(EmailApprovalDuration duration);
/// "1 hour", "24 hours", "7 days".
std::string_view label(EmailApprovalDuration duration);
}  // namespace emailApprovalDuration

struct EmailApprovalWindow {
    /// When the owner switched email approval on, a whole second.
    TimePoint enabledAt;
    /// When the window closes.
    TimePoint until;

    /// No window longer than this is ever open, whatever the stored dates say.
    static constexpr std::chrono::seconds longest{604'800};

    bool operator==(const EmailApprovalWindow&) const = default;

    /// enabledAt = `now` rounded down to a whole second; until = enabledAt + the duration.
    static EmailApprovalWindow starting(TimePoint now, EmailApprovalDuration duration);
    /// 0 < until - enabledAt <= longest, and enabledAt <= t < until.
    bool isOpen(TimePoint t) const;
    /// Whole seconds until `until` at t, at least 1, while open at t; nothing when closed. The form
    /// HostCard::statePayload announces.
    std::optional<uint32_t> secondsLeft(TimePoint t) const;
};

/// A window is given and open at `now`, a connection PIN is set and the service's key is available.
bool emailApprovalAllowed(const std::optional<EmailApprovalWindow>& window, TimePoint now, bool pinSet,
                          bool keyAvailable);

/// The host setting's title.
inline constexpr std::string_view emailApprovalMenuTitle =
    "Allow devices signed in to my account, confirmed with a code sent by email";
/// The warning shown with the setting; it names the account service.
std::string emailApprovalWarning();

/// JSON {"enabledAt": ISO-8601, "until": ISO-8601}; reading throws nlohmann::json exceptions.
void to_json(nlohmann::json& out, const EmailApprovalWindow& window);
void from_json(const nlohmann::json& in, EmailApprovalWindow& window);

}  // namespace kelpo
