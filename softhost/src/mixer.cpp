// The mixer: resamples every playing 2D sample, moves its gains along
// ramps, feeds the reverb send, sums everything in floats and brings the
// sum to 16 bits through the limiter.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "host_impl.h"
#include "mix_kernels.h"
#include "peak.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace softhost {

using detail::GainRun;
using detail::Half;
using detail::InputFormat;
using detail::Tail;
using detail::Voice;

namespace {

static_assert(detail::kVoiceChunk <= detail::kLinearRun, "a chunk is one run of the linear loop");

// Chooses the dither's sequence: fixed, so that every render of the same
// calls gives the same bytes.
constexpr uint32_t kDitherSeed = 0x5eed7d1au;

uint32_t frame_bytes(const Voice& v) { return v.format == HOST_FORMAT_STEREO_8 ? 2u : 4u; }

InputFormat input_format(const Voice& v) {
    const bool is_signed = (v.flags & HOST_FLAGS_SIGNED) != 0;
    if (v.format == HOST_FORMAT_STEREO_8) return is_signed ? InputFormat::s8 : InputFormat::u8;
    return is_signed ? InputFormat::s16 : InputFormat::u16;
}

// The bytes of a packed half (Half::packed) from byte `from` on, as they
// were loaded.
void unpack_bytes(const Half& h, size_t from, size_t count, uint8_t* out) {
    for (size_t k = 0; k < count; ++k) {
        const size_t o = from + k;
        const size_t frame = o / 4;
        int16_t w;
        std::memcpy(&w, h.data + 2 * frame, 2);
        const bool silent = frame >= h.silent_from && frame < h.silent_to;
        const int32_t value = o % 4 < 2 || silent ? w : detail::mirrored_sample(h.packed, w);
        out[k] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> (8 * (o % 2)));
    }
}

// decode() of frames [from, from + frames) of a packed half in the format
// it was loaded in: in up to three stretches where it has silent frames
// (silence is its own equal and negation), as one run: the bits that hold
// over all of it, the right channel written unless they include `skip`.
unsigned decode_packed_half(detail::SimdPath simd, const Half& h, size_t from, size_t frames, float* left, float* right,
                            unsigned skip) {
    const size_t end = from + frames;
    const size_t cuts[4] = {from, std::clamp<size_t>(h.silent_from, from, end), std::clamp<size_t>(h.silent_to, from, end),
                            end};
    if (cuts[1] == cuts[2]) return detail::decode_packed(simd, h.packed, h.data + 2 * from, frames, left, right, skip);
    unsigned bits = detail::kSame | detail::kOpposite | detail::kComplement;
    for (int s = 0; s < 3; ++s) {
        const unsigned relation = s == 1 ? unsigned{detail::kSame} : unsigned{h.packed};
        if (cuts[s + 1] > cuts[s])
            bits &= detail::decode_packed(simd, relation, h.data + 2 * cuts[s], cuts[s + 1] - cuts[s], left + (cuts[s] - from),
                                          right + (cuts[s] - from), relation);  // the left channel, and its bits
    }
    if ((bits & skip) == 0) {
        for (int s = 0; s < 3; ++s) {
            const unsigned relation = s == 1 ? unsigned{detail::kSame} : unsigned{h.packed};
            if (cuts[s + 1] > cuts[s])
                detail::decode_packed(simd, relation, h.data + 2 * cuts[s], cuts[s + 1] - cuts[s], left + (cuts[s] - from),
                                      right + (cuts[s] - from), 0);
        }
    }
    return bits;
}

// A packed half played in another format than it was loaded in goes
// through its bytes as loaded, this many frames at a time.
constexpr size_t kUnpackFrames = 256;

