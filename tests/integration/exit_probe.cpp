// A host that never unloads the module: it loads it, activates it, plays a
// sound and returns from main. Its host state is torn down by a static
// destructor, which exit() runs before any library's destructor, so the
// module's own destructor comes after the host is gone. From then on every
// host call ends the process with rec::HOST_TORN_DOWN_EXIT; a clean exit
// leaves with 0.
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "loaded_module.h"
#include "recording_host.h"

namespace {

struct TearDownAtExit {
    ~TearDownAtExit() { rec::tear_down_host(); }
};
TearDownAtExit tear_down_at_exit;

int fail(const char* what) {
    std::fprintf(stderr, "exit_probe: %s\n", what);
    return 2;
}

} // namespace

int main() {
    using integration::row_function;
    rec::reset();
    // Left loaded on purpose: the process exits with the module active.
    if (dlopen(Z3D_MODULE_PATH, RTLD_NOW | RTLD_LOCAL) == nullptr) return fail(dlerror());
    if (row_function<decltype(Z3D_activate)>("Z3D_activate")(1) != Z3D_OK) return fail("activation refused");
    void* sample = row_function<decltype(Z3D_allocate_3D_sample_handle)>("Z3D_allocate_3D_sample_handle")();
    static const std::vector<int16_t> pcm(3000, 1000);
    const SampleDataInfo info{1, pcm.data(), static_cast<uint32_t>(pcm.size() * 2), 22050, 16, 1};
    if (row_function<decltype(Z3D_set_3D_sample_data)>("Z3D_set_3D_sample_data")(sample, &info) != 1) {
        return fail("data refused");
    }
    row_function<decltype(Z3D_start_3D_sample)>("Z3D_start_3D_sample")(sample);
    rec::set_buffer_ready(1, {0}, -1);
    rec::set_buffer_ready(2, {0}, -1);
    const std::vector<HostTimer> timers = rec::timers();
    if (timers.size() != 2) return fail("no timers");
    rec::fire(timers[1]);
    if (rec::sample2d(1).loaded_halves.size() != 1) return fail("nothing streamed");
    return 0;
}
