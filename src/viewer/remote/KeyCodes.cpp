/*
 * Translates Linux key codes to host key codes and tells which flags a host code brings to an
 * event. The pair table is spread at compile time into an array indexed by Linux code, so a lookup
 * is one bounds check and one read. The two flag functions take the host code that the lookup
 * returns, not the Linux one. Modifier flags count while a key is held, key flags on that key's
 * own events, and no code has both.
 */
#include "viewer/remote/KeyCodes.hpp"

#include <array>
#include <utility>

namespace kelpo::viewer::keys {
namespace {

// {Linux key code, host key code}.
constexpr std::pair<uint16_t, uint16_t> table[] = {
    // Letters.
    {30, 0x00}, {48, 0x0B}, {46, 0x08}, {32, 0x02}, {18, 0x0E}, {33, 0x03}, {34, 0x05}, {35, 0x04},
    {23, 0x22}, {36, 0x26}, {37, 0x28}, {38, 0x25}, {50, 0x2E}, {49, 0x2D}, {24, 0x1F}, {25, 0x23},
    {16, 0x0C}, {19, 0x0F}, {31, 0x01}, {20, 0x11}, {22, 0x20}, {47, 0x09}, {17, 0x0D}, {45, 0x07},
    {21, 0x10}, {44, 0x06},
    // Digits 1 to 0.
    {2, 0x12}, {3, 0x13}, {4, 0x14}, {5, 0x15}, {6, 0x17}, {7, 0x16}, {8, 0x1A}, {9, 0x1C}, {10, 0x19}, {11, 0x1D},
    // Punctuation.
    {12, 0x1B}, {13, 0x18}, {26, 0x21}, {27, 0x1E}, {39, 0x29}, {40, 0x27}, {41, 0x32}, {43, 0x2A},
    {51, 0x2B}, {52, 0x2F}, {53, 0x2C}, {86, 0x0A},
    // Editing and navigation.
    {1, 0x35}, {14, 0x33}, {15, 0x30}, {28, 0x24}, {57, 0x31}, {110, 0x72}, {111, 0x75}, {102, 0x73},
    {107, 0x77}, {104, 0x74}, {109, 0x79}, {105, 0x7B}, {106, 0x7C}, {108, 0x7D}, {103, 0x7E}, {138, 0x72},
    // Modifiers.
    {42, 0x38}, {54, 0x3C}, {29, 0x3B}, {97, 0x3E}, {56, 0x3A}, {100, 0x3D}, {125, 0x37}, {126, 0x36},
    {58, 0x39}, {464, 0x3F},
    // Function keys; print screen, scroll lock and pause are F13 to F15 as on the host's PC keyboards.
    {59, 0x7A}, {60, 0x78}, {61, 0x63}, {62, 0x76}, {63, 0x60}, {64, 0x61}, {65, 0x62}, {66, 0x64},
    {67, 0x65}, {68, 0x6D}, {87, 0x67}, {88, 0x6F}, {183, 0x69}, {184, 0x6B}, {185, 0x71}, {186, 0x6A},
    {187, 0x40}, {188, 0x4F}, {189, 0x50}, {190, 0x5A}, {99, 0x69}, {70, 0x6B}, {119, 0x71},
    // Keypad; num lock is the host's clear key.
    {82, 0x52}, {79, 0x53}, {80, 0x54}, {81, 0x55}, {75, 0x56}, {76, 0x57}, {77, 0x58}, {71, 0x59},
    {72, 0x5B}, {73, 0x5C}, {83, 0x41}, {55, 0x43}, {78, 0x45}, {74, 0x4E}, {98, 0x4B}, {96, 0x4C},
    {117, 0x51}, {69, 0x47}, {121, 0x5F}, {95, 0x5F},
    // Media keys.
    {113, 0x4A}, {114, 0x49}, {115, 0x48},
    // Japanese keyboards.
    {124, 0x5D}, {89, 0x5E}, {94, 0x66}, {92, 0x68},
};

// The entries are signed and wider than a key code so that -1 can mean no entry, since 0 is a real
// host code (Linux 30). The size must exceed the largest Linux code in the table, 464; one past
// the end would fail to compile. If a Linux code were listed twice, the later pair would win.
constexpr std::array<int32_t, 512> makeIndex() {
    std::array<int32_t, 512> index{};
    for (auto& entry : index) entry = -1;
    for (const auto& [from, to] : table) index[from] = to;
    return index;
}
constexpr auto index = makeIndex();

}  // namespace

std::optional<uint16_t> hostKeyCode(uint32_t linuxCode) {
    // Codes of 512 and up are turned away before the array is read. So 464 gives 63, while 84,
    // which has no pair, gives nothing.
    if (linuxCode >= index.size() || index[linuxCode] < 0) return std::nullopt;
    return static_cast<uint16_t>(index[linuxCode]);
}

uint64_t modifierFlag(uint16_t hostCode) {
    // These labels are decimal where the table is hexadecimal: 56 and 60 are its 0x38 and 0x3C,
    // the two shift keys. A modifier added to the table needs a case here too, or holding it sets
    // no flag.
    switch (hostCode) {
        case 56: case 60: return shiftFlag;
        case 59: case 62: return controlFlag;
        case 58: case 61: return optionFlag;
        case 55: case 54: return commandFlag;
        case 63: return functionFlag;
        default: return 0;
    }
}

uint64_t keyFlags(uint16_t hostCode) {
    switch (hostCode) {
        // Arrows: left, right, down, up.
        case 0x7B: case 0x7C: case 0x7D: case 0x7E:
            // Both bits together, 0xA00000, on press and release alike, without any function key
            // being held.
            return functionFlag | numericPadFlag;
        // F1 to F20.
        case 0x7A: case 0x78: case 0x63: case 0x76: case 0x60: case 0x61: case 0x62: case 0x64: case 0x65:
        case 0x6D: case 0x67: case 0x6F: case 0x69: case 0x6B: case 0x71: case 0x6A: case 0x40: case 0x4F:
        case 0x50: case 0x5A:
        // Help, home, page up, forward delete, end, page down.
        case 0x72: case 0x73: case 0x74: case 0x75: case 0x77: case 0x79:
            return functionFlag;
        // Keypad: . * + clear / enter - = 0 to 9, comma.
        case 0x41: case 0x43: case 0x45: case 0x47: case 0x4B: case 0x4C: case 0x4E: case 0x51: case 0x52:
        case 0x53: case 0x54: case 0x55: case 0x56: case 0x57: case 0x58: case 0x59: case 0x5B: case 0x5C:
        case 0x5F:
            return numericPadFlag;
        default:
            return 0;
    }
}

}  // namespace kelpo::viewer::keys
