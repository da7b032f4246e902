/*
 * Does the file work behind JSONListFile: reading whole files as text, setting undecodable ones
 * aside and writing replacements. A save calls moveAside before write, so an exception from the
 * move stops the overwrite.
 */
#include "core/trust/JSONListFile.hpp"

#include <fstream>
#include <sstream>

#include "core/platform/Log.hpp"
#include "core/platform/SecureFile.hpp"
#include "core/trust/JSONValues.hpp"

namespace kelpo::listfile {

std::optional<std::string> read(const std::filesystem::path& url) {
    std::error_code error;
    if (std::filesystem::is_directory(url, error)) return std::nullopt;
    std::ifstream in(url, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // An empty file passes as an empty string, which then fails to parse as JSON and counts as
    // damaged.
    if (in.bad()) return std::nullopt;
    return std::move(buffer).str();
}

void moveAside(const std::filesystem::path& url) {
    std::string stamp = isoDate(std::chrono::system_clock::now());
    std::erase(stamp, ':');
    std::filesystem::path aside = url;
    aside += ".damaged-" + stamp;
    // symlink_status does not follow links, so even a dangling link counts as a taken name.
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++n) {
        aside = url;
        aside += ".damaged-" + stamp + "-" + std::to_string(n);
    }
    std::filesystem::rename(url, aside);
    logDiagnostic("could not read " + url.string() + "; moved it aside to " + aside.string());
}

void write(const std::filesystem::path& url, const std::string& text) { SecureFile::write(bytesOf(text), url); }

}  // namespace kelpo::listfile
