#pragma once
#include <deque>

#include "Platform/MediaCaptureAuthorization.h"

namespace quillstar {

// A scripted status; requests wait until the test answers them.
class SimMediaCaptureAuthorization final : public MediaCaptureAuthorization {
public:
    CaptureAuthorizationStatus audioStatus() const override { return status_; }
    void requestAudioAccess(std::function<void(bool)> done) override { pending_.push_back(std::move(done)); }

    void setAudioStatus(CaptureAuthorizationStatus status) { status_ = status; }
    std::size_t pendingRequests() const { return pending_.size(); }
    // Answers the oldest request (as the system would, from any thread: here, inline).
    void answer(bool granted) {
        auto done = std::move(pending_.front());
        pending_.pop_front();
        status_ = granted ? CaptureAuthorizationStatus::Authorized : CaptureAuthorizationStatus::Denied;
        done(granted);
    }

private:
    CaptureAuthorizationStatus status_ = CaptureAuthorizationStatus::Authorized;
    std::deque<std::function<void(bool)>> pending_;
};

}  // namespace quillstar
