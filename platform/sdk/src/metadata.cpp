// Keys keep their written order; arrays follow the object's own order.
// Section symbols carry their section's name here, since their ELF name is
// empty.
#include "qor/sdk/metadata.hpp"

#include <fmt/format.h>

#include <new>
#include <nlohmann/json.hpp>

#include "qor/sdk/limits.hpp"

namespace qor_platform_sdk {
namespace {

using Json = nlohmann::ordered_json;

// The symbol's section number indexes sections directly, so for a section symbol it must be a real
// section index.
std::string symbol_name(const Object& object, const Symbol& symbol) {
    return symbol.type == stt_section ? object.sections[symbol.section].name : symbol.name;
}

// Any binding other than local or weak is written as global.
std::string binding_name(std::uint8_t binding) {
    return binding == stb_local ? "local" : binding == stb_weak ? "weak" : "global";
}

// Any type not listed is written as "notype".
std::string type_name(std::uint8_t type) {
    switch (type) {
        case stt_func: return "func";
        case stt_object: return "object";
        case stt_section: return "section";
        case stt_file: return "file";
        default: return "notype";
    }
}

// The special undefined and absolute numbers are checked first, since they are not indexes into
// sections.
std::string section_of(const Object& object, const Symbol& symbol) {
    if (symbol.section == undefined_section) return "UNDEF";
    if (symbol.section == absolute_section) return "ABS";
    return object.sections[symbol.section].name;
}

// Compact output (indent -1) with non-ASCII kept as is; invalid UTF-8 is replaced instead of
// making dump throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The document as one line, written an element at a time so that no tree of
// the whole is ever held, and refused past its limit as it grows.
class MetadataText {
public:
    using Added = std::expected<void, std::string>;

    // Checks before appending, so text_ never passes max_metadata_size and a refused piece leaves
    // the text unchanged.
    Added add(std::string_view piece) {
        if (text_.size() + piece.size() > max_metadata_size) {
            return std::unexpected(fmt::format("the metadata would be larger than {:#x} bytes, its limit",
                                               max_metadata_size));
        }
        text_ += piece;
        return {};
    }
    // A comma goes before each element but the first of the open array.
    Added element(const Json& value) {
        if (auto added = add(first_in_array_ ? "" : ","); !added) return added;
        first_in_array_ = false;
        return add(dump(value));
    }
    // Ends the open array and adds what follows it.
    Added close_array(std::string_view next) {
        // Resets the flag so the first element of the next array gets no comma.
        first_in_array_ = true;
        return add("]" + std::string(next));
    }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    bool first_in_array_ = true;
};

}  // namespace

// Writes the head object's fields, then the sections, symbols and relocations arrays in that
// order, each opened by the previous close_array and closed by the next. Any size or memory
// failure stops the writing and returns its message.
std::expected<std::string, std::string> metadata_json(const Object& object, const std::string& source,
                                                      const std::vector<std::string>& defines) {
    try {
        MetadataText text;
        Json head = {{"tool", "sorc"}, {"version", 1}, {"target", "qor21"}, {"source", source}, {"defines", defines}};
        std::string opening = dump(head);
        // The head dumps as one object ending in '}'; dropping that brace leaves it open so that
        // `,"sections":[` continues it.
        opening.pop_back();  // the closing brace: the arrays follow
        if (auto added = text.add(opening + ",\"sections\":["); !added) return std::unexpected(added.error());
        for (const Section& section : object.sections) {
            auto added = text.element({{"name", section.name},
                                       {"type", section.nobits ? "nobits" : "progbits"},
                                       {"flags", section_flag_letters(section.flags)},
                                       {"align", section.align},
                                       {"size", section.size()}});
            if (!added) return std::unexpected(added.error());
        }
        if (auto added = text.close_array(",\"symbols\":["); !added) return std::unexpected(added.error());
        for (const Symbol& symbol : object.symbols) {
            auto added = text.element({{"name", symbol_name(object, symbol)},
                                       {"binding", binding_name(symbol.binding)},
                                       {"type", type_name(symbol.type)},
                                       {"section", section_of(object, symbol)},
                                       {"value", symbol.value}});
            if (!added) return std::unexpected(added.error());
        }
        if (auto added = text.close_array(",\"relocations\":["); !added) return std::unexpected(added.error());
        // Relocations are held per section, at the same index as their section.
        for (std::size_t i = 0; i < object.sections.size(); ++i) {
            for (const Relocation& relocation : object.relocations[i]) {
                // relocation.symbol counts from 1: symbol 1 is object.symbols[0].
                auto added = text.element({{"section", object.sections[i].name},
                                           {"offset", relocation.offset},
                                           {"type", relocation.type},
                                           {"symbol", symbol_name(object, object.symbols[relocation.symbol - 1])},
                                           {"addend", relocation.addend}});
                if (!added) return std::unexpected(added.error());
            }
        }
        // Closes the relocations array and then the whole object, ending the text with a newline.
        if (auto added = text.close_array("}\n"); !added) return std::unexpected(added.error());
        return text.take();
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory while writing the metadata"));
    }
}

}  // namespace qor_platform_sdk
