#pragma once
// A file coordinator whose answer the test chooses: it gives no access (the default), runs the
// accessor with another path, or reports that the user cancelled. Any thread.

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/FileCoordination.h"

namespace quillstar {

class SimFileCoordinator final : public FileCoordinator {
public:
    Result coordinateReading(const std::filesystem::path& path,
                             const std::function<void(const std::filesystem::path&)>& accessor) override;

    // What the next calls do.
    void giveNoAccess();
    void redirect(std::filesystem::path path);
    void cancel();

    int callCount() const;
    // The paths asked about, oldest first.
    std::vector<std::filesystem::path> requestedPaths() const;

private:
    mutable std::mutex mutex_;
    Result answer_ = Result::notRun;
    std::optional<std::filesystem::path> redirect_;
    std::vector<std::filesystem::path> requested_;
};

}  // namespace quillstar
