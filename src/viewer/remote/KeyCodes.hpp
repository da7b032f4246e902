#pragma once
// Linux key codes (evdev, as the kernel numbers them) to the host's virtual key codes, and the host's
// modifier flags. One table; keys without an entry are not sent.

#include <cstdint>
#include <optional>

namespace kelpo::viewer::keys {

// The host's modifier flags (device-independent bits).
inline constexpr uint64_t capsLockFlag = 0x10000;
inline constexpr uint64_t shiftFlag = 0x20000;
inline constexpr uint64_t controlFlag = 0x40000;
inline constexpr uint64_t optionFlag = 0x80000;
inline constexpr uint64_t commandFlag = 0x100000;
inline constexpr uint64_t functionFlag = 0x800000;
// Not a modifier: carried by the events of keypad keys and arrows.
inline constexpr uint64_t numericPadFlag = 0x200000;

// Host key codes of the modifier keys.
inline constexpr uint16_t hostCapsLock = 57;

/// The host's key code for a Linux key code; nothing for a key the host has no code for. Ctrl maps to
/// control, Alt to option and the Super (logo) keys to command, as the host does for PC keyboards.
std::optional<uint16_t> hostKeyCode(uint32_t linuxCode);

/// The flag a host modifier key holds down, or 0 for any other key (caps lock included: it toggles).
uint64_t modifierFlag(uint16_t hostCode);

/// The flags every event of a host key carries on the host, whatever is held: the function flag for
/// the arrows, F1 to F20, home, end, page up, page down, forward delete and help; the numeric-pad flag
/// for the keypad's keys and the arrows. 0 for other keys.
uint64_t keyFlags(uint16_t hostCode);

}  // namespace kelpo::viewer::keys
