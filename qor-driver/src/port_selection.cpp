// Chooses the kernel port for a device. QOR_SIMULATOR is read here and nowhere
// else: unset or empty selects Linux; otherwise the named library is loaded
// (and kept loaded, as the simulated device lives as long as the process) and
// asked for its port. A name with a slash is a path, and only a regular file
// there goes to the dynamic loader, which would wait on a FIFO for a writer
// that never comes (with every signal blocked by then) and fail on anything
// else with a less plain reason.
#include "dynamic_loader_text.hpp"

#include <qor/driver/kernel_port.hpp>
#include <qor/text.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_driver {
namespace {

// The path is quoted as every path in a failure is; the detail is the
// driver's own text, or the loader's made fit to show.
DriverError simulator_error(const std::string& path, const std::string& detail, int error_number) {
  return DriverError::io(fmt::format("load QOR simulator {} ({})", qor_text::quoted(path), detail), error_number);
}

// A library the dynamic loader could not load is missing when no file of
// that name exists; one that exists but does not load is a bad library.
int load_failure_number(const std::string& path) { return ::access(path.c_str(), F_OK) == 0 ? ELIBBAD : ENOENT; }

std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of unknown kind";
}

// A path that names something other than a regular file is refused; one that
// names nothing is left to the dynamic loader, which says why in its words.
// Whoever could swap the file after this check could as well put any library
// there, so the check guards against mistakes, not against them.
std::optional<DriverError> refuse_irregular_file(const std::string& path) {
  struct stat status {};
  if (path.find('/') == std::string::npos || ::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  const std::string_view kind = file_kind(status.st_mode);
  return simulator_error(path, fmt::format("{}: {}, not a regular file", qor_text::quoted(path), kind), ELIBBAD);
}

bool complete(const qor_kernel_port& port) {
  return port.open && port.close && port.ioctl && port.map_window && port.unmap_window &&
         port.read32 && port.write32;
}

Result<KernelPort> simulator_kernel_port(const std::string& path) {
  if (auto refused = refuse_irregular_file(path)) return std::unexpected(std::move(*refused));
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* loader_text = ::dlerror();
    return std::unexpected(simulator_error(
        path, loader_text ? detail::shown_loader_text(path, loader_text) : "dlopen failed", load_failure_number(path)));
  }
  // From here the library is loaded, whether its name is a path or one the
  // dynamic loader found on its search path: whatever it lacks, it is a bad
  // library, never a missing file.
  auto entry = reinterpret_cast<qor_sim_kernel_port_v1_fn>(::dlsym(library, QOR_SIM_PORT_SYMBOL));
  if (entry == nullptr) {
    return std::unexpected(simulator_error(path, "missing " QOR_SIM_PORT_SYMBOL, ELIBBAD));
  }
  const qor_kernel_port* port = entry();
  if (port == nullptr || port->version != QOR_KERNEL_PORT_VERSION) {
    return std::unexpected(
        simulator_error(path, fmt::format("port version {}", port ? port->version : 0u), ELIBBAD));
  }
  if (port->size < sizeof(qor_kernel_port) || !complete(*port)) {
    return std::unexpected(simulator_error(path, "incomplete port", ELIBBAD));
  }
  return KernelPort{port, nullptr};
}

}  // namespace

Result<KernelPort> select_kernel_port() {
  const char* simulator = std::getenv("QOR_SIMULATOR");
  if (simulator == nullptr || *simulator == '\0') return linux_kernel_port();
  return simulator_kernel_port(simulator);
}

}  // namespace qor_driver
