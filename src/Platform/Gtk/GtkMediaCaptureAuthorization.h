#pragma once
// Audio capture needs no per-application grant on the Linux desktop: the sound server lets any
// process of the user record, so the status is always Authorized and a request is granted.

#include "Platform/MediaCaptureAuthorization.h"

namespace quillstar::gtk {

class GtkMediaCaptureAuthorization final : public MediaCaptureAuthorization {
public:
    CaptureAuthorizationStatus audioStatus() const override { return CaptureAuthorizationStatus::Authorized; }
    void requestAudioAccess(std::function<void(bool)> done) override {
        if (done) done(true);
    }
};

}  // namespace quillstar::gtk
