// The device's tile model while tile execution is not part of the build.
#include "idle_tile_model.hpp"

namespace qor_sim {

std::unique_ptr<TileModel> make_tile_model(TileServices) {
    return std::make_unique<IdleTileModel>();
}

}  // namespace qor_sim
