// The account service's answers: any body is read as the session, a computer list and an access-request
// list the way the client reads them, failing only with JSON errors; what reads can be shown.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/AccountRecords.hpp"

using namespace kelpo;

namespace {

template <class T, class Use>
void read(const nlohmann::json& json, Use use) {
    try {
        use(json.get<T>());
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
    if (json.is_discarded()) return 0;
    read<AccountSession>(json, [](const AccountSession&) {});
    read<std::vector<AccountComputer>>(json, [](const std::vector<AccountComputer>& computers) {
        for (const auto& computer : computers) {
            (void)computer.fingerprintData();
            (void)computer.emailApprovalUntilText();
        }
    });
    read<std::vector<AccessRequest>>(json, [](const std::vector<AccessRequest>&) {});
    return 0;
}
