// The system's type registry as GIO reads it from the shared MIME database.

#include <gtest/gtest.h>

#include "Platform/Gtk/GioTypeRegistry.h"
#include "Quillstar/LocalServer/LocalWebServer.h"

namespace quillstar {
namespace {

TEST(GioTypeRegistry, KnownAndUnknownExtensions) {
    GioTypeRegistry registry;
    EXPECT_EQ(registry.preferredMimeType("svg"), "image/svg+xml");
    EXPECT_EQ(registry.preferredMimeType("md"), "text/markdown");
    EXPECT_EQ(registry.preferredMimeType("qqqzz"), std::nullopt);
    EXPECT_EQ(registry.preferredMimeType("bin"), std::nullopt);  // generic data counts as nothing
    EXPECT_EQ(registry.preferredMimeType(""), std::nullopt);
    EXPECT_EQ(registry.preferredMimeType("a/b"), std::nullopt);
}

TEST(GioTypeRegistry, ServesAfterTheServersOwnTable) {
    GioTypeRegistry registry;
    EXPECT_EQ(mimeTypeForPathExtension("SVG", &registry), "image/svg+xml");
    EXPECT_EQ(mimeTypeForPathExtension("heic", &registry), "image/heic");  // the table, not GIO's image/heif
    EXPECT_EQ(mimeTypeForPathExtension("qqqzz", &registry), "application/octet-stream");
}

}  // namespace
}  // namespace quillstar
