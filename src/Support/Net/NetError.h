#pragma once
// A failure of a socket operation, kept by meaning (the kind) with the system's own text.

#include <string>

namespace quillstar::net {

struct NetError {
    enum class Kind {
        AddressInUse,  // the local address is taken (EADDRINUSE)
        Cancelled,     // the operation was cut short by a cancel
        Other,
    };
    Kind kind = Kind::Other;
    int code = 0;             // the system's error number, 0 when there is none
    std::string description;  // the system's text for it

    bool isAddressInUse() const { return kind == Kind::AddressInUse; }
};

}  // namespace quillstar::net
