// Run diagnostics: two one-line descriptions of the device that accompany a
// failed run (and the DEBUG events of a successful one). They read the device
// through the tile debug interface and never fail: a read that fails is
// written into the text in its place.
#pragma once

#include <qor/driver/device.hpp>
#include <qor/package/application.hpp>

#include <string>

namespace qor_runtime {

// Supervisor state counts over every tile image, with up to eight sample
// tiles per state, the failed state reads, and the program counters and
// milestone words of the first eight tile images:
// "0=0 [], 1=0 [], 2=0 [], 3=2 [0, 1], errors=0, pc=["0:0x4c074", ...], milestones=[...]".
std::string supervisor_state_summary(const qor_driver::Device& device, const qor_package::Application& package);

// The first word of every slice of the input and output bindings, the
// completion binding left out: "input@0:0x53fc0=0x00001234, ...".
std::string host_source_summary(const qor_driver::Device& device, const qor_package::Application& package);

}  // namespace qor_runtime
