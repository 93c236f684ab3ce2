#pragma once
// The application's own folder for data it keeps between runs.

#include <filesystem>

namespace quillstar {

// "$XDG_DATA_HOME/<bundle identifier>" (~/.local/share when XDG_DATA_HOME is unset or relative).
// The identifier counts only when a platform is installed and it is a plain folder name;
// otherwise the folder is "cn.ostrovan.app". Nothing is created.
std::filesystem::path applicationDataFolder();

}  // namespace quillstar
