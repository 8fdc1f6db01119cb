// The program's own file work: bounded whole-file reads and the optional
// package file, with the operating system's error kept for the failure
// message.
#pragma once

#include <qor/elf/toolchain.hpp>
#include <qor/host_e2e/failure.hpp>
#include <qor/package/application.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace qor_host_e2e {

// The most a file of one kind can hold, and its name in the refusal.
struct FileLimit {
  std::size_t bytes;
  std::string_view kind;
};

// A configuration image is 12 bytes of header and 8 per register write; its
// count field would allow 32 GiB, but the configuration window has 0x20000
// registers, so a million writes is far more than any real image needs.
inline constexpr FileLimit configuration_image_limit{12 + 8 * (std::size_t{1} << 20), "configuration image"};
// The bootloader's one load segment is at most 4 KiB; a megabyte leaves room
// for headers, symbols and debug sections around it.
inline constexpr FileLimit bootloader_file_limit{std::size_t{1} << 20, "bootloader file"};

// A tile object read back from the work directory, bounded as the
// toolchain's own check of it is.
inline constexpr FileLimit tile_object_limit{qor_elf::max_object_file_size, "tile object"};

// The whole file, reading at most one byte past the limit: "cannot read
// {path}: Os { ... }" when it cannot be read, "cannot read {path}: it holds
// more than the {n} bytes a {kind} can hold" when it is larger.
Outcome<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path, const FileLimit& limit);

// The same for the file `name` in the directory held at `directory`, never
// through a link; the messages name it `shown`.
Outcome<std::vector<std::uint8_t>> read_whole_file_in(int directory, const std::filesystem::path& name,
                                                      const std::filesystem::path& shown, const FileLimit& limit);

// Writes the package where the path points, by the rules of
// write_package_stream (package_file.hpp).
Outcome<void> write_package_file(const qor_package::Application& package, const std::filesystem::path& path);

}  // namespace qor_host_e2e
