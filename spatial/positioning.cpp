// Positioning entries: the listener handle, positions, velocities and
// orientations of samples and listener, and the moves along velocity, on
// request or from the 100 ms timer.
//
// Every vector is written and read under vector_lock, so no reader ever
// sees one half written, and an update step reads, moves and writes back a
// position under one hold of it. Spatialization always runs after the hold
// is released: no host call is made while vector_lock is held.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "provider/callback_gate.h"
#include "provider/module_locks.h"
#include "samples/sample3d.h"
#include "spatial/listener.h"
#include "spatial/mixer.h"
#include "spatial/mixer_math.h"
#include "spatial/positioning.h"
#include "z3d_surround.h"

namespace {

// The word that Z3D_3D_open_listener hands out; any word holding 1 stands
// for the listener just as well.
int32_t listener_object = OBJECT_LISTENER;

// The nominal period of the auto-update timer, used as the step whatever
// time has really passed.
constexpr float AUTO_UPDATE_STEP_MS = 100.0f;

enum class Target { none, sample, listener };

struct Object {
    Target target = Target::none;
    Sample3D* sample = nullptr;
};

// Tells what a handle stands for. A word holding OBJECT_SAMPLE is taken
// for a sample only at the address of a pool record: anything else could
// not be spatialized safely.
Object resolve(void* handle) {
    if (handle == nullptr) return {};
    int32_t kind = -1;
    Sample3D* record = pool_record(handle);
    if (record != nullptr) {
        kind = shared_load(record->kind);
    } else {
        std::memcpy(&kind, handle, sizeof kind);
    }
    if (kind == OBJECT_SAMPLE && record != nullptr) return {Target::sample, record};
    if (kind == OBJECT_LISTENER) return {Target::listener, nullptr};
    return {};
}

Vec3& position_of(const Object& o) { return o.sample ? o.sample->position : listener.position; }
Vec3& velocity_of(const Object& o) { return o.sample ? o.sample->velocity : listener.velocity; }
Vec3& face_of(const Object& o) { return o.sample ? o.sample->face : listener.face; }
Vec3& up_of(const Object& o) { return o.sample ? o.sample->up : listener.up; }

void spatialize(const Object& o) {
    if (o.target == Target::sample) {
        spatialize_sample(*o.sample);
    } else {
        spatialize_all_samples();
    }
}

// A length of 0, or one that cannot be divided by (NaN, infinite), gives
// the default direction (1, 0, 0).
Vec3 normalised(float x, float y, float z) {
    const double l = std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y + static_cast<double>(z) * z);
    if (l == 0.0 || !std::isfinite(l)) return {1.0f, 0.0f, 0.0f};
    return {static_cast<float>(x / l), static_cast<float>(y / l), static_cast<float>(z / l)};
}

Vec3 cross(const Vec3& up, const Vec3& face) {
    return {static_cast<float>(static_cast<double>(up.y) * face.z - static_cast<double>(up.z) * face.y),
            static_cast<float>(static_cast<double>(up.z) * face.x - static_cast<double>(up.x) * face.z),
            static_cast<float>(static_cast<double>(up.x) * face.y - static_cast<double>(up.y) * face.x)};
}

bool moving(const Vec3& v) {
    using mixer_math::EPSILON;
    return !(std::fabs(v.x) < EPSILON && std::fabs(v.y) < EPSILON && std::fabs(v.z) < EPSILON);
}

void store(float* out, float value) {
    if (out != nullptr) *out = value;
}

} // namespace

