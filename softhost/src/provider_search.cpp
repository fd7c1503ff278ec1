// Where a provider given by file name is looked for: the folders of
// $Z3D_PROVIDER_PATH, then the provider folder installed beside this library.
// The installed folder is found from this library's own location rather than
// from the configured prefix, so that a tree installed elsewhere (a staging
// DESTDIR, a .deb unpacked into a folder) finds its own providers and not
// another installation's.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "softhost/softhost.h"

#ifndef Z3D_PROVIDER_SUBDIR
#error "Z3D_PROVIDER_SUBDIR (the provider folder relative to the library folder) is set by the build"
#endif

namespace softhost {
namespace fs = std::filesystem;

namespace {

fs::path library_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&installed_provider_folder), &info) != 0 && info.dli_fname &&
        *info.dli_fname) {
        std::error_code ec;
        fs::path file = fs::canonical(info.dli_fname, ec);
        if (ec) file = fs::absolute(info.dli_fname, ec);
        return file.parent_path();
    }
    return {};
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

} // namespace

std::string installed_provider_folder() {
    const fs::path lib = library_folder();
    if (lib.empty()) return {};
    return (lib / Z3D_PROVIDER_SUBDIR).lexically_normal().string();
}

std::vector<std::string> provider_search_path() {
    std::vector<std::string> folders;
    if (const char* env = std::getenv("Z3D_PROVIDER_PATH")) {
        const std::string list(env);
        size_t start = 0;
        while (start <= list.size()) {
            const size_t colon = list.find(':', start);
            const size_t end = colon == std::string::npos ? list.size() : colon;
            // An empty entry would mean the working folder, which a search
            // path should never pick up by accident.
            if (end > start) folders.push_back(list.substr(start, end - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    if (std::string installed = installed_provider_folder(); !installed.empty()) folders.push_back(installed);
    return folders;
}

std::string find_provider(std::string_view name) {
    if (name.empty()) throw Error("softhost: no provider named: the name is empty");
    const std::string given(name);
    // A path is the caller's choice, checked by whoever opens it.
    if (given.find('/') != std::string::npos) return given;
    const std::vector<std::string> folders = provider_search_path();
    std::string looked;
    for (const std::string& folder : folders) {
        const fs::path candidate = fs::path(folder) / given;
        if (regular_file(candidate)) return candidate.string();
        looked += looked.empty() ? "" : ", ";
        looked += folder;
    }
    throw Error("softhost: provider '" + given + "' not found (looked in " +
                (looked.empty() ? std::string("no folder") : looked) +
                "; set Z3D_PROVIDER_PATH or give a path with a slash)");
}

} // namespace softhost
