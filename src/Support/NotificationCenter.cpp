#include "Support/NotificationCenter.h"

namespace quillstar {

// One list for every name: posts are rare and observers few, and a single list keeps the order
// of addition across names and gives the list's re-entrancy rule as it is.
struct NotificationCenter::Impl {
    CallbackList<const Notification&> observers;
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers' connections may be let go at any point of the exit.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

NotificationCenter::NotificationCenter() : impl_(std::make_shared<Impl>()) {}

NotificationCenter::~NotificationCenter() = default;

Connection NotificationCenter::addObserver(const std::string& name, const void* sender,
                                           std::function<void(const Notification&)> observer) {
    return impl_->observers.subscribe(
        [name, sender, observer = std::move(observer)](const Notification& notification) {
            if (notification.name != name) return;
            if (sender && notification.object != sender) return;
            observer(notification);
        });
}

void NotificationCenter::post(const std::string& name, const void* object) {
    // Not kept alive for the pass: an observer that destroys the centre ends it, as the list's
    // rule says.
    const Notification notification{name, object};
    impl_->observers.notify(notification);
}

}  // namespace quillstar
