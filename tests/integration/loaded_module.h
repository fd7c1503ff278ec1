// The built module loaded into this process, which is its host: the
// recording host's imports are exported from the test executable.
#ifndef Z3D_TESTS_LOADED_MODULE_H
#define Z3D_TESTS_LOADED_MODULE_H

#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <string>

#include "recording_host.h"
#include "z3d_surround.h"

namespace integration {

class LoadedModule {
public:
    LoadedModule() { handle_ = dlopen(Z3D_MODULE_PATH, RTLD_NOW | RTLD_LOCAL); }
    ~LoadedModule() { close(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    void* handle() const { return handle_; }
    void close() {
        if (handle_ != nullptr) {
            dlclose(handle_);
            handle_ = nullptr;
        }
    }

private:
    void* handle_ = nullptr;
};

// Every function row of both interfaces, by name. Taken while the module is
// loaded: the rows' names live in the module.
inline std::map<std::string, intptr_t> function_rows() {
    std::map<std::string, intptr_t> rows;
    for (const rec::Interface& iface : rec::interfaces()) {
        for (const InterfaceEntry& row : iface.rows) {
            if (row.kind == ENTRY_FUNCTION) {
                rows[row.name] = row.token;
            }
        }
    }
    return rows;
}

// The routine of the function row `name`, cast to F; null when missing.
template <class F>
F* row_function(const std::string& name) {
    const auto rows = function_rows();
    const auto it = rows.find(name);
    return it == rows.end() ? nullptr : reinterpret_cast<F*>(it->second);
}

} // namespace integration

#endif // Z3D_TESTS_LOADED_MODULE_H
