#pragma once
// The notice that the signed-in account is gone. Whoever signs the user out posts it on the
// default notification centre (with its web view as object, or none); the LAN printer bridge
// observes it from every sender and closes every printer session with all that belongs to it.

#include <string>

namespace quillstar {

inline const std::string& printerLanLogoutNotification() {
    static const std::string name = "FernhillPrinterLanLogout";
    return name;
}

}  // namespace quillstar