// Moves up to `frames` input frames of the queued halves, in playing order,
// into the voice's resampler, a contiguous run at a time; returns how many
// there were.
size_t feed(Voice& v, size_t frames, detail::SimdPath simd) {
    size_t done = 0;
    const InputFormat format = input_format(v);
    const uint32_t fb = frame_bytes(v);
    while (done < frames) {
        Half& h = v.half[v.play_half];
        if (!h.queued) break;
        const uint32_t count = h.bytes / fb;
        if (v.position < count) {
            size_t run = std::min<size_t>(frames - done, count - v.position);
            // A right channel that follows from the left one (a mono sound,
            // a rear stream) is not decoded at all.
            const unsigned skip = v.resampler.left_only();
            float* left = v.resampler.input_left();
            float* right = v.resampler.input_right();
            unsigned holds = 0;
            if (h.packed != 0 && format == InputFormat::s16) {
                holds = decode_packed_half(simd, h, v.position, run, left, right, skip);
            } else if (h.packed != 0) {
                uint8_t bytes[4 * kUnpackFrames];
                run = std::min(run, kUnpackFrames);
                unpack_bytes(h, static_cast<size_t>(v.position) * fb, run * fb, bytes);
                holds = detail::decode(simd, format, bytes, run, left, right, skip);
            } else {
                holds = detail::decode(simd, format, h.data + static_cast<size_t>(v.position) * fb, run, left, right, skip);
            }
            if ((holds & skip) != 0) v.resampler.commit_left(run, skip);
            else v.resampler.commit(run, holds);
            v.position += static_cast<uint32_t>(run);
            done += run;
        }
        if (v.position >= count) {  // played out (or the format changed to wider frames meanwhile)
            // The application side may have it filled again, in this copy.
            if (v.done) v.done[h.copy].store(h.id, std::memory_order_release);
            h = Half{};
            v.position = 0;
            v.play_half ^= 1;
        }
    }
    return done;
}

// Brings the input the resampler needs for `chunk` output frames at `step`
// into it; a voice that runs dry meanwhile has silence until it is fed.
void take_input(Voice& v, size_t chunk, uint64_t step, detail::SimdPath simd) {
    size_t wanted = v.resampler.input_wanted(chunk, step);
    while (wanted > 0) {
        const size_t fed = feed(v, wanted, simd);
        if (fed < wanted) {  // ran dry: silence until the sample is fed again
            v.dry = true;
            const size_t rest = std::min(wanted - fed, v.resampler.room());
            std::fill(v.resampler.input_left(), v.resampler.input_left() + rest, 0.0f);
            std::fill(v.resampler.input_right(), v.resampler.input_right() + rest, 0.0f);
            v.resampler.commit(rest);
        }
        wanted = v.resampler.input_wanted(chunk, step);
    }
}

// How many of `chunk` output frames the linear law can make from the input
// committed.
size_t linear_made(const Resampler& rs, size_t chunk, uint64_t step) {
    const size_t ahead = rs.fill() > rs.read() + 1 ? rs.fill() - rs.read() - 1 : 0;
    const uint64_t room = (static_cast<uint64_t>(ahead) << 32) - rs.frac();
    if (ahead == 0) return 0;
    if (static_cast<uint64_t>(chunk - 1) * step < room) return chunk;  // mostly: no division
    return static_cast<size_t>(std::min<uint64_t>(chunk, (room + step - 1) / step));
}

// Input frames still queued for the voice, in playing order.
uint64_t queued_frames(const Voice& v) {
    const uint32_t fb = frame_bytes(v);
    const Half& now = v.half[v.play_half];
    if (!now.queued) return 0;
    const uint32_t count = now.bytes / fb;
    uint64_t frames = count > v.position ? count - v.position : 0;
    const Half& next = v.half[v.play_half ^ 1];
    if (next.queued) frames += next.bytes / fb;
    return frames;
}

// The channel gains of the volume and balance laws of softhost.h.
void law_gains(const Voice& v, float out[2]) {
    const float volume = static_cast<float>(v.volume) / 127.0f;
    float l = 1.0f, r = 1.0f;
    if (v.pan < 64) r = static_cast<float>(v.pan) / 64.0f;
    if (v.pan > 64) l = static_cast<float>(127 - v.pan) / 63.0f;
    out[0] = volume * l;
    out[1] = volume * r;
}

bool ramping(const Voice& v) { return v.ramp_done < v.ramp_length; }

// A ramp is the cubic (Hermite) from ramp_from, leaving with the slope
// ramp_lead (per whole ramp), to gain[], arriving with slope 0: its value
// and its slope are continuous where it starts and where it ends, so a
// change leaves no corner for the band above the sound to hear. From rest
// it is the smooth step 3t^2 - 2t^3. In floats, the same operations on
// every instruction set (the mixing loops work it out frame by frame:
// GainRun): every one gets the same gains.
struct Cubic {
    float c0, c1, c2, c3;  // value at t = c0 + c1 t + c2 t^2 + c3 t^3
};

