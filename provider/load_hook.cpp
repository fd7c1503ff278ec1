// On Linux the dynamic loader announces load and unload through the ELF
// constructor and destructor; they hand them to DllMain as reasons 1 and 0,
// so a host never calls DllMain itself. Built into the loaded module only.
#include "z3d_surround.h"

namespace {

constexpr uint32_t REASON_PROCESS_DETACH = 0;
constexpr uint32_t REASON_PROCESS_ATTACH = 1;

__attribute__((constructor)) void module_loaded() { DllMain(nullptr, REASON_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) void module_unloading() { DllMain(nullptr, REASON_PROCESS_DETACH, nullptr); }

} // namespace
