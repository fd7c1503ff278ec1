// Where the provider module is: --provider, $Z3D_PROVIDER or the default,
// looked for as the software host looks for it.
#ifndef Z3D_RENDER_PROVIDER_LOOKUP_H
#define Z3D_RENDER_PROVIDER_LOOKUP_H

#include <optional>
#include <string>

namespace render {

// --provider (`option`), else $Z3D_PROVIDER, else z3d_surround.so. A path
// with a slash is used as it is; a file name is looked for as the software
// host does ($Z3D_PROVIDER_PATH, then the installed provider folder). A
// renderer run from its build tree finally takes the module the build put
// above it. `how` says which of these it was, for --verbose; `error` why
// none was found.
std::optional<std::string> find_provider(const std::string& option, std::string& error, std::string& how);

} // namespace render

#endif // Z3D_RENDER_PROVIDER_LOOKUP_H