Cubic ramp_cubic(const Voice& v, int c) {
    const float from = v.ramp_from[c], lead = v.ramp_lead[c], to = v.gain[c];
    return {from, lead, 3.0f * (to - from) - 2.0f * lead, 2.0f * (from - to) + lead};
}

// Where frame `frame` of the ramp lies on it, 0..1 (the one formula for
// the gains mixed and the point a change sets off from).
float ramp_t(uint32_t frame, float per_frame) { return static_cast<float>(frame) * per_frame; }

float per_frame(const Voice& v) { return 1.0f / static_cast<float>(v.ramp_length); }

// The ramp's gain at t (0: where it started, 1: its end).
float ramp_value(const Cubic& k, float t) { return k.c0 + t * (k.c1 + t * (k.c2 + t * k.c3)); }

// The gain of the last mixed frame, and its slope per frame, mid-ramp or not.
void gain_now(const Voice& v, float out[2], double slope[2]) {
    for (int c = 0; c < 2; ++c) {
        if (!ramping(v)) {
            out[c] = v.gain[c];
            slope[c] = 0.0;
            continue;
        }
        const Cubic k = ramp_cubic(v, c);
        const float t = ramp_t(v.ramp_done, per_frame(v));
        out[c] = ramp_value(k, t);
        const double td = t;
        slope[c] = (k.c1 + td * (2.0 * k.c2 + td * 3.0 * k.c3)) / static_cast<double>(v.ramp_length);
    }
}

// Sets off towards `target` over `length` frames from where the gain
// stands, going on at the slope it has (a change during a ramp turns no
// corner), unless it is heading there already.
void aim(Voice& v, const float target[2], uint32_t length) {
    if (v.gain[0] == target[0] && v.gain[1] == target[1]) return;  // gain[] is the ramp's end while it runs
    float now[2];
    double slope[2];
    gain_now(v, now, slope);
    for (int c = 0; c < 2; ++c) {
        v.ramp_from[c] = now[c];
        v.ramp_lead[c] = static_cast<float>(slope[c] * static_cast<double>(length));
        v.gain[c] = target[c];
    }
    v.ramp_done = 0;
    v.ramp_length = length;
}

// The gains of the ramp from its next frame on, for the mixing loops (which
// work the cubic out as ramp_value does, to the bit).
GainRun ramp_run(const Voice& v) {
    GainRun g{{0.0f, 0.0f}, {0.0f, 0.0f}, v.ramp_done + 1};
    for (int c = 0; c < 2; ++c) {
        const Cubic k = ramp_cubic(v, c);
        g.start[c] = k.c0;
        g.slope[c] = k.c1;
        g.bend[c] = k.c2;
        g.twist[c] = k.c3;
    }
    g.per_frame = per_frame(v);
    return g;
}

bool audible(const Voice& v) { return ramping(v) || v.gain[0] != 0.0f || v.gain[1] != 0.0f; }

bool gliding(const Voice& v) { return v.glide_done < v.glide_length; }

// The glide's step at frame `frame` of it, on the smooth step between its
// ends (in doubles, by the mixer alone: every instruction set gets the
// same steps).
uint64_t glide_step(const Voice& v, double frame) {
    const double t = std::clamp(frame / static_cast<double>(v.glide_length), 0.0, 1.0);
    const double from = static_cast<double>(v.step_from), to = static_cast<double>(v.step_to);
    const double step = from + (to - from) * (t * t * (3.0 - 2.0 * t));
    const double low = static_cast<double>(std::min(v.step_from, v.step_to));
    const double high = static_cast<double>(std::max(v.step_from, v.step_to));
    return static_cast<uint64_t>(std::clamp(step, low, high));
}

// Takes the rate's step at once where nothing is heard of the change (a
// fresh start, a silent voice), else glides from the step in use to it.
void aim_step(Voice& v, uint64_t to, bool at_once, uint32_t length) {
    if (at_once || v.step == 0) {
        v.step = v.step_from = v.step_to = to;
        v.glide_done = v.glide_length = 0;
    } else if (to != v.step_to) {
        v.step_from = v.step;
        v.step_to = to;
        v.glide_done = 0;
        v.glide_length = length;
    }
}

