// The assembly forms of the tile instructions: operand shapes per mnemonic,
// including the aliases `ret`, `mov` and `j`.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "qor/isa/instruction.hpp"

namespace qor_platform_sdk {

// Operand shapes: 'r' register, 'n' number, 'i' setzi immediate (a number or
// a name, relocated with type 3), 't' branch target (a number or a name,
// relocated with type 8), 'm' memory operand (base, index, offset).
struct InstructionForm {
    std::string_view mnemonic;
    qor_platform_isa::Op op;
    std::string_view shapes;
    std::string_view syntax;                 // for messages
    std::vector<std::int64_t> leading;       // fixed operands before the written ones (j: r15)
    std::vector<std::int64_t> trailing;      // fixed operands after them (mov: 0)
};

const InstructionForm* find_form(std::string_view mnemonic);

}  // namespace qor_platform_sdk
