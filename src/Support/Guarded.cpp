#include "Support/Guarded.h"

#include <exception>

#include "Support/Logger.h"

namespace quillstar::detail {

void logEscapedException(const char* where) noexcept {
    try {
        Logger log("cn.ostrovan.app", "Guarded");
        const char* at = where ? where : "?";
        try {
            throw;
        } catch (const std::exception& e) {
            log.error("%{public}s 抛出未处理的异常: %{public}s", {at, e.what()});
        } catch (...) {
            log.error("%{public}s 抛出未处理的异常", {at});
        }
    } catch (...) {
        // Logging itself failed (out of memory); nothing more can be done from here.
    }
}

}  // namespace quillstar::detail
