#pragma once
// The one check every private list file gets: whatever the file holds loads as a list or as empty, and
// once saved (dates lose their fractions) the list survives further saves and loads unchanged.

#include <cstdlib>
#include <vector>

#include "core/trust/JSONListFile.hpp"
#include "support/FuzzStream.hpp"

namespace kelpo::fuzz {

/// Writes the input as the file `name` in a scratch folder, loads it, hands the list to `use` (the
/// operations run on a loaded list), then saves and loads it as above; aborts on a broken promise.
template <class T, class Use>
void checkListFile(ByteView input, const char* name, Use use) {
    static const Scratch scratch;
    scratch.clear();
    const JSONListFile<T> file(scratch.path() / name);
    writeFile(file.url(), input);

    const std::vector<T> list = file.load();
    use(list);
    try {
        file.save(list);
    } catch (const nlohmann::json::exception&) {
        return;  // text that is not UTF-8 cannot be written back
    }
    const std::vector<T> saved = file.load();
    if (saved.size() != list.size()) std::abort();
    file.save(saved);
    if (file.load() != saved) std::abort();
}

}  // namespace kelpo::fuzz
