/*
 * Turns one of three fixed durations into a time window and decides at a given moment whether that
 * window is open. `starting` builds the window and `isOpen` is the one test of its dates;
 * `secondsLeft` and `emailApprovalAllowed` both go through it, so they cannot disagree. The JSON
 * functions carry the two dates without judging them, which leaves an impossible pair to be
 * refused by `isOpen` at each use.
 */
#include "core/account/EmailApprovalWindow.hpp"

#include "core/account/EmailApproval.hpp"

namespace kelpo {

namespace emailApprovalDuration {

std::string_view rawValue(EmailApprovalDuration duration) {
    switch (duration) {
        case EmailApprovalDuration::hour: return "1h";
        case EmailApprovalDuration::day: return "24h";
        case EmailApprovalDuration::week: return "7d";
    }
    // Reached only by a value outside the enum, such as one made by a cast; it is then treated as
    // the shortest duration, as in `seconds` and `label`.
    return "1h";
}

std::optional<EmailApprovalDuration> fromRawValue(std::string_view raw) {
    // Searching through rawValue keeps each text spelled in one place. The match is exact: "24H"
    // or " 24h" gives nothing.
    for (auto duration : allCases) {
        if (rawValue(duration) == raw) return duration;
    }
    return std::nullopt;
}

std::chrono::seconds seconds(EmailApprovalDuration duration) {
    switch (duration) {
        case EmailApprovalDuration::hour: return std::chrono::seconds(3'600);
        case EmailApprovalDuration::day: return std::chrono::seconds(86'400);
        case EmailApprovalDuration::week: return std::chrono::seconds(604'800);
    }
    return std::chrono::seconds(3'600);
}

std::string_view label(EmailApprovalDuration duration) {
    switch (duration) {
        case EmailApprovalDuration::hour: return "1 hour";
        case EmailApprovalDuration::day: return "24 hours";
        case EmailApprovalDuration::week: return "7 days";
    }
    return "1 hour";
}

}  // namespace emailApprovalDuration

EmailApprovalWindow EmailApprovalWindow::starting(TimePoint now, EmailApprovalDuration duration) {
    // Rounding down keeps enabledAt at or before `now`, so the window is open at once. One hour
    // from 10:00:00.7 runs from 10:00:00 to 11:00:00.
    TimePoint enabledAt = std::chrono::floor<std::chrono::seconds>(now);
    return {enabledAt, enabledAt + emailApprovalDuration::seconds(duration)};
}

bool EmailApprovalWindow::isOpen(TimePoint t) const {
    // until <= enabledAt + longest without computing a difference or a sum past the clock's range
    // (a hand-edited file may hold dates centuries apart)
    bool withinLongest = enabledAt > TimePoint::max() - longest || until <= enabledAt + longest;
    // The end is exclusive: at t == until the window is closed. An empty or reversed window is
    // never open, while one of exactly seven days still is.
    return until > enabledAt && withinLongest && t >= enabledAt && t < until;
}

std::optional<uint32_t> EmailApprovalWindow::secondsLeft(TimePoint t) const {
    if (!isOpen(t)) return std::nullopt;
    // An open window has until > t, so the floor is at least 0. With 0.4 s left it gives 0, which
    // is raised to 1 because HostCard::statePayload reads 0 as closed. The upper end, 604800, fits
    // the 32 bits.
    auto left = std::chrono::floor<std::chrono::seconds>(until - t).count();
    return static_cast<uint32_t>(left < 1 ? 1 : left);
}

bool emailApprovalAllowed(const std::optional<EmailApprovalWindow>& window, TimePoint now, bool pinSet,
                          bool keyAvailable) {
    return window && window->isOpen(now) && pinSet && keyAvailable;
}

std::string emailApprovalWarning() {
    return "While this is on, someone who controls " + accountServiceName() +
           " or your mailbox could add a device and try to learn your connection PIN through a fake "
           "computer. Turn it on only when you need it.";
}

void to_json(nlohmann::json& out, const EmailApprovalWindow& window) {
    out = nlohmann::json::object();
    out["enabledAt"] = isoDate(window.enabledAt);
    out["until"] = isoDate(window.until);
}

void from_json(const nlohmann::json& in, EmailApprovalWindow& window) {
    window.enabledAt = json::requiredDate(in, "enabledAt");
    window.until = json::requiredDate(in, "until");
}

}  // namespace kelpo
