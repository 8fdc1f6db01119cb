// Toolchain: the SDK tool paths and the three tool runs of one compilation.
#include <qor/elf/toolchain.hpp>

#include <qor/log.hpp>

#include "out_of_memory.hpp"

#include <fmt/format.h>

namespace qor_elf {

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "sorc", sdk / "bin" / "sor-objdump", "qor21"};
}

namespace {

ElfResult<KernelArtifact> compile_kernel(const Toolchain& toolchain, const std::filesystem::path& source,
                                         const std::filesystem::path& output_dir, std::string_view name,
                                         const std::vector<std::string>& flags) {
  const auto& [sorc, sor_objdump, target] = toolchain;
  QOR_LOG_INFO("qor_elf", "compiling kernel", {"source", qor_log::Display{source.string()}},
               {"name", std::string(name)}, {"target", qor_log::Display{target}});

  std::error_code created;
  std::filesystem::create_directories(output_dir, created);
  if (created) return std::unexpected(ElfError(created));

  const std::string stem(name);
  KernelArtifact artifact{output_dir / (stem + ".gp"), output_dir / (stem + ".o"), output_dir / (stem + ".json")};

  Command compiler{sorc, {"--target", target, "-O2"}, std::nullopt};
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.insert(compiler.arguments.end(), {source.string(), "-o", artifact.gp.string()});
  if (auto ran = run(compiler, "sorc"); !ran) return std::unexpected(ran.error());

  const Command extract{sor_objdump, {"extract", target, artifact.gp.string()}, artifact.object};
  if (auto ran = run(extract, "sor-objdump extract"); !ran) return std::unexpected(ran.error());

  const Command metadata{sor_objdump, {"metadata", target, artifact.gp.string()}, artifact.metadata};
  if (auto ran = run(metadata, "sor-objdump metadata"); !ran) return std::unexpected(ran.error());

  // A check only: the summary itself is not needed here.
  if (auto summary = artifact.inspect(); !summary) return std::unexpected(summary.error());

  QOR_LOG_INFO("qor_elf", "kernel artifact created", {"object", qor_log::Display{artifact.object.string()}},
               {"metadata", qor_log::Display{artifact.metadata.string()}});
  return artifact;
}

}  // namespace

ElfResult<KernelArtifact> Toolchain::compile(const std::filesystem::path& source,
                                             const std::filesystem::path& output_dir, std::string_view name,
                                             const std::vector<std::string>& flags) const {
  return out_of_memory_as_link_error([&] { return compile_kernel(*this, source, output_dir, name, flags); },
                                     [&] { return fmt::format("out of memory while compiling kernel {}", name); });
}

}  // namespace qor_elf
