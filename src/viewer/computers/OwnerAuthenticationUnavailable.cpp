// Until the desktop's means are wired in, every authentication fails: nothing is approved unproven.
#include "viewer/computers/OwnerAuthentication.hpp"

namespace kelpo::viewer {
namespace {

class Unavailable final : public OwnerAuthentication {
public:
    void authenticate(const QString&, QWidget*, Reply reply) override { reply(false); }
};

}  // namespace

std::shared_ptr<OwnerAuthentication> OwnerAuthentication::system() { return std::make_shared<Unavailable>(); }

}  // namespace kelpo::viewer
