// A small valid package shaped like the default host transfer run: two tiles,
// one 64-byte host input and output on tile 0, two host pages and one call.
#pragma once

#include <qor/package/application.hpp>

namespace qor_package::testing {

inline Application small_package() {
  Application app;
  const std::uint64_t code = app.add_blob({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17});
  const std::uint64_t data = app.add_blob(std::vector<std::uint8_t>(64, 0));
  app.tiles.push_back(TileImage{0, 0x4C010, 0, 0x58080,
                                {Segment{0x4C010, 16, code, 0, 8, 5}, Segment{0x53FC0, 64, data, 0, 64, 3}}});
  app.tiles.push_back(TileImage{1, 0x4C010, 0, 0x58040, {Segment{0x4C010, 8, code, 0, 8, 5}}});
  app.inputs.push_back(Binding{"input", "u8", {64}, {RegionSlice{0, 0x53FC0, 0, 64}}});
  app.outputs.push_back(Binding{"output", "u8", {64}, {RegionSlice{0, 0x53FC0, 0, 64}}});
  app.outputs.push_back(Binding{"runtime-completion", "u32", {1}, {RegionSlice{0, 0x58080, 0, 4}}});
  app.host_exchange = HostExchange{23,
                                   1,
                                   0,
                                   {HostPage{0, 4096}, HostPage{1, 4096}},
                                   {1, 0},
                                   {HostCall{"graph", 0, 3, {HostSlice{0, 64, 0, 64}}, {HostSlice{0, 128, 0, 64}}}}};
  app.entry_points.push_back(EntryPoint{"graph", 0, 0});
  app.device_config_writes.push_back(DeviceConfigWrite{0x3030, 1});
  return app;
}

}  // namespace qor_package::testing