extern "C" {

Z3D_EXPORT void* Z3D_3D_open_listener(void) { return &listener_object; }

// The listener lives as long as the module; there is nothing to close.
Z3D_EXPORT void Z3D_3D_close_listener(void*) {}

// No 3D objects exist besides samples and the listener.
Z3D_EXPORT void* Z3D_3D_open_object(void) { return nullptr; }

Z3D_EXPORT void Z3D_set_3D_position(void* object, float x, float y, float z) {
    const Object o = resolve(object);
    if (o.target == Target::none) return;
    {
        std::lock_guard<std::mutex> hold(vector_lock);
        position_of(o) = {x, y, z};
    }
    spatialize(o);
}

Z3D_EXPORT void Z3D_set_3D_velocity_vector(void* object, float x, float y, float z) {
    const Object o = resolve(object);
    if (o.target == Target::none) return;
    {
        std::lock_guard<std::mutex> hold(vector_lock);
        velocity_of(o) = {x, y, z};
    }
    // Only ever set: a zero velocity leaves an earlier shift in force.
    using mixer_math::EPSILON;
    if (o.target == Target::sample &&
        (std::fabs(x) > EPSILON || std::fabs(y) > EPSILON || std::fabs(z) > EPSILON)) {
        shared_store(o.sample->doppler_active, 1);
    }
    spatialize(o);
}

Z3D_EXPORT void Z3D_set_3D_velocity(void* object, float dx, float dy, float dz, float magnitude) {
    Z3D_set_3D_velocity_vector(object, static_cast<float>(static_cast<double>(dx) * magnitude),
                               static_cast<float>(static_cast<double>(dy) * magnitude),
                               static_cast<float>(static_cast<double>(dz) * magnitude));
}

Z3D_EXPORT void Z3D_set_3D_orientation(void* object, float face_x, float face_y, float face_z, float up_x,
                                       float up_y, float up_z) {
    const Vec3 face = normalised(face_x, face_y, face_z);
    const Vec3 up = normalised(up_x, up_y, up_z);
    const Object o = resolve(object);
    if (o.target == Target::none) return;
    {
        std::lock_guard<std::mutex> hold(vector_lock);
        face_of(o) = face;
        up_of(o) = up;
        if (o.target == Target::listener) listener.right = cross(up, face);
    }
    // A sample's orientation has no effect on the sound.
    if (o.target == Target::listener) spatialize_all_samples();
}

Z3D_EXPORT void Z3D_3D_position(void* object, float* x, float* y, float* z) {
    const Object o = resolve(object);
    if (o.target == Target::none) return;
    Vec3 v;
    {
        std::lock_guard<std::mutex> hold(vector_lock);
        v = position_of(o);
    }
    store(x, v.x);
    store(y, v.y);
    store(z, v.z);
}

Z3D_EXPORT void Z3D_3D_velocity(void* object, float* x, float* y, float* z) {
    const Object o = resolve(object);
    if (o.target == Target::none) return;
    Vec3 v;
    {
        std::lock_guard<std::mutex> hold(vector_lock);
        v = velocity_of(o);
    }
    store(x, v.x);
    store(y, v.y);
    store(z, v.z);
}

Z3D_EXPORT void Z3D_3D_orientation(void* object, float* face_x, float* face_y, float* face_z, float* up_x,
                                   float* up_y, float* up_z) {
    const Object o = resolve(object);
    if (o.target == Target::none) return;
    Vec3 face;
    Vec3 up;
    {
        std::lock_guard<std::mutex> hold(vector_lock);
        face = face_of(o);
        up = up_of(o);
    }
    store(face_x, face.x);
    store(face_y, face.y);
    store(face_z, face.z);
    store(up_x, up.x);
    store(up_y, up.y);
    store(up_z, up.z);
}

Z3D_EXPORT void Z3D_3D_update_position(void* object, float milliseconds) {
    const Object o = resolve(object);
    if (o.target == Target::none) return;
    {
        // Read, move and write back under one hold, so that a position set
        // meanwhile by another thread is never mixed into the result.
        std::lock_guard<std::mutex> hold(vector_lock);
        const Vec3 v = velocity_of(o);
        if (!moving(v)) return;
        Vec3& p = position_of(o);
        const double t = milliseconds;
        p = {static_cast<float>(p.x + v.x * t), static_cast<float>(p.y + v.y * t),
             static_cast<float>(p.z + v.z * t)};
    }
    spatialize(o);
}

Z3D_EXPORT void Z3D_3D_auto_update_position(void* object, int32_t enable) {
    const Object o = resolve(object);
    if (o.target == Target::sample) {
        shared_store(o.sample->auto_update, enable);
    } else if (o.target == Target::listener) {
        shared_store(listener.auto_update, enable);
    }
}

} // extern "C"

namespace {

void move_objects() {
    for (int32_t i = 0; i < visited_slots(); ++i) {
        // A deactivation under way: nothing more is moved.
        if (!callbacks_open()) return;
        Sample3D& sample = sample_pool.records[i];
        const int32_t status = shared_load(sample.status);
        if (shared_load(sample.auto_update) != 0 && (status == SAMPLE_PLAYING || status == SAMPLE_STOPPED)) {
            Z3D_3D_update_position(&sample, AUTO_UPDATE_STEP_MS);
        }
    }
    if (callbacks_open() && shared_load(listener.auto_update) != 0) {
        Z3D_3D_update_position(&listener_object, AUTO_UPDATE_STEP_MS);
    }
}

} // namespace

void auto_update_service(uint32_t) {
    if (enter_callback()) move_objects();
    leave_callback();
}
