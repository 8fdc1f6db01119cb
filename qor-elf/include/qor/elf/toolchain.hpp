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
// to Toolchain::compile, under the path its output directory is known by.
struct KernelArtifact {
  std::filesystem::path gp;
  std::filesystem::path object;
  std::filesystem::path metadata;  // nothing in the system reads it

  // Reads the whole object file, by its path, and summarises it with
  // inspect_object. A file larger than max_object_file_size is refused after
  // reading one byte more than that.
  ElfResult<ObjectSummary> inspect() const;
};

// A directory held open for the compiled files. Everything in it is reached
// through `descriptor` (the tools start in it), so whoever may rename a
// directory above it cannot lead the files elsewhere; `path` is the name the
// caller knows it by, for the artifact's paths and the log lines.
struct HeldDirectory {
  int descriptor;
  std::filesystem::path path;
};

struct Toolchain {
  std::filesystem::path sorc;
  std::filesystem::path sor_objdump;
  std::string target;

  // <sdk>/bin/sorc, <sdk>/bin/sor-objdump and the target "qor21"; touches no file.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // Compiles `source` into <output_dir>/<name>.gp, extracts <name>.o and
  // <name>.json from it and checks the object. The tools start in the output
  // directory and get the files' plain names (sorc ... -o <name>.gp). The
  // tool paths and the source mean what they mean to the caller: the
  // directory each lies in is opened once per compile, as the caller
  // reaches it (through its current directory, /proc/self/cwd or a link),
  // and the tools get /proc/self/fd/N/<name>, N being that directory. Where
  // /proc is missing, absolute paths are passed as they are and relative
  // ones refused. A tool that cannot be reached or started is an Io error
  // naming it and its path; flags are passed as they are. Files already
  // written stay in place when a later step fails.
  ElfResult<KernelArtifact> compile(const std::filesystem::path& source, const HeldDirectory& output_dir,
                                    std::string_view name, const std::vector<std::string>& flags) const;

  // The same in the directory at `output_dir`, created when missing and
  // opened once.
  ElfResult<KernelArtifact> compile(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                                    std::string_view name, const std::vector<std::string>& flags) const;
};

// A child process ready to start: the program, its arguments (without the
// program itself), where its standard output goes and where it starts.
// Standard input and error are inherited.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Standard output goes to this file, made fresh just before the program
  // starts: created when missing; a regular file or a symlink standing there
  // is unlinked first (never followed or truncated, so a symlink's target and
  // other hard links keep their bytes) and the file created exclusively; a
  // device node or FIFO is written as it stands. Inherited when absent.
  std::optional<std::filesystem::path> standard_output;
  // A directory held open that the program starts in, and in which relative
  // paths (the program's own, standard_output) are then resolved; the
  // caller's current directory when absent.
  std::optional<int> working_directory = std::nullopt;
  // Descriptors the program inherits under their own numbers, for paths
  // that reach a directory or file through them (/proc/self/fd/N/...).
  std::vector<int> inherited_descriptors = {};
  // The program as the caller named it, for the message of a failed start
  // (`program` may be a way to it through a descriptor); `program` when empty.
  std::filesystem::path named_program = {};
};

// Starts the command and waits for it. Exit status 0 is success; any other
// exit is a Tool error "<name> exited with exit status: 1" or "<name> exited
// with signal: 9 (SIGKILL)". A start or wait failure is Io, running out of
// memory while preparing the start included (ENOMEM); a program that cannot
// be started says so: starting <name> "<named program>": Permission denied.
ElfResult<void> run(const Command& command, std::string_view name);

}  // namespace qor_elf
