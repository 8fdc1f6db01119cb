// Symbol table order: null, the file, one section symbol per section, the
// .local labels, then (REL only) the "$label" aliases, then declared global
// and weak names, then names only referenced. Plain labels never become
// symbols: a linker that keeps local definitions in one table would see a
// `loop` of two objects as a clash.
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <new>
#include <string_view>
#include <unordered_set>

#include "qor/sdk/object.hpp"
#include "qor/sdk/token_text.hpp"

namespace qor_platform_sdk {
namespace {

// Builds one object from a Program: build() is called once, as it moves the sections out of
// program_ at its end.
class ObjectBuilder {
public:
    // With implicit_addends, relocations carry no addend of their own, so referenced labels get
    // "$" alias symbols and any nonzero addend is refused.
    ObjectBuilder(Program program, bool implicit_addends) : program_(std::move(program)) {
        object_.implicit_addends = implicit_addends;
    }

    std::expected<Object, AsmError> build(const std::string& file_name);

private:
    // Returns the new symbol's one-based index, because the null symbol at index 0 is not stored:
    // the file symbol gets 1, and sections 0 and 1 then get 2 and 3.
    std::uint32_t add(Symbol symbol) {
        object_.symbols.push_back(std::move(symbol));
        return static_cast<std::uint32_t>(object_.symbols.size());
    }
    // The symbol's type follows its label's section: a label in an executable section is a
    // function, any other label is an object.
    Symbol defined(const std::string& name, std::uint8_t binding, const Label& label) const {
        const bool code = program_.sections[label.section].executable();
        return {name, binding, code ? stt_func : stt_object, static_cast<int>(label.section), label.offset};
    }
    void add_label_aliases();
    std::expected<void, AsmError> add_relocation(const Reference& reference);
    std::uint32_t symbol_for_name(const std::string& name);