// While it mixes, the calling thread treats subnormal numbers as zero
// (flush-to-zero, denormals-are-zero on x86; FPCR.FZ on arm64), whatever
// the filters' own flushing misses; the caller's own setting is put back
// afterwards. Elsewhere only the filters' own flushing keeps subnormals
// out, which costs time on such numbers, never a different result there.
class SubnormalsFlushed {
public:
#if defined(__SSE__)
    SubnormalsFlushed() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~SubnormalsFlushed() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#elif defined(__aarch64__)
    SubnormalsFlushed() {
        __asm__ volatile("mrs %0, fpcr" : "=r"(saved_));
        __asm__ volatile("msr fpcr, %0" : : "r"(saved_ | (uint64_t{1} << 24)));
    }
    ~SubnormalsFlushed() { __asm__ volatile("msr fpcr, %0" : : "r"(saved_)); }

private:
    uint64_t saved_ = 0;
#else
    // A constructor of its own: an object of it is no unused variable.
    SubnormalsFlushed() noexcept {}
#endif
};

} // namespace

bool Host::Impl::mix_voice(Voice& v, float* bus, float* send, size_t frames) noexcept {
    const bool playing = v.status == SAMPLE_PLAYING && v.started;
    float target[2] = {0.0f, 0.0f};
    float due[2];
    law_gains(v, due);
    if (playing && !v.dry) std::copy(due, due + 2, target);
    // A dry voice's silent frames are a gap (an underrun's) only where it
    // should sound: playing, at a gain above 0.
    const bool should_sound = playing && (due[0] != 0.0f || due[1] != 0.0f);
    const uint64_t rate_step = (static_cast<uint64_t>(v.rate) << 32) / config.output_rate;
    aim_step(v, rate_step, (playing && v.fresh) || !audible(v), ramp_frames);
    if (playing && v.fresh) {
        // Started from its first frame: its own attack, no fade-in.
        v.gain[0] = target[0];
        v.gain[1] = target[1];
        v.ramp_done = v.ramp_length = 0;
        v.fresh = false;
    } else {
        aim(v, target, ramp_frames);
    }
    if (!audible(v) && (v.dry || !playing)) {
        if (v.dry && should_sound) v.dry_frames += frames;
        return false;  // paused, or silent until fed again
    }

    // A voice about to run out of queued input fades so that it is silent
    // when the input ends, instead of breaking off.
    size_t fade_at = std::numeric_limits<size_t>::max();
    uint32_t fade_length = 1;
    if (playing && !v.dry) {
        const uint64_t fastest = std::max(v.step, v.step_to);  // while it glides, the input may go faster
        const uint64_t ends = (queued_frames(v) << 32) / fastest;  // output frames the queued input covers, at least
        if (ends < frames + ramp_frames) {
            const uint64_t from = ends > ramp_frames ? ends - ramp_frames : 0;
            if (from < frames) {
                fade_at = static_cast<size_t>(from);
                fade_length = static_cast<uint32_t>(std::max<uint64_t>(1, ends - from));
            }
        }
    }

    const float level = send ? v.effect_volume : 0.0f;
    float* voice_send = level > 0.0f ? send : nullptr;
    float* resampled = voice_bus.data();
    size_t done = 0;
    while (done < frames) {
        if (done == fade_at) {
            const float silence[2] = {0.0f, 0.0f};
            aim(v, silence, fade_length);
        }
        if (!audible(v) && (v.dry || !playing)) {
            // Faded out: a paused voice keeps its place here; a dry one
            // waits in silence. (A silent playing voice plays on: its time
            // passes.)
            if (v.dry && should_sound) v.dry_frames += frames - done;
            break;
        }
        size_t chunk = std::min(frames - done, detail::kVoiceChunk);
        if (fade_at > done) chunk = std::min(chunk, fade_at - done);
        if (ramping(v)) chunk = std::min<size_t>(chunk, v.ramp_length - v.ramp_done);  // a fade to a pause takes no more
        if (gliding(v)) {
            chunk = std::min(chunk, detail::kGlideRun);
            v.step = glide_step(v, static_cast<double>(v.glide_done) + 0.5 * static_cast<double>(chunk));
        }
        const uint64_t step = v.step;
        take_input(v, chunk, step, simd);
        // The linear law interpolates in the same pass as it adds; the
        // others fill the voice bus first.
        Resampler& rs = v.resampler;
        const bool linear = rs.law() == Resampling::linear;
        size_t made = 0;
        if (linear) {
            made = linear_made(rs, chunk, step);
        } else {
            made = rs.produce(resampled, chunk, step, simd);
        }
        if (made == 0) break;  // cannot happen with a bounded step; never spin
        if (v.dry && should_sound) v.dry_frames += made;
        auto add = [&](size_t at, size_t n, const GainRun& g) {
            float* to_send = voice_send ? voice_send + 2 * (done + at) : nullptr;
            if (linear) {
                if (g.per_frame > 0.0f || g.start[0] != 0.0f || g.start[1] != 0.0f || g.slope[0] != 0.0f || g.slope[1] != 0.0f) {
                    const unsigned mirror = rs.mirror_for_read(rs.read());
                    detail::add_linear(simd, bus + 2 * (done + at), to_send, rs.left(), rs.right(), Resampler::kCapacity,
                                       rs.read(), rs.frac(), step, n, g, level, mirror);
                }
                rs.advance(n, step);
            } else if (g.per_frame > 0.0f || g.start[0] != 0.0f || g.start[1] != 0.0f || g.slope[0] != 0.0f || g.slope[1] != 0.0f) {
                detail::add_voice(simd, bus + 2 * (done + at), to_send, resampled + 2 * at, n, g, level);
            }
        };
        size_t at = 0;
        if (ramping(v)) {
            const size_t run = std::min<size_t>(made, v.ramp_length - v.ramp_done);
            add(0, run, ramp_run(v));
            v.ramp_done += static_cast<uint32_t>(run);
            if (!ramping(v)) v.ramp_done = v.ramp_length = 0;
            at = run;
        }
        if (at < made) add(at, made - at, GainRun{{v.gain[0], v.gain[1]}, {0.0f, 0.0f}, 0});
        if (gliding(v)) {
            v.glide_done += static_cast<uint32_t>(std::min<size_t>(made, v.glide_length - v.glide_done));
            if (!gliding(v)) {
                v.step = v.step_to;
                v.glide_done = v.glide_length = 0;
            }
        }
        done += made;
    }
    return level > 0.0f;
}

