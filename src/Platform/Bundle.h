#pragma once
// The installed application bundle: its resources folder and its information dictionary.

#include <filesystem>
#include <optional>
#include <string>

#include "Support/PropertyValue.h"

namespace quillstar {

// The Info.plist key of the relay host: the deployment's host behind the computer-control
// relay link and the knowledge-base originals.
inline constexpr const char* kRelayHostInfoKey = "FernhillRelayHost";

class Bundle {
public:
    virtual ~Bundle() = default;
    // The folder holding "www", "Info.plist" and the helpers.
    virtual std::filesystem::path resourcesPath() const = 0;
    // The information dictionary; empty when the bundle has none.
    virtual const PropertyValue::Dictionary& infoDictionary() const = 0;

    std::optional<std::string> identifier() const;
    std::optional<std::string> infoString(const std::string& key) const;
    // The resource "<name>.<ext>" in `subdirectory`, when it exists as a regular file.
    std::optional<std::filesystem::path> resource(const std::string& name, const std::string& ext,
                                                  const std::string& subdirectory = {}) const;
};

// A bundle read from a folder: "<folder>/Info.plist" and the folder itself as resources.
class FolderBundle final : public Bundle {
public:
    explicit FolderBundle(std::filesystem::path folder);
    std::filesystem::path resourcesPath() const override { return folder_; }
    const PropertyValue::Dictionary& infoDictionary() const override { return info_; }

private:
    std::filesystem::path folder_;
    PropertyValue::Dictionary info_;
};

// The relay host the bundle names; nothing when the key is absent, empty or not a text.
std::optional<std::string> relayHost(const Bundle& bundle);

}  // namespace quillstar
