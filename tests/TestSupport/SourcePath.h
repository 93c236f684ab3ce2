#pragma once
// Files of the source tree that tests run or read (fixture scripts, pages, programs).
//
//   auto script = test::sourcePath("tests/Gtk/fixtures/fake-logind.py");

#include <filesystem>
#include <string_view>

namespace quillstar::test {

// `relative` under the source tree: $QUILLSTAR_SOURCE_DIR when set (CTest sets it), else the
// tree this program was built from.
std::filesystem::path sourcePath(std::string_view relative);

}  // namespace quillstar::test
