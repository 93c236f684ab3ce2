#pragma once
// The system's authorisation for this application to capture audio (the microphone).

#include <functional>

namespace quillstar {

enum class CaptureAuthorizationStatus { NotDetermined, Restricted, Denied, Authorized };

class MediaCaptureAuthorization {
public:
    virtual ~MediaCaptureAuthorization() = default;
    virtual CaptureAuthorizationStatus audioStatus() const = 0;
    // Asks the user (or the system) once; `done` may run on any thread.
    virtual void requestAudioAccess(std::function<void(bool granted)> done) = 0;
};

}  // namespace quillstar
