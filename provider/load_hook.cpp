// On Linux the dynamic loader announces load and unload through the ELF
// constructor and destructor; they deliver the same notifications as the
// platform this interface comes from. Built into the loaded module only.
#include "z3d_surround.h"

namespace {

constexpr uint32_t REASON_PROCESS_DETACH = 0;
constexpr uint32_t REASON_PROCESS_ATTACH = 1;

__attribute__((constructor)) void module_loaded() { DllMain(nullptr, REASON_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) void module_unloading() { DllMain(nullptr, REASON_PROCESS_DETACH, nullptr); }

} // namespace
