#include "core/session/ViewerPresence.hpp"

namespace kelpo::ViewerPresence {

State stateFromByte(uint8_t byte) {
    switch (byte) {
    case 1: return State::online;
    case 2: return State::notPaired;
    default: return State::offline;
    }
}

Row row(bool checked, std::optional<State> state, bool inAccount, const std::optional<Session>& session) {
    if (session) {
        if (session->kind == Session::Kind::active) return {Row::Kind::connected, {}};
        return {Row::Kind::paused, session->pausedBy};
    }
    if (!checked) return {Row::Kind::checking, {}};
    if (state == State::online) return {Row::Kind::online, {}};
    if (state == State::notPaired) return {inAccount ? Row::Kind::revoked : Row::Kind::unpaired, {}};
    return {Row::Kind::offline, {}};
}

}  // namespace kelpo::ViewerPresence
