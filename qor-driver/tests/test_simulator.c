/* A stand-in simulator library for the port selection tests: it exports the
   port entry point, with the port version given at build time. */
#include <qor/kernel_port.h>

/* Every callback ignores its arguments and returns a fixed result: opening reports handle 1, the
   other int-returning calls report 0, and writes do nothing. */
static int port_open(void* context, const char* path, int flags) { (void)context; (void)path; (void)flags; return 1; }
static int port_close(void* context, int handle) { (void)context; (void)handle; return 0; }
static int port_ioctl(void* context, int handle, uint64_t request, uintptr_t arg) {
  (void)context; (void)handle; (void)request; (void)arg; return 0;
}
static int port_map(void* context, int handle, size_t length) { (void)context; (void)handle; (void)length; return 0; }
static int port_unmap(void* context, int handle) { (void)context; (void)handle; return 0; }
/* A read echoes the offset it was asked for, so reading offset 0x10 yields 0x10. */
static uint32_t port_read32(void* context, int handle, uint32_t offset) { (void)context; (void)handle; return offset; }
static void port_write32(void* context, int handle, uint32_t offset, uint32_t value) {
  (void)context; (void)handle; (void)offset; (void)value;
}

/* Fields in declaration order: the version set at build time through TEST_PORT_VERSION, the
   struct's own size, a 0, then the seven callbacks above. */
static const struct qor_kernel_port port = {TEST_PORT_VERSION, sizeof(struct qor_kernel_port), 0, port_open, port_close,
                                            port_ioctl, port_map, port_unmap, port_read32, port_write32};

/* Default visibility keeps this symbol exported, so it can be looked up by name in the built
   library; it always returns the address of the one static port. */
__attribute__((visibility("default"))) const struct qor_kernel_port* qor_sim_kernel_port_v1(void) { return &port; }
