/*
 * Translates between InjectedFault values and their setting names through one table, used both to
 * name a fault in diagnostic lines and to pick the fault a QOR_SIMULATOR_FAULT setting names.
 */
#include "fault_injection.hpp"

#include "diagnostics.hpp"
#include "quoted.hpp"

#include <array>
#include <utility>

namespace qor_sim {
namespace {

// none has no row, so fault_name falls back to "none" for it; the array size must match the row
// count.
constexpr std::array<std::pair<InjectedFault, std::string_view>, 5> names{{
    {InjectedFault::mark_never_taken, "mark-never-taken"},
    {InjectedFault::handshake_never_acknowledged, "handshake-never-acknowledged"},
    {InjectedFault::tile_never_completes, "tile-never-completes"},
    {InjectedFault::completion_not_stored, "completion-not-stored"},
    {InjectedFault::attach_refused, "attach-refused"},
}};

}  // namespace

std::string_view fault_name(InjectedFault fault) {
    for (const auto& [known, name] : names) {
        if (known == fault) return name;
    }
    return "none";
}

InjectedFault injected_fault(std::string_view setting, Diagnostics& diagnostics) {
    if (setting.empty()) return InjectedFault::none;
    std::string known;
    for (const auto& [fault, name] : names) {
        // Names match exactly, so "Mark-never-taken" is unknown; the known list is complete only
        // when no row matched, the one case that uses it.
        if (name == setting) return fault;
        known += (known.empty() ? "" : ", ") + std::string(name);
    }
    diagnostics.refuse("QOR_SIMULATOR_FAULT",
                       "unknown fault " + quoted(setting) + ", none injected (known: " + known + ")");
    return InjectedFault::none;
}

}  // namespace qor_sim
