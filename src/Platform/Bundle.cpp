/*
 * Reads a bundle's dictionary and finds its resource files; identifier() and relayHost() go
 * through infoString(), so a non-text value counts as absent.
 */
#include "Platform/Bundle.h"

namespace quillstar {

std::optional<std::string> Bundle::identifier() const { return infoString("CFBundleIdentifier"); }

std::optional<std::string> Bundle::infoString(const std::string& key) const {
    auto& info = infoDictionary();
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    if (auto* s = it->second.asString()) return *s;
    return std::nullopt;
}

std::optional<std::filesystem::path> Bundle::resource(const std::string& name, const std::string& ext,
                                                      const std::string& subdirectory) const {
    auto path = resourcesPath();
    if (!subdirectory.empty()) path /= subdirectory;
    // An empty `ext` adds no dot: "icon" with "png" gives "icon.png", with "" just "icon".
    path /= ext.empty() ? name : name + "." + ext;
    // With an error code passed, a path that cannot be examined gives nullopt instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

std::optional<std::string> relayHost(const Bundle& bundle) {
    auto host = bundle.infoString(kRelayHostInfoKey);
    if (!host || host->empty()) return std::nullopt;
    return host;
}

FolderBundle::FolderBundle(std::filesystem::path folder) : folder_(std::move(folder)) {
    // When the file yields no dictionary, `info_` stays empty and later lookups give nullopt.
    if (auto info = PropertyValue::readFile(folder_ / "Info.plist"); info && info->asDictionary())
        info_ = *info->asDictionary();
}

}  // namespace quillstar
