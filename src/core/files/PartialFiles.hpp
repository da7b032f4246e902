#pragma once
// Partial files: the hidden files ".<name>.<id>.kelpopart" that received bytes are written to until a
// file is complete. Every transfer of this process claims its partial file for as long as it lives, so
// cleaning a folder of stale ones (left by a receiver that was killed) never touches one in use.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelpo {

/// The partial file's name for a cleaned file name and a transfer id.
std::string partialFileName(const std::string& name, uint32_t id);

/// Marks a partial file as in use by this process while the claim lives. Safe from any thread.
class PartialClaim {
public:
    PartialClaim() = default;
    explicit PartialClaim(const std::filesystem::path& partial);
    PartialClaim(PartialClaim&& other) noexcept;
    PartialClaim& operator=(PartialClaim&& other) noexcept;
    PartialClaim(const PartialClaim&) = delete;
    PartialClaim& operator=(const PartialClaim&) = delete;
    ~PartialClaim();

private:
    void release() noexcept;

    std::filesystem::path partial_;
};

/// Deletes the regular files directly in `folder` whose names have the partial-file form and that no
/// claim of this process holds. Failures (an unreadable folder, a file that cannot be deleted) are
/// skipped. Safe from any thread.
void removeStalePartialFiles(const std::filesystem::path& folder);

}  // namespace kelpo
