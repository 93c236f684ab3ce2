#pragma once
// Loggers of the application: the bundle's identifier as subsystem ("cn.ostrovan.app" without one).

#include "Platform/Platform.h"
#include "Support/Logger.h"

namespace quillstar {

inline Logger makeAppLogger(const char* category) {
    std::string subsystem = "cn.ostrovan.app";
    if (Platform::isInstalled() && Platform::current().bundle)
        subsystem = Platform::current().bundle->identifier().value_or(subsystem);
    return Logger(subsystem, category);
}

}  // namespace quillstar
