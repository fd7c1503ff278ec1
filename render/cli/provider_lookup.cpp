// The provider module looked for where the command line and the
// environment say.
#include "provider_lookup.h"

#include <cstdlib>
#include <filesystem>

#include "softhost/softhost.h"
#include "z3d_surround.h"

namespace render {

namespace {

namespace fs = std::filesystem;

// With the error_code overload, a path that is missing or cannot be examined gives false instead
// of throwing.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

} // namespace

std::optional<std::string> find_provider(const std::string& option, std::string& error, std::string& how) {
    std::string wanted = option;
    std::string source = "--provider ";
    if (wanted.empty()) {
        // A variable set to the empty string counts as unset.
        if (const char* env = std::getenv("Z3D_PROVIDER"); env && *env) {
            wanted = env;
            source = "$Z3D_PROVIDER ";
        }
    }
    const bool by_default = wanted.empty();
    if (by_default) wanted = Z3D_MODULE_FILE;
    // Set before the search, so `how` is filled in even when nothing is found.
    how = by_default ? "the default " + wanted : "given by " + source + wanted;
    if (wanted.find('/') != std::string::npos) {
        if (regular_file(wanted)) return wanted;
        error = source + wanted + ": no such file";
        return std::nullopt;
    }
    try {
        std::string found = softhost::find_provider(wanted);
        how += ", found in the provider search path";
        return found;
    } catch (const softhost::Error& e) {
        error = e.what();
        // 10 is the length of "softhost: ".
        if (error.rfind("softhost: ", 0) == 0) error.erase(0, 10);
    }
    // Only the default name falls back to the build tree; a module the user named is never
    // replaced by another. `error` keeps the host's message even if this succeeds, so callers must
    // test the result, not `error`.
    if (by_default) {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            // Two levels up from the executable: /b/cli/prog looks in /b.
            const fs::path beside = exe.parent_path().parent_path() / Z3D_MODULE_FILE;
            if (regular_file(beside)) {
                how += ", found in the renderer's build tree";
                return beside.lexically_normal().string();
            }
        }
    }
    return std::nullopt;
}

} // namespace render
