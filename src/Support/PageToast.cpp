/*
 * Builds one guarded script call, the title passed through as a JSON literal so quotes cannot end
 * it.
 */
#include "Support/PageToast.h"

#include "Support/Json.h"

namespace quillstar {

std::string pageToastScript(std::string_view title) {
    return "window.uni && window.uni.showToast && window.uni.showToast({title:" + json::stringLiteral(title) +
           ",icon:'none',duration:3000})";
}

}  // namespace quillstar
