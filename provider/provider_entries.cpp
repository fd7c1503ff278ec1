// Provider-level entries: attributes, preferences, start-up, shut-down and
// the provider's own error text. None of them touches the host.
#include <cstring>
#include <limits>
#include <mutex>

#include "provider/provider_state.h"
#include "samples/sample3d.h"
#include "z3d_surround.h"

namespace {

const char provider_name[] = Z3D_PROVIDER_NAME;

// Start-up and shut-down change the count and the text as one step, so that
// callers on several threads keep the nesting right.
std::mutex startup_lock;

// Byte by byte as shared words: Z3D_error's reader may be another thread.
void set_error_text(const char* text) {
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < sizeof error_text; ++i) {
        shared_store(error_text[i], text[i]);
    }
    shared_store(error_text[i], '\0');
}

int32_t read_int32(const void* value) {
    int32_t result;
    std::memcpy(&result, value, sizeof result);
    return result;
}

} // namespace

extern "C" {

intptr_t PROVIDER_query_attribute(int32_t token) {
    switch (token) {
    case TOKEN_MAX_SAMPLES: {
        const int32_t count = shared_load(sample_pool.sample_count);
        return count == -1 ? shared_load(sample_pool.max_samples) : count;
    }
    case TOKEN_REAR_ADVANCE:
        return shared_load(rear_advance);
    case TOKEN_NAME:
        return reinterpret_cast<intptr_t>(provider_name);
    case TOKEN_VERSION:
        return Z3D_PROVIDER_VERSION;
    default:
        return 0;
    }
}

int32_t Z3D_set_provider_preference(int32_t token, const void* value) {
    // Without a value there is nothing to set; treated like an unknown token.
    if (value == nullptr) {
        return -1;
    }
    switch (token) {
    case TOKEN_MAX_SAMPLES: {
        const int32_t wanted = read_int32(value);
        shared_store(sample_pool.max_samples, wanted > POOL_SIZE ? POOL_SIZE : wanted);
        return -1;
    }
    case TOKEN_REAR_ADVANCE: {
        const int32_t previous = shared_load(rear_advance);
        shared_store(rear_advance, read_int32(value));
        return previous;
    }
    default:
        return -1;
    }
}

int32_t Z3D_startup(void) {
    std::lock_guard<std::mutex> hold(startup_lock);
    const int32_t previous = startup_count;
    if (previous < std::numeric_limits<int32_t>::max()) {
        startup_count = previous + 1;
    }
    if (previous == 0) {
        shared_store(error_text[0], '\0');
        return Z3D_OK;
    }
    set_error_text("Already started");
    return Z3D_ALREADY;
}

int32_t Z3D_shutdown(void) {
    std::lock_guard<std::mutex> hold(startup_lock);
    if (startup_count == 0) {
        set_error_text("Not initialized");
        return Z3D_NOT_READY;
    }
    --startup_count;
    return Z3D_OK;
}

const char* Z3D_error(void) { return shared_load(error_text[0]) != '\0' ? error_text : nullptr; }

} // extern "C"
