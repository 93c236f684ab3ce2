#pragma once
// Named notifications inside the process, the way one subsystem tells others of an event
// without knowing them (the sign-in bridge tells the printer bridge that the account is gone).
//
//   auto c = NotificationCenter::defaultCenter().addObserver(
//       "FernhillPrinterLanLogout", nullptr, [](const Notification& n) { closeSessions(); });
//   NotificationCenter::defaultCenter().post("FernhillPrinterLanLogout", view.get());
//
// Observers run synchronously inside `post`, in the order they were added, under
// CallbackList's rule (an observer may add or remove observers while it runs). The object is
// opaque: compared by address, never dereferenced here. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Support/CallbackList.h"

namespace quillstar {

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender, or none
};

class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Observes `name` from `sender` only, or from every sender when `sender` is null. The
    // observation ends when the connection goes.
    Connection addObserver(const std::string& name, const void* sender, std::function<void(const Notification&)> observer);
    void post(const std::string& name, const void* object = nullptr);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillstar
