// The device's tile model: the executing one.
#include "tile_machine.hpp"

namespace qor_sim {

std::unique_ptr<TileModel> make_tile_model(TileServices services) {
    return std::make_unique<TileMachine>(services);
}

}  // namespace qor_sim