    Program program_;
    Object object_;
    // Filled before any symbol is added, because add_label_aliases and add_relocation both ask
    // whether a label name was declared.
    std::unordered_set<std::string_view> declared_;  // names in program_.declarations
    // Each name that already has a symbol, mapped to its index, so a name referenced many times
    // gets one symbol.
    std::map<std::string, std::uint32_t> by_name_;
    // The section symbol's index for each section index, used by relocations against undeclared
    // labels.
    std::vector<std::uint32_t> section_symbols_;
};

std::expected<Object, AsmError> ObjectBuilder::build(const std::string& file_name) {
    for (const Declaration& declaration : program_.declarations) declared_.insert(declaration.name);
    add({file_name, stb_local, stt_file, absolute_section, 0});
    for (std::size_t i = 0; i < program_.sections.size(); ++i) {
        section_symbols_.push_back(add({"", stb_local, stt_section, static_cast<int>(i), 0}));
    }
    // Only .local names are added here; each must name a label, else the build stops with an
    // error.
    for (const Declaration& declaration : program_.declarations) {
        if (declaration.binding != Binding::local) continue;
        auto label = program_.labels.find(declaration.name);
        if (label == program_.labels.end()) {
            return std::unexpected(AsmError{declaration.where, fmt::format(".local symbol {} is never defined; "
                                                                           "expected a label of that name",
                                                                           quoted_token(declaration.name))});
        }
        by_name_[declaration.name] = add(defined(declaration.name, stb_local, label->second));
    }
    if (object_.implicit_addends) {
        add_label_aliases();
    }
    // The index the next symbol will get. For example, the file, two sections and one local make
    // four stored symbols, so first_global is 5.
    object_.first_global = static_cast<std::uint32_t>(object_.symbols.size()) + 1;
    for (const Declaration& declaration : program_.declarations) {
        if (declaration.binding == Binding::local) continue;
        // Any declaration that is neither local nor weak binds globally.
        const std::uint8_t binding = declaration.binding == Binding::weak ? stb_weak : stb_global;
        auto label = program_.labels.find(declaration.name);
        // A declared name with no label becomes an undefined notype symbol for another object to
        // define.
        by_name_[declaration.name] = add(label == program_.labels.end()
                                             ? Symbol{declaration.name, binding, stt_notype, undefined_section, 0}
                                             : defined(declaration.name, binding, label->second));
    }
    // One relocation list per section, indexed by the reference's section.
    object_.relocations.resize(program_.sections.size());
    for (const Reference& reference : program_.references) {
        // The first reference that fails ends the build with its error.
        if (auto added = add_relocation(reference); !added) return std::unexpected(added.error());
    }
    object_.sections = std::move(program_.sections);
    return std::move(object_);
}

// Local symbols must precede the globals, so the "$label" aliases are made
// before any relocation is settled.
void ObjectBuilder::add_label_aliases() {
    // A referenced label gets an alias only if it has no symbol yet and is not declared; the
    // by_name_ check also keeps repeated references to one alias.
    for (const Reference& reference : program_.references) {
        const std::string& name = reference.target.name;
        if (by_name_.contains(name) || !program_.labels.contains(name) || declared_.contains(name)) continue;
        const Label& label = program_.labels.at(name);
        by_name_[name] = add({"$" + name, stb_local, stt_notype, static_cast<int>(label.section), label.offset});
    }
}

// A name that has no symbol yet becomes an undefined global, added after the declared names, once
// per name.
std::uint32_t ObjectBuilder::symbol_for_name(const std::string& name) {
    if (auto known = by_name_.find(name); known != by_name_.end()) return known->second;
    const std::uint32_t index = add({name, stb_global, stt_notype, undefined_section, 0});
    by_name_[name] = index;
    return index;
}

std::expected<void, AsmError> ObjectBuilder::add_relocation(const Reference& reference) {
    std::uint32_t offset = reference.offset;
    // A reference placed at a label takes that label's offset, and the label must lie in the
    // reference's own section.
    if (!reference.at_label.empty()) {
        auto label = program_.labels.find(reference.at_label);
        if (label == program_.labels.end() || label->second.section != reference.section) {
            return std::unexpected(AsmError{reference.target.where,
                                            fmt::format(".reloc at {}: expected a label of section {}",
                                                        quoted_token(reference.at_label),
                                                        shown_name(program_.sections[reference.section].name))});
        }
        offset = label->second.offset;
    }
    Relocation relocation{offset, reference.type, 0, reference.target.constant};
    const std::string& name = reference.target.name;
    auto label = program_.labels.find(name);
    bool overflow = false;
    // Without implicit addends, an undeclared label is reached through its section symbol: a label
    // at 0x40 in section 2 with constant 8 gives symbol section_symbols_[2] and addend 0x48.
    if (label != program_.labels.end() && !declared_.contains(name) && !object_.implicit_addends) {
        relocation.symbol = section_symbols_[label->second.section];
        overflow = __builtin_add_overflow(relocation.addend, label->second.offset, &relocation.addend);
    } else {
        relocation.symbol = symbol_for_name(name);
    }
    // With implicit addends, a label has its own symbol, so the addend is just the written
    // constant and must be zero.
    if (object_.implicit_addends && relocation.addend != 0) {
        return std::unexpected(AsmError{reference.target.where,
                                        fmt::format("addend {} cannot be expressed in a REL relocation; expected "
                                                    "{} alone", relocation.addend, quoted_token(name))});
    }
    // After an overflow the sum is meaningless, so the error shows the constant as written.
    if (overflow) relocation.addend = reference.target.constant;  // report the addend as written
    if (overflow || relocation.addend < INT32_MIN || relocation.addend > INT32_MAX) {
        return std::unexpected(AsmError{reference.target.where,
                                        fmt::format("addend {} does not fit the 32-bit relocation addend",
                                                    relocation.addend)});
    }
    object_.relocations[reference.section].push_back(relocation);
    return {};
}

}  // namespace

// A failed allocation anywhere in the build becomes an AsmError with no source position.
std::expected<Object, AsmError> build_object(Program program, const std::string& file_name,
                                             bool implicit_addends) {
    try {
        return ObjectBuilder(std::move(program), implicit_addends).build(file_name);
    } catch (const std::bad_alloc&) {
        return std::unexpected(AsmError{{}, "out of memory while building the symbol table"});
    }
}

}  // namespace qor_platform_sdk
