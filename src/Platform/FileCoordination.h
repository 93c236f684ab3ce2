#pragma once
// A second, coordinated attempt at reading a file the application was refused.

#include <filesystem>
#include <functional>

namespace quillstar {

class FileCoordinator {
public:
    enum class Result {
        ran,        // the accessor ran (with the path the coordinator chose)
        notRun,     // the coordinator could not give access; the first failure stands
        cancelled,  // the user cancelled the coordinated read
    };
    virtual ~FileCoordinator() = default;
    // Any thread. Runs `accessor` at most once, before it returns.
    virtual Result coordinateReading(const std::filesystem::path& path,
                                     const std::function<void(const std::filesystem::path&)>& accessor) = 0;
};

}  // namespace quillstar
