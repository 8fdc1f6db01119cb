// The SDK side of kernel building: where the tile compiler and object tool
// live, how one device source becomes a compiled program, a relocatable
// object and a metadata file, and how a tool run is judged.
#pragma once

#include <qor/elf/error.hpp>
#include <qor/elf/object_summary.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_elf {

// The largest object file read back: far above any tile object, whose placed bytes fit a tile's SRAM.
inline constexpr std::size_t max_object_file_size = 64 << 20;

// The three output files of one compiled source, named after the name given
// to Toolchain::compile.
struct KernelArtifact {
  std::filesystem::path gp;
  std::filesystem::path object;
  std::filesystem::path metadata;  // nothing in the system reads it

  // Reads the whole object file and summarises it with inspect_object. A
  // file larger than max_object_file_size is refused after reading one byte
  // more than that.
  ElfResult<ObjectSummary> inspect() const;
};

struct Toolchain {
  std::filesystem::path sorc;
  std::filesystem::path sor_objdump;
  std::string target;

  // <sdk>/bin/sorc, <sdk>/bin/sor-objdump and the target "qor21"; touches no file.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // Compiles `source` into <output_dir>/<name>.gp, extracts <name>.o and
  // <name>.json from it and checks the object. Files already written stay
  // in place when a later step fails.
  ElfResult<KernelArtifact> compile(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                                    std::string_view name, const std::vector<std::string>& flags) const;
};

// A child process ready to start: the program, its arguments (without the
// program itself) and where its standard output goes. Standard input and
// error are inherited.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Standard output goes to this file, made fresh just before the program
  // starts: created when missing; a regular file or a symlink standing there
  // is unlinked first (never followed or truncated, so a symlink's target and
  // other hard links keep their bytes) and the file created exclusively; a
  // device node or FIFO is written as it stands. Inherited when absent.
  std::optional<std::filesystem::path> standard_output;
};

// Starts the command and waits for it. Exit status 0 is success; any other
// exit is a Tool error "<name> exited with exit status: 1" or "<name> exited
// with signal: 9 (SIGKILL)". A start or wait failure is Io, running out of
// memory while preparing the start included (ENOMEM).
ElfResult<void> run(const Command& command, std::string_view name);

}  // namespace qor_elf
