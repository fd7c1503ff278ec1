// On Linux the dynamic loader announces load and unload through the ELF
// constructor and destructor; they hand them to DllMain as reasons 1 and 0,
// so a host never calls DllMain itself. Built into the loaded module only.
//
// The destructor runs at dlclose, and also at process exit when the host
// never unloaded the module; then it runs after the program's static
// destructors, when the host may be torn down. An exit handler registered at
// load tells the two apart: exit() runs it before any library's destructor,
// whereas dlclose runs the module's destructor first and the handler (which
// belongs to the module and goes with it) only after.
#include "provider/provider_state.h"
#include "samples/sample3d.h"
#include "z3d_surround.h"

// Registered for this module's own image: it runs at exit, or goes with the
// module at dlclose. (Plain atexit may be redirected by a sanitizer's runtime
// to a handler of the whole process, which would outlive the module.)
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* image);
extern "C" void* __dso_handle;

namespace {

constexpr uint32_t REASON_PROCESS_DETACH = 0;
constexpr uint32_t REASON_PROCESS_ATTACH = 1;

void process_exits(void*) { shared_store(process_exiting, 1); }

__attribute__((constructor)) void module_loaded() {
    __cxa_atexit(process_exits, nullptr, &__dso_handle);
    DllMain(nullptr, REASON_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void module_unloading() { DllMain(nullptr, REASON_PROCESS_DETACH, nullptr); }

} // namespace
