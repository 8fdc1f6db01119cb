/*
 * Keeps a fixed table of assembly forms, one per mnemonic, and looks them up by name. An alias
 * shares another entry's op and differs only in its shapes and fixed operands, so `mov rD, rS`
 * encodes as addi with a trailing 0 and `j L` as brz r15, L.
 */
#include "instruction_forms.hpp"

#include <array>

namespace qor_platform_sdk {
namespace {

using qor_platform_isa::Op;

// Sends and PIC/XPIC delays have no form: they exist only as `.word`.
const std::array<InstructionForm, 19> forms{{
    {"setzi", Op::setzi, "ri", "setzi rD, EXPR", {}, {}},
    {"br", Op::br, "r", "br rS", {}, {}},
    {"ret", Op::br, "r", "ret rS", {}, {}},
    {"put", Op::put, "nr", "put SPECIAL, rS", {}, {}},
    {"get", Op::get, "rn", "get rD, SPECIAL", {}, {}},
    {"sync", Op::sync, "n", "sync N", {}, {}},
    {"sans", Op::sans, "n", "sans N", {}, {}},
    {"delay", Op::delay, "n", "delay N", {}, {}},
    {"ld32", Op::ld32, "rm", "ld32 rD, [rB + rI + OFFSET]", {}, {}},
    {"st32", Op::st32, "mr", "st32 [rB + rI + OFFSET], rS", {}, {}},
    {"add", Op::add, "rrr", "add rD, rA, rB", {}, {}},
    {"addi", Op::addi, "rrn", "addi rD, rA, IMM", {}, {}},
    {"mov", Op::addi, "rr", "mov rD, rS", {}, {0}},
    {"brz", Op::brz, "rt", "brz rC, EXPR", {}, {}},
    {"brnz", Op::brnz, "rt", "brnz rC, EXPR", {}, {}},
    {"call", Op::call, "rt", "call rL, EXPR", {}, {}},
    {"j", Op::brz, "t", "j EXPR", {15}, {}},
    {"nop", Op::nop, "", "nop", {}, {}},
    {"stop", Op::stop_2, "n", "stop 2|3", {}, {}},
}};

}  // namespace

// Linear search over the 19 entries, first match wins; an unknown mnemonic gives nullptr, which
// the parser reports as an unknown instruction.
const InstructionForm* find_form(std::string_view mnemonic) {
    for (const InstructionForm& form : forms) {
        if (form.mnemonic == mnemonic) return &form;
    }
    return nullptr;
}

}  // namespace qor_platform_sdk
