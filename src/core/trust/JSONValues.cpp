/*
 * Converts dates to and from ISO-8601 text and reads typed members out of JSON objects. Date
 * parsing reports failure as an absent value, while the member readers turn any failure into a
 * JSON exception through fail. JSONListFile catches that exception type, so one bad member makes
 * its whole list undecodable. Optional readers accept a missing or null member but still throw on
 * a wrong type.
 */
#include "core/trust/JSONValues.hpp"

#include <charconv>

namespace kelpo {

namespace {

// Reads exactly count digits, with no sign or space allowed. pos and out change only on success.
bool readDigits(std::string_view text, size_t& pos, size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

bool expectChar(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::string isoDate(TimePoint date) {
    using namespace std::chrono;
    // Rounds down rather than towards zero, which matters before 1970: half a second before the
    // epoch becomes 1969-12-31T23:59:59Z. It also keeps the time of day below from being negative.
    auto seconds = floor<std::chrono::seconds>(date);
    auto days = floor<std::chrono::days>(seconds);
    year_month_day ymd{days};
    hh_mm_ss<std::chrono::seconds> time{seconds - days};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::optional<TimePoint> fromISODate(std::string_view text) {
    using namespace std::chrono;
    size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!readDigits(text, pos, 4, y) || !expectChar(text, pos, '-') || !readDigits(text, pos, 2, mo) ||
        !expectChar(text, pos, '-') || !readDigits(text, pos, 2, d) || !expectChar(text, pos, 'T') ||
        !readDigits(text, pos, 2, h) || !expectChar(text, pos, ':') || !readDigits(text, pos, 2, mi) ||
        !expectChar(text, pos, ':') || !readDigits(text, pos, 2, s))
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() knows month lengths and leap years, so 2023-02-29 is refused. A leap second written as
    // 60 is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // The first digit counts 100,000,000 ns and each further one a tenth of that: ".25"
            // gives 200,000,000 + 50,000,000. After nine digits scale is 0, so more digits are
            // accepted but add nothing.
            fraction += nanoseconds{(text[pos] - '0') * scale};
            scale /= 10;
            ++pos;
        }
        // A point needs at least one digit after it.
        if (pos == start) return std::nullopt;
    }
    minutes offset{0};
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!readDigits(text, pos, 2, oh) || !expectChar(text, pos, ':') || !readDigits(text, pos, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // "+02:30" becomes 150 minutes and "-02:30" becomes -150.
        offset = minutes{sign * (oh * 60 + om)};
    } else {
        // A time without a zone is refused rather than taken as UTC.
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00 at +02:30 is 09:30Z.
    auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - offset;
    // Keep within what a nanosecond clock represents (years 1678 to 2261).
    if (local < floor<seconds>(TimePoint::min()) + seconds{1} || local > floor<seconds>(TimePoint::max()) - seconds{1})
        return std::nullopt;
    // The fraction is below one second, so the one-second margin of the range check keeps this sum
    // from overflowing. A clock with coarser ticks than nanoseconds drops the surplus digits.
    return time_point_cast<TimePoint::duration>(local) + duration_cast<TimePoint::duration>(fraction);
}

namespace json {

// Must not return: callers dereference iterators and optionals right after the check that calls
// it.
void fail(const std::string& what) { throw nlohmann::json::type_error::create(302, what, nullptr); }

namespace {
// The reference points into object and is valid only as long as that is. A null member is returned
// like any other; the type check in requiredString then refuses it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) fail(std::string("expected an object holding \"") + key + "\"");
    auto it = object.find(key);
    if (it == object.end()) fail(std::string("missing key \"") + key + "\"");
    return *it;
}
}  // namespace

std::string requiredString(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) fail(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

Bytes requiredBytes(const nlohmann::json& object, const char* key) {
    auto bytes = fromBase64(requiredString(object, key));
    if (!bytes) fail(std::string("\"") + key + "\" is not base64");
    return *bytes;
}

TimePoint requiredDate(const nlohmann::json& object, const char* key) {
    auto date = fromISODate(requiredString(object, key));
    if (!date) fail(std::string("\"") + key + "\" is not an ISO-8601 date");
    return *date;
}

std::optional<bool> optionalBool(const nlohmann::json& object, const char* key) {
    // Checked first because find on a value that is not an object returns end(), which would pass
    // as an absent member.
    if (!object.is_object()) fail("expected an object");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) fail(std::string("\"") + key + "\" is not a boolean");
    return it->get<bool>();
}

std::optional<Bytes> optionalBytes(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) fail("expected an object");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fail(std::string("\"") + key + "\" is not a string");
    auto bytes = fromBase64(it->get<std::string>());
    if (!bytes) fail(std::string("\"") + key + "\" is not base64");
    return bytes;
}

void setIfPresent(nlohmann::json& object, const char* key, const std::optional<Bytes>& value) {
    // Writes no key for an absent value, which optionalBytes reads back as absent. A value that is
    // set but empty still gets its key.
    if (value) object[key] = base64(*value);
}

}  // namespace json
}  // namespace kelpo
