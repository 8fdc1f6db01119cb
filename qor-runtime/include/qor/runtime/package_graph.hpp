// The static packager: an executable graph and the compiled tile objects
// (static runtime first, then kernels) in, a validated application package
// for every tile of the M280 topology out.
#pragma once

#include <qor/package/application.hpp>
#include <qor/runtime/error.hpp>
#include <qor/runtime/graph.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace qor_runtime {

Result<qor_package::Application> package_graph(const ExecutableGraph& graph,
                                               std::span<const std::vector<std::uint8_t>> objects);

}  // namespace qor_runtime