bool Host::Impl::mix_pair(Voice& a, Voice& b, float* bus, size_t frames) noexcept {
    // Both as mix_voice would find them: playing at their gains or on
    // their way there along a ramp (not at 0), no glide, no fade before the
    // call ends, no send, one law (the band-limited one at steps up to 1:
    // its wider kernels go voice by voice), the same step and the same
    // fraction. Each sets off towards what its laws ask now, as mix_voice
    // would have it (the front and rear of a moving source change together
    // every update), and ramps within the pass.
    const Resampling law = a.resampler.law();
    auto pairable = [&](const Voice& v) {
        if (!v.allocated || !v.started || v.status != SAMPLE_PLAYING || v.fresh || v.dry) return false;
        if (v.resampler.law() != law || v.effect_volume > 0.0f) return false;
        if (law == Resampling::sinc && v.step > Resampler::kOne) return false;
        float due[2];
        law_gains(v, due);
        if (due[0] == 0.0f && due[1] == 0.0f) return false;
        const uint64_t rate_step = (static_cast<uint64_t>(v.rate) << 32) / config.output_rate;
        if (gliding(v) || v.step == 0 || v.step != rate_step || v.step != v.step_to) return false;
        return (queued_frames(v) << 32) / v.step >= frames + ramp_frames;
    };
    if (!pairable(a) || !pairable(b) || a.step != b.step || a.resampler.frac() != b.resampler.frac()) return false;

    const uint64_t step = a.step;
    size_t done = 0;
    // Where mix_voice begins: a new gain sets off along a ramp (the step
    // stays: neither glides).
    for (Voice* v : {&a, &b}) {
        float due[2];
        law_gains(*v, due);
        aim(*v, due, ramp_frames);
    }
    if (law == Resampling::sinc) {
        // Each voice in the chunks mix_voice would make for it (a ramp's
        // end ends one), taking its input and its relation where each
        // begins, as mix_voice would: the pass runs up to the nearer end of
        // the two chunks at a time.
        struct Chunk {
            Voice& v;
            size_t left = 0;
            bool ramp = false;
            GainRun gains{{0.0f, 0.0f}, {0.0f, 0.0f}, 0};
            unsigned relation = 0;
        };
        Chunk chunks[2] = {{a}, {b}};
        while (done < frames) {
            for (Chunk& c : chunks) {
                if (c.left > 0) continue;
                c.left = std::min(frames - done, detail::kVoiceChunk);
                c.ramp = ramping(c.v);
                if (c.ramp) c.left = std::min<size_t>(c.left, c.v.ramp_length - c.v.ramp_done);
                take_input(c.v, c.left, step, simd);
                c.gains = c.ramp ? ramp_run(c.v) : GainRun{{c.v.gain[0], c.v.gain[1]}, {0.0f, 0.0f}, 0};
                c.relation = c.v.resampler.pair_relation();
            }
            const size_t n = std::min(chunks[0].left, chunks[1].left);
            const size_t mixed = Resampler::add_pair(bus + 2 * done, {a.resampler, chunks[0].gains, chunks[0].relation},
                                                     {b.resampler, chunks[1].gains, chunks[1].relation}, n, step, simd);
            if (mixed == 0) break;  // cannot happen with the input taken; never spin
            for (Chunk& c : chunks) {
                // Short of the input taken (cannot happen): the chunk ends there.
                c.left = mixed < n ? 0 : c.left - mixed;
                c.gains.first += static_cast<uint32_t>(mixed);  // the run goes on from the next frame
                if (c.ramp) {
                    c.v.ramp_done += static_cast<uint32_t>(mixed);
                    if (!ramping(c.v)) c.v.ramp_done = c.v.ramp_length = 0;
                }
            }
            done += mixed;
        }
        return true;
    }
    auto run_of = [](const Voice& v) {
        return ramping(v) ? ramp_run(v) : GainRun{{v.gain[0], v.gain[1]}, {0.0f, 0.0f}, 0};
    };
    while (done < frames) {
        // Whole segments where the input allows: at 512 frames a round, its
        // bookkeeping took a sixth as long as its mixing (the ring scene).
        size_t chunk = std::min(frames - done, detail::kPairRun);
        // A ramp's end starts a run of constant gains.
        if (ramping(a)) chunk = std::min<size_t>(chunk, a.ramp_length - a.ramp_done);
        if (ramping(b)) chunk = std::min<size_t>(chunk, b.ramp_length - b.ramp_done);
        take_input(a, chunk, step, simd);
        take_input(b, chunk, step, simd);
        Resampler& ra = a.resampler;
        Resampler& rb = b.resampler;
        const size_t made = std::min(linear_made(ra, chunk, step), linear_made(rb, chunk, step));
        if (made == 0) break;  // cannot happen with a bounded step; never spin
        const unsigned ma = ra.mirror_for_read(ra.read());
        const unsigned mb = rb.mirror_for_read(rb.read());
        const detail::LinearVoice va{ra.left(), ra.right(), Resampler::kCapacity, ra.read(), ma, {a.gain[0], a.gain[1]}};
        const detail::LinearVoice vb{rb.left(), rb.right(), Resampler::kCapacity, rb.read(), mb, {b.gain[0], b.gain[1]}};
        const size_t mixed =
            detail::add_linear_pair(simd, bus + 2 * done, va, run_of(a), vb, run_of(b), ra.frac(), step, made);
        if (mixed == 0) break;
        ra.advance(mixed, step);
        rb.advance(mixed, step);
        for (Voice* v : {&a, &b}) {
            if (!ramping(*v)) continue;
            v->ramp_done += static_cast<uint32_t>(mixed);
            if (!ramping(*v)) v->ramp_done = v->ramp_length = 0;
        }
        done += mixed;
    }
    return true;
}

