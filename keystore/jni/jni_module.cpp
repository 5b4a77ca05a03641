// Runs the initialiser when libvorna.so is loaded and the finaliser when it is
// unloaded. Only the shared library holds this file.
//
// At process exit the finaliser does nothing: the exit handlers, among them
// the destructors of the PKCS#11 modules' own statics, have already run by
// then, so finalising a module would call into a torn-down library, and Java
// threads may still be inside natives. The process's end releases everything.
// A handler of this library registered at load tells the two cases apart: it
// runs among the exit handlers, while an unload runs the finaliser first.
#include <atomic>
#include <cstdlib>

#include "core/startup.hpp"

#if !defined(__APPLE__)
// The handler is registered for this library explicitly, so that an unload
// removes it (a plain atexit can be intercepted into a process-wide handler
// that would then run after the library is gone).
extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;
#endif

namespace {

std::atomic<bool> process_exiting{false};

void note_exit(void*) { process_exiting.store(true); }

__attribute__((constructor)) void vorna_module_load() {
  vorna::cadb_init();
#if defined(__APPLE__)
  std::atexit([] { note_exit(nullptr); });
#else
  __cxa_atexit(note_exit, nullptr, &__dso_handle);
#endif
}

__attribute__((destructor)) void vorna_module_unload() {
  if (!process_exiting.load()) vorna::cadb_fini();
}

}  // namespace
