#pragma once
// A minimal workbench service for tests of the page side: a shell script that takes the
// secrets line, keeps a copy of it beside itself ("received-secrets"), announces a workspace
// listener and an ssh listener (nobody listens on them) with realms made from its process id,
// and stays until its standard input closes.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Quillstar/Account/SaltgroveRuntime.h"

namespace quillstar::test {

inline constexpr int kWorkspaceListenerPort = 40001;
inline constexpr int kSshListenerPort = 40002;

// Writes the service below `resources` where the runtime looks for it; returns its path.
inline std::filesystem::path writeWorkbenchService(const std::filesystem::path& resources) {
    std::filesystem::path file = resources / SaltgroveRuntime::kExecutablePath;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::trunc);
    out << "#!/bin/sh\n"
           "IFS= read -r secrets || exit 1\n"
           "printf '%s\\n' \"$secrets\" > ./received-secrets\n"
           "workspace=$(printf 'saltgrove-%032x' $$)\n"
           "ssh=$(printf 'saltgrove-%032x' $(($$ + 65536)))\n"
           "printf '{\"type\":\"saltgrove:ready\",\"url\":\"http://127.0.0.1:"
        << kWorkspaceListenerPort
        << "/workspace/\",\"access\":[{\"role\":\"workspace\",\"port\":" << kWorkspaceListenerPort
        << ",\"realm\":\"%s\"},{\"role\":\"ssh\",\"port\":" << kSshListenerPort
        << ",\"realm\":\"%s\"}]}\\n' \"$workspace\" \"$ssh\"\n"
           "exec /bin/cat >/dev/null\n";
    out.close();
    ::chmod(file.c_str(), 0755);
    return file;
}

// The realm the script announces for the ssh listener, from its workspace realm.
inline std::string sshRealmOf(const std::string& workspaceRealm) {
    unsigned long long pid = std::stoull(workspaceRealm.substr(std::string("saltgrove-").size()), nullptr, 16);
    char text[64];
    std::snprintf(text, sizeof text, "saltgrove-%032llx", pid + 65536);
    return text;
}

}  // namespace quillstar::test
