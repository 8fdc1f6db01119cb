// Keys keep their written order; arrays follow the object's own order.
// Section symbols carry their section's name here, since their ELF name is
// empty.
#include "qor/sdk/metadata.hpp"

#include <nlohmann/json.hpp>

namespace qor_platform_sdk {
namespace {

using Json = nlohmann::ordered_json;

std::string symbol_name(const Object& object, const Symbol& symbol) {
    return symbol.type == stt_section ? object.sections[symbol.section].name : symbol.name;
}

std::string binding_name(std::uint8_t binding) {
    return binding == stb_local ? "local" : binding == stb_weak ? "weak" : "global";
}

std::string type_name(std::uint8_t type) {
    switch (type) {
        case stt_func: return "func";
        case stt_object: return "object";
        case stt_section: return "section";
        case stt_file: return "file";
        default: return "notype";
    }
}

std::string section_of(const Object& object, const Symbol& symbol) {
    if (symbol.section == undefined_section) return "UNDEF";
    if (symbol.section == absolute_section) return "ABS";
    return object.sections[symbol.section].name;
}

}  // namespace

std::string metadata_json(const Object& object, const std::string& source, const std::vector<std::string>& defines) {
    Json sections = Json::array();
    for (const Section& section : object.sections) {
        sections.push_back({{"name", section.name},
                            {"type", section.nobits ? "nobits" : "progbits"},
                            {"flags", section_flag_letters(section.flags)},
                            {"align", section.align},
                            {"size", section.size()}});
    }
    Json symbols = Json::array();
    for (const Symbol& symbol : object.symbols) {
        symbols.push_back({{"name", symbol_name(object, symbol)},
                           {"binding", binding_name(symbol.binding)},
                           {"type", type_name(symbol.type)},
                           {"section", section_of(object, symbol)},
                           {"value", symbol.value}});
    }
    Json relocations = Json::array();
    for (std::size_t i = 0; i < object.sections.size(); ++i) {
        for (const Relocation& relocation : object.relocations[i]) {
            relocations.push_back({{"section", object.sections[i].name},
                                   {"offset", relocation.offset},
                                   {"type", relocation.type},
                                   {"symbol", symbol_name(object, object.symbols[relocation.symbol - 1])},
                                   {"addend", relocation.addend}});
        }
    }
    Json document = {{"tool", "sorc"},           {"version", 1},           {"target", "qor21"},
                     {"source", source},         {"defines", defines},     {"sections", sections},
                     {"symbols", symbols},       {"relocations", relocations}};
    return document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qor_platform_sdk
