// The spatial mixer: distance gain, front/rear balance, pan and Doppler rate
// of one sample as heard by the listener, applied through the host controls
// of the sample's two 2D samples.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numbers>

#include "host/host_api.h"
#include "provider/provider_state.h"
#include "provider/module_locks.h"
#include "samples/sample3d.h"
#include "spatial/listener.h"
#include "spatial/mixer.h"
#include "spatial/mixer_math.h"

// Rounding a double to float relies on IEEE behaviour: out-of-range values
// become infinities rather than being undefined.
static_assert(std::numeric_limits<float>::is_iec559, "IEEE floats");

ListenerState listener = {};
uint8_t pan_table[PAN_TABLE_SIZE] = {};

namespace {

constexpr float K_VOLUME = 1.0f / 127.0f;
constexpr float DB_TO_EXPONENT = 0.05f;
constexpr double CROSSFADE_SCALE = 64.0;
constexpr double CROSSFADE_STEPS = 512.0;
constexpr double PAN_SCALE = 1024.0;
constexpr int32_t PAN_CENTRE = 64;

struct Snapshot {
    Vec3 p, v;         // sample position, velocity
    Vec3 q, w, f, r;   // listener position, velocity, face, right
    float max_distance;
    float min_distance;
};

double length(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

// A stream's volume after the crossfade takes `step` volume steps off g.
// A step that is not finite counts as none; a finite one of g or more
// silences the stream.
int32_t faded(int32_t g, double step) {
    if (!std::isfinite(step)) return g;
    if (step >= g) return 0;
    return g - static_cast<int32_t>(std::trunc(step));
}

} // namespace

void build_pan_table() {
    for (int32_t i = 0; i < PAN_TABLE_SIZE; ++i) {
        const double x = i / PAN_SCALE - 1.0;
        const double y = std::acos(x) * 127.0 / std::numbers::pi;
        const double entry = 127.0 - std::ceil(y);
        pan_table[i] = static_cast<uint8_t>(mixer_math::to_int_clamped(entry, 0, 127, 0));
    }
}

void spatialize_sample(Sample3D& sample) {
    if (shared_load(sample.has_data) == 0) return;

    host_lock();
    // Looked at again under the lock: deactivation clears has_data and marks
    // the record free before it gives the host samples back under this lock,
    // and a release on another thread may have freed the record.
    if (shared_load(sample.has_data) == 0 || is_free_status(shared_load(sample.status))) {
        host_unlock();
        return;
    }

    // Copy the vectors whole; no host call is made while vector_lock is held.
    Snapshot s;
    {
        std::lock_guard<std::mutex> hold(vector_lock);
        s.p = sample.position;
        s.v = sample.velocity;
        s.max_distance = sample.max_distance;
        s.min_distance = sample.min_distance;
        s.q = listener.position;
        s.w = listener.velocity;
        s.f = listener.face;
        s.r = listener.right;
    }
    const HostSample front_sample = shared_load(sample.front_sample);
    const HostSample rear_sample = shared_load(sample.rear_sample);

    // Distance.
    const double dx = static_cast<double>(s.p.x) - s.q.x;
    const double dy = static_cast<double>(s.p.y) - s.q.y;
    const double dz = static_cast<double>(s.p.z) - s.q.z;
    const double dd = length(dx, dy, dz);
    const float d = static_cast<float>(dd);

    // Range culling: the front host sample's stopped state remembers it.
    if (shared_load(sample.status) == SAMPLE_PLAYING) {
        if (d > s.max_distance) {
            if (VEX_sample_status(front_sample) != SAMPLE_STOPPED) {
                VEX_set_sample_volume(front_sample, 0);
                VEX_set_sample_volume(rear_sample, 0);
                VEX_stop_sample(front_sample);
                VEX_stop_sample(rear_sample);
            }
            host_unlock();
            return;
        }
        if (VEX_sample_status(front_sample) == SAMPLE_STOPPED) {
            VEX_resume_sample(front_sample);
            VEX_resume_sample(rear_sample);
        }
    }

    // Gain. A volume of 0 gives +inf decibels, a negative one NaN: both end
    // as gain 0 in the guarded conversion.
    const int32_t volume = shared_load(sample.volume);
    const float a_v = static_cast<float>(-20.0 * std::log10(static_cast<double>(volume) * K_VOLUME));
    const float m = s.min_distance < mixer_math::EPSILON ? mixer_math::EPSILON : s.min_distance;
    const float a_d = d < m ? 0.0f : static_cast<float>(6.0 * std::log2(static_cast<double>(d) / m));
    const double level = 127.0 / std::pow(10.0, (static_cast<double>(a_v) + a_d) * DB_TO_EXPONENT);
    const int32_t g = mixer_math::to_int_clamped(level, 0, 127, 0);

    // Front/rear balance along the listener's facing.
    const double ahead_a = static_cast<double>(s.f.x) * s.p.x + static_cast<double>(s.f.y) * s.p.y +
                           static_cast<double>(s.f.z) * s.p.z;
    const double ahead_b = static_cast<double>(s.f.x) * s.q.x + static_cast<double>(s.f.y) * s.q.y +
                           static_cast<double>(s.f.z) * s.q.z;
    int32_t front = 0;
    int32_t rear = 0;
    if (shared_load(rear_advance) != 0) {
        const double x = (ahead_a - ahead_b) / (CROSSFADE_SCALE * s.min_distance);
        if (x > 0) {
            front = g;
            rear = faded(g, CROSSFADE_STEPS * x);
        } else {
            front = faded(g, -CROSSFADE_STEPS * x);
            rear = g;
        }
    } else if (ahead_a < ahead_b) {
        rear = g;
    } else {
        front = g;
    }
    VEX_set_sample_volume(rear_sample, rear);
    VEX_set_sample_volume(front_sample, front);

    // Pan from the direction, through the table.
    int32_t pan = PAN_CENTRE;
    if (!(d <= mixer_math::EPSILON)) {
        const double along_right = (s.r.x * (dx / dd) + s.r.y * (dy / dd) + s.r.z * (dz / dd)) + 1.0;
        // Confined to the table; a value that is not finite, of either
        // sign, selects entry 0.
        const double scaled = PAN_SCALE * along_right;
        const int32_t index =
            std::isfinite(scaled) ? mixer_math::to_int_clamped(scaled, 0, PAN_TABLE_SIZE - 1, 0) : 0;
        pan = pan_table[index];
    }
    VEX_set_sample_pan(front_sample, pan);

    // Doppler.
    if (std::fabs(s.w.x) > mixer_math::EPSILON || std::fabs(s.w.y) > mixer_math::EPSILON ||
        std::fabs(s.w.z) > mixer_math::EPSILON) {
        shared_store(sample.doppler_active, 1);
    }
    if (shared_load(sample.doppler_active) != 0) {
        int32_t rate = 0;
        if (mixer_math::doppler_rate(s.p, s.v, s.q, s.w, d, dd, shared_load(sample.playback_rate), rate)) {
            VEX_set_sample_playback_rate(front_sample, rate);
            VEX_set_sample_playback_rate(rear_sample, rate);
        }
    }

    host_unlock();
}

void spatialize_all_samples() {
    for (int32_t i = 0; i < visited_slots(); ++i) {
        Sample3D& sample = sample_pool.records[i];
        if (!is_free_status(shared_load(sample.status))) spatialize_sample(sample);
    }
}

namespace mixer_math {

int32_t to_int_clamped(double value, int32_t lo, int32_t hi, int32_t if_nan) {
    if (std::isnan(value)) return if_nan;
    const double t = std::trunc(value);
    if (t <= lo) return lo;
    if (t >= hi) return hi;
    return static_cast<int32_t>(t);
}

bool doppler_rate(const Vec3& p, const Vec3& v, const Vec3& q, const Vec3& w, float d, double exact_d,
                  int32_t nominal, int32_t& rate) {
    const float parts[] = {p.x, p.y, p.z, v.x, v.y, v.z, q.x, q.y, q.z, w.x, w.y, w.z};
    for (float part : parts) {
        if (!std::isfinite(part)) return false;
    }
    // No positive rate lies within the bound of a non-positive nominal rate.
    if (nominal <= 0) return false;

    const double c = SPEED_OF_SOUND;
    double s = length(static_cast<double>(v.x) - w.x, static_cast<double>(v.y) - w.y,
                      static_cast<double>(v.z) - w.z);
    const double d1 = length((static_cast<double>(p.x) + v.x) - (static_cast<double>(q.x) + w.x),
                             (static_cast<double>(p.y) + v.y) - (static_cast<double>(q.y) + w.y),
                             (static_cast<double>(p.z) + v.z) - (static_cast<double>(q.z) + w.z));
    // A distance too large for a float is compared in full precision, so
    // that its overflow to infinity does not read as closing in.
    const double before = std::isinf(d) ? exact_d : d;
    if (d1 < before) s = -s;

    const double divisor = s + c;
    const double factor = divisor <= c / DOPPLER_MAX_FACTOR ? DOPPLER_MAX_FACTOR : c / divisor;
    const double bound = std::min(DOPPLER_MAX_FACTOR * nominal,
                                  static_cast<double>(std::numeric_limits<int32_t>::max()));
    rate = to_int_clamped(factor * nominal, 1, static_cast<int32_t>(bound), 1);
    return true;
}

} // namespace mixer_math
