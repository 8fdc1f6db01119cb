// libqor-sim.so: the one exported symbol. The simulated device lives as long
// as the process, like hardware; its two settings, QOR_SIMULATOR_TRACE (a
// trace file) and QOR_SIMULATOR_FAULT (a fault to inject, see
// src/fault_injection.hpp), are read once, at the first call.
#include <qor/sim/simulator.hpp>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const qor_kernel_port* qor_sim_kernel_port_v1() {
    static qor_sim::Simulator simulator([] {
        qor_sim::SimulatorOptions options;
        if (const char* trace = std::getenv("QOR_SIMULATOR_TRACE")) options.trace_path = trace;
        if (const char* fault = std::getenv("QOR_SIMULATOR_FAULT")) options.fault = fault;
        return options;
    }());
    return &simulator.port();
}
