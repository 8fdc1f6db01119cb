// Toolchain: the SDK tool paths and the three tool runs of one compilation.
// The tools run in the output directory, held open: they name their files
// there by plain names, and their outputs are opened through the held
// directory, so no path to it is named again once it is open. The tool paths
// and the source reach what they mean to the caller through descriptors too
// (tool_paths.hpp).
#include <qor/elf/toolchain.hpp>

#include <qor/log.hpp>

#include "object_file.hpp"
#include "out_of_memory.hpp"
#include "owned_descriptor.hpp"
#include "system_error.hpp"
#include "tool_paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

namespace qor_elf {

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "sorc", sdk / "bin" / "sor-objdump", "qor21"};
}

namespace {

void log_compiling(const Toolchain& toolchain, const std::filesystem::path& source, std::string_view name) {
  QOR_LOG_INFO("qor_elf", "compiling kernel", {"source", qor_log::Display{source.string()}},
               {"name", std::string(name)}, {"target", qor_log::Display{toolchain.target}});
}

ElfResult<KernelArtifact> compile_in(const Toolchain& toolchain, const std::filesystem::path& source,
                                     const HeldDirectory& output_dir, std::string_view name,
                                     const std::vector<std::string>& flags) {
  ToolPaths paths;
  const auto sorc = paths.reach(toolchain.sorc, "starting sorc");
  if (!sorc) return std::unexpected(sorc.error());
  const auto sor_objdump = paths.reach(toolchain.sor_objdump, "starting sor-objdump");
  if (!sor_objdump) return std::unexpected(sor_objdump.error());
  const auto source_there = paths.reach(source, "reading the source");
  if (!source_there) return std::unexpected(source_there.error());

  const std::string stem(name);
  const std::string gp = stem + ".gp", object = stem + ".o", metadata = stem + ".json";
  const std::string& target = toolchain.target;
  const int directory = output_dir.descriptor;
  const std::vector<int>& inherited = paths.descriptors();

  Command compiler{*sorc, {"--target", target, "-O2"}, std::nullopt, directory, inherited, toolchain.sorc};
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.insert(compiler.arguments.end(), {source_there->string(), "-o", gp});
  if (auto ran = run(compiler, "sorc"); !ran) return std::unexpected(ran.error());

  const Command extract{*sor_objdump, {"extract", target, gp}, object, directory, inherited, toolchain.sor_objdump};
  if (auto ran = run(extract, "sor-objdump extract"); !ran) return std::unexpected(ran.error());

  const Command describe{*sor_objdump, {"metadata", target, gp}, metadata, directory, inherited, toolchain.sor_objdump};
  if (auto ran = run(describe, "sor-objdump metadata"); !ran) return std::unexpected(ran.error());

  KernelArtifact artifact{output_dir.path / gp, output_dir.path / object, output_dir.path / metadata};
  // A check only: the summary itself is not needed here.
  if (auto summary = inspect_object_file_in(directory, object, artifact.object); !summary) {
    return std::unexpected(summary.error());
  }

  QOR_LOG_INFO("qor_elf", "kernel artifact created", {"object", qor_log::Display{artifact.object.string()}},
               {"metadata", qor_log::Display{artifact.metadata.string()}});
  return artifact;
}

// Creates the directory when missing and opens it once, for the tools to
// start in; O_PATH, as a directory the user may write but not list serves too.
ElfResult<KernelArtifact> compile_at_path(const Toolchain& toolchain, const std::filesystem::path& source,
                                          const std::filesystem::path& output_dir, std::string_view name,
                                          const std::vector<std::string>& flags) {
  std::error_code created;
  std::filesystem::create_directories(output_dir, created);
  if (created) return std::unexpected(ElfError(created));
  const OwnedDescriptor directory(::open(output_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory.is_open()) return system_error(errno);
  return compile_in(toolchain, source, HeldDirectory{directory.get(), output_dir}, name, flags);
}

}  // namespace

ElfResult<KernelArtifact> Toolchain::compile(const std::filesystem::path& source, const HeldDirectory& output_dir,
                                             std::string_view name, const std::vector<std::string>& flags) const {
  return out_of_memory_as_link_error(
      [&] {
        log_compiling(*this, source, name);
        return compile_in(*this, source, output_dir, name, flags);
      },
      [&] { return fmt::format("out of memory while compiling kernel {}", name); });
}

ElfResult<KernelArtifact> Toolchain::compile(const std::filesystem::path& source,
                                             const std::filesystem::path& output_dir, std::string_view name,
                                             const std::vector<std::string>& flags) const {
  return out_of_memory_as_link_error(
      [&] {
        log_compiling(*this, source, name);
        return compile_at_path(*this, source, output_dir, name, flags);
      },
      [&] { return fmt::format("out of memory while compiling kernel {}", name); });
}

}  // namespace qor_elf
