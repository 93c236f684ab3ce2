#pragma once
// Whether the machine has a network connection at all (not whether a given host answers).
// Main thread only.

#include <functional>

#include "Support/CallbackList.h"

namespace quillstar {

class NetworkMonitor {
public:
    virtual ~NetworkMonitor() = default;
    virtual bool isNetworkAvailable() const = 0;
    // Called with the new answer each time it changes, until the connection goes.
    virtual Connection onChange(std::function<void(bool)> listener) = 0;
};

}  // namespace quillstar
