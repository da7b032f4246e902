#pragma once
// Checks the password of the user running this process through PAM.

#include <string>

namespace kelpo {

/// True only when the PAM service `service` accepts `password` as the password of the user this process
/// runs as (found by its real user id, never by the environment) and the account is usable: both
/// authentication and account management succeed, and an empty password is refused. Any error, an
/// unknown user or a module asking for more than the one password gives false. Blocks (PAM delays a
/// refusal by about two seconds), so call it off the main thread; safe from any thread. It keeps no copy
/// of the password: the copy handed to PAM is overwritten before it is freed. The caller wipes its own.
/// `configDirectory`, when not empty, is a folder of service files read in place of the system's (tests).
bool ownPasswordMatches(const std::string& service, const std::string& password,
                        const std::string& configDirectory = {});

}  // namespace kelpo
