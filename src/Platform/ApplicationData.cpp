#include "Platform/ApplicationData.h"

#include <string>

#include "Platform/Platform.h"
#include "Support/Paths.h"

namespace quillstar {

namespace {

constexpr const char* kDefaultFolderName = "cn.ostrovan.app";

// The identifier names a folder of its own under the data folder, never anything else.
bool isPlainFolderName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

std::filesystem::path applicationDataFolder() {
    std::string folder = kDefaultFolderName;
    if (Platform::isInstalled() && Platform::current().bundle) {
        if (auto id = Platform::current().bundle->identifier(); id && isPlainFolderName(*id)) folder = *id;
    }
    return paths::dataHome() / folder;
}

}  // namespace quillstar