void Host::Impl::fade_out_now(Voice& v) noexcept {
    if (!audible(v)) return;  // silent, or never mixed: nothing heard to fade
    const SubnormalsFlushed flushed;
    // A copy plays on, paused (so that it heads for silence), while the
    // halves it reads are still there.
    Voice last = v;
    last.status = SAMPLE_STOPPED;
    last.started = true;
    std::fill(tail_bus.begin(), tail_bus.end(), 0.0f);
    mix_voice(last, tail_bus.data(), nullptr, ramp_frames);

    Tail& t = tails[static_cast<size_t>(&v - voices.data())];
    if (t.left > 0 && t.at > 0) {  // an earlier tail still sounds: keep it in front
        std::copy(t.frames.begin() + static_cast<long>(2 * t.at), t.frames.begin() + static_cast<long>(2 * (t.at + t.left)),
                  t.frames.begin());
        std::fill(t.frames.begin() + static_cast<long>(2 * t.left), t.frames.end(), 0.0f);
    } else if (t.left == 0) {
        std::fill(t.frames.begin(), t.frames.end(), 0.0f);
    }
    for (size_t i = 0; i < tail_bus.size(); ++i) t.frames[i] += tail_bus[i];
    t.at = 0;
    t.left = ramp_frames;
    t.send = v.effect_volume;

    v.gain[0] = v.gain[1] = 0.0f;
    v.ramp_done = v.ramp_length = 0;
}

