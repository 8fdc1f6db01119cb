// The device simulator behind the kernel port: one simulated accelerator and
// its kernel driver, reached only through the port's calls. libqor-sim.so
// exports one process-wide instance under qor_sim_kernel_port_v1; tests make
// their own instances.
#pragma once

#include <qor/kernel_port.h>

#include <functional>
#include <memory>
#include <string>

namespace qor_sim {

class TileModel;
struct TileServices;

struct SimulatorOptions {
    // Trace file, opened by the output rules of src/diagnostics.hpp; empty:
    // no trace.
    std::string trace_path;
    // One fault to inject on purpose, by name (the names and what each does:
    // src/fault_injection.hpp); empty: none.
    std::string fault;
    // Allocate each tile's SRAM on first touch instead of one reservation
    // (what the simulator falls back to where the reservation is refused).
    bool per_tile_sram = false;
    // The tile model; empty: the library's own (make_tile_model).
    std::function<std::unique_ptr<TileModel>(TileServices)> tile_model;
};

class Simulator {
public:
    explicit Simulator(SimulatorOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The port; its context is this simulator.
    const qor_kernel_port& port() const { return port_; }

    struct State;  // the device and its driver; opaque outside the library

private:
    std::unique_ptr<State> state_;
    qor_kernel_port port_;
};

}  // namespace qor_sim
