// Runs the initialiser when libvorna.so is loaded and the finaliser when it is
// unloaded. Only the shared library holds this file.
#include "core/startup.hpp"

namespace {

__attribute__((constructor)) void vorna_module_load() { vorna::cadb_init(); }
__attribute__((destructor)) void vorna_module_unload() { vorna::cadb_fini(); }

}  // namespace
