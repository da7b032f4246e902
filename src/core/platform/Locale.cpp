#include "core/platform/Locale.hpp"

#include <memory>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

namespace kelpo {

std::string lowercased(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

namespace {
std::string format(double millisecondsSince1970, std::string_view skeleton) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::getDefault();
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    icu::UnicodeString pattern;
    icu::UnicodeString skeletonText = icu::UnicodeString::fromUTF8(
        icu::StringPiece(skeleton.data(), static_cast<int32_t>(skeleton.size())));
    if (U_SUCCESS(status)) pattern = generator->getBestPattern(skeletonText, status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        pattern = skeletonText;
    }
    icu::SimpleDateFormat formatter(pattern, locale, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString result;
    formatter.format(millisecondsSince1970, result);
    std::string out;
    result.toUTF8String(out);
    return out;
}
}  // namespace

std::string localizedDate(std::chrono::system_clock::time_point date, std::string_view skeleton) {
    return format(std::chrono::duration<double, std::milli>(date.time_since_epoch()).count(), skeleton);
}

std::string localizedDate(std::chrono::sys_seconds date, std::string_view skeleton) {
    return format(static_cast<double>(date.time_since_epoch().count()) * 1000.0, skeleton);
}

}  // namespace kelpo
