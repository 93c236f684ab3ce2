#pragma once
// The workbench service's environment: the application's own, with "HOME" set to the
// application's home folder, `SALTGROVE_OPENSSH_DIR` to the user's ".ssh" and, when one is
// readable, `SALTGROVE_SIMULATION_SSH_CONFIG`. When the application's home is not the user's,
// the user's fleet known-hosts files are first copied into it (never following links, never
// replacing, only small files of the user's own that name exactly their host, written 0600).
//
// The application's home is `$HOME`; the user's is the password database's entry for the real
// user id. Nothing here reports an error: what cannot be read or copied is left out.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillstar {

using ServiceEnvironment = std::map<std::string, std::string>;

struct ServiceEnvironmentInputs {
    ServiceEnvironment base;                       // the application's own environment
    std::filesystem::path applicationHome;         // "HOME" for the service
    std::optional<std::filesystem::path> userHome;  // none: no entry, or an entry without home
};

// This process's inputs: its environment, `$HOME` and the password entry of `getuid()`.
ServiceEnvironmentInputs currentServiceEnvironmentInputs();

// May copy fleet files as a side effect.
ServiceEnvironment serviceEnvironment();
ServiceEnvironment serviceEnvironment(const ServiceEnvironmentInputs& inputs);

// From "<userHome>/.copperfen/fleet-ssh" to "<applicationHome>/.copperfen/fleet-ssh".
void syncFleetKnownHosts(const std::filesystem::path& userHome, const std::filesystem::path& applicationHome);

// The lexically normal form without a trailing slash ("/home/a/" and "/home/./a" are "/home/a").
std::string standardisedPath(const std::filesystem::path& path);

}  // namespace quillstar
