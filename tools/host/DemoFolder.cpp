/*
 * Lays out the demo host's data folder and fills the browse folder with small text files, a table
 * and a larger binary file. The contents are computed or fixed, so every new folder starts out the
 * same. Running it again only restores what is missing.
 */
#include "host/DemoFolder.hpp"

#include <fstream>
#include <string>

namespace kelpo::demo {
namespace {

void putIfMissing(const std::filesystem::path& file, const std::string& content) {
    // symlink_status does not follow links, so a dangling link counts as present and nothing is
    // written through it.
    if (std::filesystem::exists(std::filesystem::symlink_status(file))) return;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    // A file that could not be opened also leaves the stream false, so this check covers that case
    // too.
    if (!out) throw std::filesystem::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
}

std::string numbers() {
    std::string text = "n,square,cube\n";
    for (int n = 1; n <= 100; ++n) {
        // The largest cube is 100 * 100 * 100 = 1,000,000, well within int.
        text += std::to_string(n) + "," + std::to_string(n * n) + "," + std::to_string(n * n * n) + "\n";
    }
    return text;
}

/// Half a mebibyte of a repeating pattern: large enough for a download to show its progress.
std::string pattern() {
    std::string text;
    text.reserve(512 * 1024);
    // Steps of 7 visit all 26 letters before repeating (a, h, o, v, c, ...), and i / 977 moves the
    // cycle on by one letter every 977 bytes.
    for (size_t i = 0; i < 512 * 1024; ++i) text.push_back(static_cast<char>('a' + (i * 7 + i / 977) % 26));
    return text;
}

}  // namespace

DemoFolders DemoFolders::prepare(const std::filesystem::path& data) {
    DemoFolders folders{data / "Browse", data / "Received", data / "Clipboard"};
    std::filesystem::create_directories(folders.browse);
    std::filesystem::create_directories(folders.received);
    std::filesystem::create_directories(folders.clipboard);
    putIfMissing(folders.browse / "Welcome.txt",
                 "This is the browse folder of the Kelpo demo host.\n"
                 "Download any file from here with the remote files browser;\n"
                 "files you send to the host land in its Received folder.\n");
    putIfMissing(folders.browse / "Notes" / "Ideas.txt", "- a remote desktop on one machine\n- try dragging a file onto the window\n");
    putIfMissing(folders.browse / "Notes" / "Shopping list.txt", "bread\nmilk\ncoffee\n");
    putIfMissing(folders.browse / "numbers.csv", numbers());
    putIfMissing(folders.browse / "pattern.bin", pattern());
    return folders;
}

}  // namespace kelpo::demo
