// Reading back an object file that a compilation wrote.
#pragma once

#include <qor/elf/error.hpp>
#include <qor/elf/object_summary.hpp>

#include <filesystem>

namespace qor_elf {

// Reads the object file `name` in the directory held at `directory`, never
// through a link, and summarises it as KernelArtifact::inspect does; `shown`
// names the file in messages.
ElfResult<ObjectSummary> inspect_object_file_in(int directory, const std::filesystem::path& name,
                                                const std::filesystem::path& shown);

}  // namespace qor_elf
