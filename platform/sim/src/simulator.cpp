// The kernel port's calls on a simulator: each performs its own effect
// (a read lets the device advance first), then lets the device advance, and
// is traced as one "port" line.
#include <qor/sim/simulator.hpp>

#include "device.hpp"
#include "diagnostics.hpp"
#include "fault_injection.hpp"
#include "kernel_driver.hpp"

#include <string>

namespace qor_sim {

// Owns the parts every port call works on. Members are initialised in declaration order, so
// diagnostics exists before device and driver receive it, and device exists before driver.
struct Simulator::State {
    // The options pick the SRAM reservation, a supplied tile model factory in place of
    // make_tile_model, and the fault, which is parsed with diagnostics at hand.
    explicit State(const SimulatorOptions& options)
        : diagnostics(options.trace_path),
          device(diagnostics, options.per_tile_sram ? TileSram::Reservation::per_tile : TileSram::Reservation::one_mapping,
                 options.tile_model ? TileModelFactory(options.tile_model) : TileModelFactory(make_tile_model),
                 injected_fault(options.fault, diagnostics)),
          driver(device, diagnostics) {}

    // Ends every port call.
    template <typename Result>
    Result finish(Result result, const std::string& call) {
        // Every call except read32 advances the device after its own effect. The result is traced
        // only when tracing is on, and diagnostics are flushed before returning.
        device.advance();
        if (diagnostics.tracing()) diagnostics.trace("port", call + " -> " + std::to_string(result));
        diagnostics.flush();
        return result;
    }

    Diagnostics diagnostics;
    Device device;
    KernelDriver driver;
};

namespace {

// context is the State pointer the constructor stored in the port table.
Simulator::State& state_of(void* context) { return *static_cast<Simulator::State*>(context); }

std::string call_text(const char* name, int handle) { return std::string(name) + " " + std::to_string(handle); }

int port_open(void* context, const char* path, int flags) {
    auto& state = state_of(context);
    int result = state.driver.open(path, flags);
    // A null path is traced as (null), while the driver still receives the raw pointer.
    return state.finish(result, std::string("open ") + (path ? path : "(null)") + " " + hex(static_cast<unsigned>(flags)));
}

int port_close(void* context, int handle) {
    auto& state = state_of(context);
    return state.finish(state.driver.close(handle), call_text("close", handle));
}

int port_ioctl(void* context, int handle, std::uint64_t request, std::uintptr_t argument) {
    auto& state = state_of(context);
    int result = state.driver.ioctl(handle, request, argument);
    return state.finish(result, call_text("ioctl", handle) + " " + hex(request) + " " + hex(argument));
}

int port_map_window(void* context, int handle, std::size_t length) {
    auto& state = state_of(context);
    return state.finish(state.driver.map_window(handle, length), call_text("map_window", handle) + " " + hex(length));
}

int port_unmap_window(void* context, int handle) {
    auto& state = state_of(context);
    return state.finish(state.driver.unmap_window(handle), call_text("unmap_window", handle));
}

std::uint32_t port_read32(void* context, int handle, std::uint32_t offset) {
    auto& state = state_of(context);
    // A read advances the device before reading, so the value reflects its progress, and it does
    // not go through finish. A refused access returns 0xFFFFFFFF.
    state.device.advance();
    std::uint32_t value = 0xFFFFFFFF;
    if (state.driver.window_access(handle, offset, "read32")) value = state.device.read(offset);
    if (state.diagnostics.tracing()) {
        state.diagnostics.trace("port", call_text("read32", handle) + " " + hex(offset) + " -> " + hex(value));
    }
    state.diagnostics.flush();
    return value;
}

void port_write32(void* context, int handle, std::uint32_t offset, std::uint32_t value) {
    auto& state = state_of(context);
    // A refused write is dropped, but the call still advances the device and is traced with result
    // 0.
    if (state.driver.window_access(handle, offset, "write32")) state.device.write(offset, value);
    state.finish(0, call_text("write32", handle) + " " + hex(offset) + " " + hex(value));
}

}  // namespace

// The port table routes each call to the functions above. Its context is the heap-allocated State,
// whose address stays fixed for the Simulator's lifetime.
Simulator::Simulator(SimulatorOptions options)
    : state_(std::make_unique<State>(options)),
      port_{
          .version = QOR_KERNEL_PORT_VERSION,
          .size = sizeof(qor_kernel_port),
          .context = state_.get(),
          .open = port_open,
          .close = port_close,
          .ioctl = port_ioctl,
          .map_window = port_map_window,
          .unmap_window = port_unmap_window,
          .read32 = port_read32,
          .write32 = port_write32,
      } {}

// Defined here, where State is a complete type, as std::unique_ptr<State> requires to delete it.
Simulator::~Simulator() = default;

}  // namespace qor_sim