void Host::Impl::mix(int16_t* out, float* mix_out, size_t frames) noexcept {
    // The provider brackets runs of related calls (both streams' volumes, a
    // stop of both samples) with VEX_lock; such a run is published whole at
    // its VEX_unlock, so the mixer never sees half of it, nor waits for it.
    own_mixer();
    take_changes(frames);
    const SubnormalsFlushed flushed;

    float* bus = mix_bus.data();
    float* send = send_bus.data();
    std::fill(bus, bus + 2 * frames, 0.0f);
    std::fill(send, send + 2 * frames, 0.0f);
    bool sends = false;
    for (size_t slot = 0; slot < voices.size(); ++slot) {
        Voice& v = voices[slot];
        Tail& t = tails[slot];
        if (t.left > 0) {
            const size_t n = std::min(t.left, frames);
            const GainRun unity{{1.0f, 1.0f}, {0.0f, 0.0f}, 0};
            detail::add_voice(simd, bus, t.send > 0.0f ? send : nullptr, t.frames.data() + 2 * t.at, n, unity, t.send);
            if (t.send > 0.0f) sends = true;
            t.at += n;
            t.left -= n;
        }
        if (v.allocated && v.started && (v.status == SAMPLE_PLAYING || v.status == SAMPLE_STOPPED)) {
            // A pair in one pass where the next slot's voice comes right
            // after this one in the sum (no tail of its own between them).
            if (pair_voices && slot + 1 < voices.size() && tails[slot + 1].left == 0 &&
                mix_pair(v, voices[slot + 1], bus, frames)) {
                ++slot;
                continue;
            }
            if (mix_voice(v, bus, send, frames)) sends = true;
            report_gap(slot);
        }
    }
    const bool wet = sends || !reverb.idle();
    if (wet) {
        reverb.process(send, wet_bus.data(), frames);
        for (size_t i = 0; i < 2 * frames; ++i) {
            const float w = wet_bus[i];
            if (w == w) bus[i] += std::clamp(w, -1.0e9f, 1.0e9f);
        }
    }

    const float peak = detail::peak_of(bus, 2 * frames);  // a NaN does not count
    const int32_t level = peak >= 2147483520.0f ? INT32_MAX : static_cast<int32_t>(peak);
    if (level > stats.peak_level.load(std::memory_order_relaxed)) stats.peak_level.store(level, std::memory_order_relaxed);
    if (config.limiter) stats.limited_frames.fetch_add(limiter.process(bus, frames, peak), std::memory_order_relaxed);
    if (mix_out) std::copy(bus, bus + 2 * frames, mix_out);
    const uint64_t clipped = config.dither == Dither::tpdf
                                 ? detail::to_pcm16_dithered(simd, bus, out, 2 * frames, kDitherSeed, dither_index)
                                 : detail::to_pcm16(simd, bus, out, 2 * frames);
    if (config.dither == Dither::tpdf)
        dither_index += static_cast<uint32_t>(2 * frames);  // wraps after hours: the sequence just repeats
    stats.clipped_samples.fetch_add(clipped, std::memory_order_relaxed);
    leave_mixer();
}

} // namespace softhost
