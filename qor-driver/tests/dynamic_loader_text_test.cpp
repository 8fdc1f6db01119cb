// The dynamic loader's text as a failure shows it: it names the library
// first, or a dependency, and may repeat the library's name later on; no
// control character of any of them reaches the message raw.
#include "dynamic_loader_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qor_driver::detail::shown_loader_text;

TEST(DynamicLoaderText, NamesTheLibraryQuotedAndNothingRaw) {
  const struct {
    const char* label;
    std::string path;
    std::string text;
    std::string shown;
  } cases[] = {
      {"missing file", "/p/sim.so", "/p/sim.so: cannot open shared object file: No such file or directory",
       R"("/p/sim.so": cannot open shared object file: No such file or directory)"},
      {"newline and ESC in the name", "/p/a\nFORGED\x1b[31m.so", "/p/a\nFORGED\x1b[31m.so: file too short",
       R"("/p/a\nFORGED\u{1b}[31m.so": file too short)"},
      {"U+009B and a lone 0x9B in the name", "/p/\xc2\x9b\x9b.so", "/p/\xc2\x9b\x9b.so: invalid ELF header",
       R"("/p/\u{9b}\x9b.so": invalid ELF header)"},
      {"control character after the name", "/p/sim.so", "/p/sim.so: undefined symbol: \x1b[2Jx",
       R"("/p/sim.so": "undefined symbol: \u{1b}[2Jx")"},
      {"a dependency with a control character", "/p/sim.so",
       "libdep\n.so: cannot open shared object file: No such file or directory",
       R"("libdep\n.so: cannot open shared object file: No such file or directory")"},
      {"the name at the end", "/p/a\nb.so", "/lib/libc.so.6: version `GLIBC_9' not found (required by /p/a\nb.so)",
       R"text("/lib/libc.so.6: version `GLIBC_9' not found (required by /p/a\nb.so)")text"},
      // Guards: a plain text that does not start with the name stands as the
      // loader wrote it.
      {"a dependency", "/p/sim.so", "libdep.so: cannot open shared object file: No such file or directory",
       "libdep.so: cannot open shared object file: No such file or directory"},
      {"a longer name", "/p/sim", "/p/sim.so: file too short", "/p/sim.so: file too short"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_loader_text(c.path, c.text), c.shown) << c.label;
}

}  // namespace
