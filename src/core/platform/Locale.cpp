#include "core/platform/Locale.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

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
/// The formatter of `skeleton` in the default locale, made once per thread (making one loads locale
/// data); null when ICU cannot make it.
const icu::SimpleDateFormat* formatterFor(std::string_view skeleton) {
    thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>, std::less<>> cache;
    icu::Locale locale = icu::Locale::getDefault();
    std::string key = std::string(locale.getName()) + '\n' + std::string(skeleton);
    if (auto found = cache.find(key); found != cache.end()) return found->second.get();

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    icu::UnicodeString pattern;
    icu::UnicodeString skeletonText = icu::UnicodeString::fromUTF8(
        icu::StringPiece(skeleton.data(), static_cast<int32_t>(skeleton.size())));
    // ICU reads the C/POSIX locale as en_US_POSIX, with en_US's 12-hour clock; that locale's time is
    // 24-hour, so the locale's own hour (j, J) is H there.
    if (std::string_view(locale.getName()) == "en_US_POSIX") {
        skeletonText.findAndReplace(u"j", u"H");
        skeletonText.findAndReplace(u"J", u"H");
    }
    if (U_SUCCESS(status)) pattern = generator->getBestPattern(skeletonText, status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        pattern = skeletonText;
    }
    auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) formatter.reset();
    return cache.emplace(std::move(key), std::move(formatter)).first->second.get();
}

std::string format(double millisecondsSince1970, std::string_view skeleton) {
    const icu::SimpleDateFormat* formatter = formatterFor(skeleton);
    if (!formatter) return {};
    icu::UnicodeString result;
    formatter->format(millisecondsSince1970, result);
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
