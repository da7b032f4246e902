// The viewer's signed-in session file (account.json): whatever it holds, the client starts with a
// session read from it or with none, and never fails.

#include <cstdlib>

#include "core/account/AccountClient.hpp"
#include "support/FuzzStream.hpp"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    fuzz::writeFile(scratch.path() / AccountClient::fileName, ByteView(data, size));
    const AccountClient client(scratch.path());
    if (const auto session = client.session()) (void)nlohmann::json(*session).dump();
    return 0;
}
