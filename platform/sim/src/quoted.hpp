// Texts from outside (paths, setting values) in the simulator's own lines,
// shown by the rule the host software follows for every path it names, so
// that a control character or a stray byte never reaches the terminal or a
// trace line raw. The simulator shares no code with the host libraries, so
// it keeps its own copy of that rule.
#pragma once

#include <string>
#include <string_view>

namespace qor_sim {

// The text in double quotes: \" \\ \n \r \t \0, other control characters
// (C0, DEL, C1) as \u{hex} of the code point, each byte that is not part of a
// well-formed UTF-8 character as \xhh; everything else, UTF-8 included, as it
// is. So "\u{9b}" is the character U+009B and "\x9b" a lone byte 0x9B.
std::string quoted(std::string_view text);

}  // namespace qor_sim
