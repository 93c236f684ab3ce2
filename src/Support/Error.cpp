/*
 * Turns errors into text and recognises cancellation, rethrowing a stored exception so that the
 * catch clauses can sort it by type.
 */
#include "Support/Error.h"

namespace quillstar {

const char* Error::what() const noexcept {
    try {
        // Kept in a member because the returned pointer must outlive this call; the next what() on
        // this object rewrites it.
        what_ = description();
    } catch (...) {
        return "error";
    }
    return what_.c_str();
}

std::string describe(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace quillstar
