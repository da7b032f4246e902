// The account service's answers as the client reads them: any body is read as a computers answer, an
// access-requests answer, one access request and a stored session, failing only with JSON errors, and
// as the body of a failed answer, whose text never fails and is never blank; what reads can be shown.

#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/AccountClient.hpp"
#include "core/account/AccountRecords.hpp"
#include "core/platform/Text.hpp"

using namespace kelpo;

namespace {

template <class Read>
void tolerate(Read read) {
    try {
        read();
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView answer(data, size);
    tolerate([&] {
        for (const auto& computer : AccountClient::computersIn(answer)) {
            (void)computer.fingerprintData();
            (void)computer.emailApprovalUntilText();
        }
    });
    tolerate([&] { (void)AccountClient::requestsIn(answer); });
    tolerate([&] { (void)AccountClient::requestIn(answer); });
    tolerate([&] {
        (void)nlohmann::json::parse(answer.begin(), answer.end()).get<AccountSession>();
    });
    if (isBlank(AccountClient::failureMessage(answer, "accounts.example", 400))) std::abort();
    return 0;
}
