#include "sound.h"

#include <memory>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <new>
#include <sstream>

#include <sndfile.h>
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "streamed_sound.h"

namespace render {

namespace {

// Larger sounds are refused: the module takes a 32-bit size, and a
// renderer that silently truncated would play something else.
constexpr sf_count_t MAX_SOUND_BYTES = sf_count_t{256} << 20;

// std::lround for |y| <= 32767, bit for bit and without the library call
// (it is most of what making a sound costs): the remainder a - trunc(a) is
// exact (Sterbenz), so comparing it with one half rounds halves away from
// zero as lround does. No branches: a noise's signs and remainders are
// random, and a mispredicted branch per sample costs more than the rest.
long round_half_away(double y) {
    const double a = std::fabs(y);
    const long t = static_cast<long>(a); // callers keep |y| far inside long's range
    const long r = t + static_cast<long>(a - static_cast<double>(t) >= 0.5);
    const long negative = static_cast<long>(std::signbit(y));
    return (r ^ -negative) + negative;
}

// Clamped to -1..1 as the vector instructions below clamp: a NaN (which no
// recipe makes) becomes -1 rather than an unguarded conversion.
double clamp_unit(double x) {
    x = x > -1.0 ? x : -1.0;
    return x < 1.0 ? x : 1.0;
}

void store_sample8(uint8_t* out, size_t index, double x) {
    // 1..255 for -1..1.
    out[index] = static_cast<uint8_t>(round_half_away(clamp_unit(x) * 127.0) + 128);
}

void store_sample16(uint8_t* out, size_t index, double x) {
    // -32767..32767 for -1..1, little-endian.
    const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(round_half_away(clamp_unit(x) * 32767.0)));
    out[2 * index] = static_cast<uint8_t>(u & 0xFF);
    out[2 * index + 1] = static_cast<uint8_t>(u >> 8);
}

// Samples of levels x[0..n) at 8 or 16 bits: store_sample8/16 for each,
// four at a time where SSE2 is (the same operations on two doubles at once,
// so the same bytes).
void store_samples(uint8_t* out, int32_t width, const double* x, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128d low = _mm_set1_pd(-1.0);
    const __m128d high = _mm_set1_pd(1.0);
    const __m128d scale = _mm_set1_pd(width == 8 ? 127.0 : 32767.0);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d sign = _mm_set1_pd(-0.0);
    // round_half_away(clamp_unit(v) * scale) for two levels, as int32.
    auto round2 = [&](const double* v) {
        const __m128d y = _mm_mul_pd(_mm_min_pd(_mm_max_pd(_mm_loadu_pd(v), low), high), scale);
        const __m128d a = _mm_andnot_pd(sign, y);
        const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(a));
        const __m128d r = _mm_add_pd(t, _mm_and_pd(_mm_cmpge_pd(_mm_sub_pd(a, t), half), one));
        return _mm_cvttpd_epi32(_mm_or_pd(r, _mm_and_pd(y, sign)));
    };
    for (; i + 4 <= n; i += 4) {
        const __m128i four = _mm_unpacklo_epi64(round2(x + i), round2(x + i + 2));
        const __m128i samples = _mm_packs_epi32(four, four); // within int16: no saturation
        if (width == 8) {
            const __m128i bytes = _mm_packus_epi16(_mm_add_epi16(samples, _mm_set1_epi16(128)), samples);
            const int32_t word = _mm_cvtsi128_si32(bytes);
            std::memcpy(out + i, &word, sizeof word);
        } else {
            // Little-endian, as x86 is.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * i), samples);
        }
    }
#endif
    for (; i < n; ++i) {
        if (width == 8) {
            store_sample8(out, i, x[i]);
        } else {
            store_sample16(out, i, x[i]);
        }
    }
}

// Full-scale sample from a normalised value, for file data: 16-bit and 8-bit
// sources come back exactly as they were.
void store_file_sample(std::vector<uint8_t>& bytes, int32_t width, size_t index, double x) {
    if (width == 8) {
        const double v = std::nearbyint(x * 128.0) + 128.0;
        bytes[index] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    } else {
        const double v = std::clamp(std::nearbyint(x * 32768.0), -32768.0, 32767.0);
        const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
        bytes[2 * index] = static_cast<uint8_t>(u & 0xFF);
        bytes[2 * index + 1] = static_cast<uint8_t>(u >> 8);
    }
}

// xorshift64*: the same numbers on every platform for a seed.
struct Noise {
    explicit Noise(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
        if (state == 0) state = 1;
    }
    static uint64_t step(uint64_t s) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s;
    }
    double next() {
        state = step(state);
        const uint64_t r = state * 0x2545F4914F6CDD1Dull;
        return static_cast<double>(r >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
    // The state `n` numbers on, as if next() had been called n times: the
    // shifts and xors are linear over bits, so n steps are a 64 x 64 bit
    // matrix, made from the matrices of 2^k steps. A sound made as it plays
    // starts anywhere and still gives the numbers of one made whole.
    void skip(uint64_t n) {
        static const auto powers = [] {
            std::array<std::array<uint64_t, 64>, 64> p{}; // p[k][j]: 2^k steps of bit j
            for (int j = 0; j < 64; ++j) p[0][static_cast<size_t>(j)] = step(uint64_t{1} << j);
            for (size_t k = 1; k < 64; ++k) {
                for (size_t j = 0; j < 64; ++j) p[k][j] = apply(p[k - 1], p[k - 1][j]);
            }
            return p;
        }();
        for (size_t k = 0; n != 0; ++k, n >>= 1) {
            if (n & 1) state = apply(powers[k], state);
        }
    }
    static uint64_t apply(const std::array<uint64_t, 64>& columns, uint64_t x) {
        uint64_t y = 0;
        for (size_t j = 0; x != 0; ++j, x >>= 1) {
            if (x & 1) y ^= columns[j];
        }
        return y;
    }
    uint64_t state;
};

} // namespace

size_t synthesized_frames(const SoundRecipe& recipe) {
    return static_cast<size_t>(std::max(1.0, std::round(recipe.duration * recipe.rate)));
}

namespace {

// Frames first..end of a signal, one call of `signal(i)` per frame in order
// (the noise is a sequence), faded and stored at the recipe's width.
template <class Signal>
void synthesize_signal(const SoundRecipe& recipe, size_t frames, size_t first, size_t end, uint8_t* out,
                       Signal&& signal) {
    const double fade_frames = recipe.fade * recipe.rate;
    const bool fades = fade_frames >= 1.0;
    const size_t width = static_cast<size_t>(recipe.width / 8);
    double level[256];
    for (size_t at = first; at < end;) {
        const size_t n = std::min(end - at, std::size(level));
        for (size_t j = 0; j < n; ++j) {
            const size_t i = at + j;
            const double x = signal(i);
            double envelope = 1.0;
            if (fades) {
                const double from_end = static_cast<double>(frames - 1 - i);
                envelope = std::min({1.0, static_cast<double>(i) / fade_frames, from_end / fade_frames});
            }
            level[j] = x * recipe.amplitude * envelope;
        }
        store_samples(out + (at - first) * width, recipe.width, level, n);
        at += n;
    }
}

} // namespace

void synthesize_frames(const SoundRecipe& recipe, size_t frames, size_t first, size_t count, uint8_t* out) {
    const double rate = recipe.rate;
    const double two_pi = 2.0 * std::numbers::pi;
    const size_t end = std::min(frames, first + count);
    if (first >= end) return;
    switch (recipe.kind) {
    case SoundRecipe::Kind::tone:
        synthesize_signal(recipe, frames, first, end, out, [&](size_t i) {
            const double t = static_cast<double>(i) / rate;
            return std::sin(two_pi * recipe.frequency * t);
        });
        break;
    case SoundRecipe::Kind::noise: {
        // The generator is one chain of dependent steps. Made as a few
        // stretches side by side, each by its own generator started where
        // its stretch begins (skip is exact), the chains overlap.
        constexpr size_t LANES = 4;
        constexpr size_t BLOCK = 256;
        const size_t stretch = (end - first) / LANES;
        const size_t width = static_cast<size_t>(recipe.width / 8);
        std::array<Noise, LANES> lanes{Noise(recipe.seed), Noise(recipe.seed), Noise(recipe.seed), Noise(recipe.seed)};
        for (size_t k = 0; k < LANES; ++k) lanes[k].skip(first + k * stretch);
        double block[LANES][BLOCK];
        for (size_t at = 0; at < stretch;) {
            const size_t n = std::min(BLOCK, stretch - at);
            for (size_t j = 0; j < n; ++j) {
                for (size_t k = 0; k < LANES; ++k) block[k][j] = lanes[k].next();
            }
            for (size_t k = 0; k < LANES; ++k) {
                const size_t from = first + k * stretch + at;
                synthesize_signal(recipe, frames, from, from + n, out + (from - first) * width,
                                  [&](size_t i) { return block[k][i - from]; });
            }
            at += n;
        }
        // The last lane stands where the rest begins.
        const size_t rest = first + LANES * stretch;
        synthesize_signal(recipe, frames, rest, end, out + (rest - first) * width,
                          [&](size_t) { return lanes[LANES - 1].next(); });
        break;
    }
    case SoundRecipe::Kind::chirp:
        synthesize_signal(recipe, frames, first, end, out, [&](size_t i) {
            const double t = static_cast<double>(i) / rate;
            return std::sin(two_pi * (recipe.from * t + (recipe.to - recipe.from) * t * t / (2.0 * recipe.duration)));
        });
        break;
    case SoundRecipe::Kind::file:
        synthesize_signal(recipe, frames, first, end, out, [](size_t) { return 0.0; });
        break;
    }
}

Pcm synthesize(const SoundRecipe& recipe) {
    Pcm pcm;
    pcm.rate = recipe.rate;
    pcm.width = recipe.width;
    const size_t frames = synthesized_frames(recipe);
    auto bytes = std::make_shared<std::vector<uint8_t>>(frames * static_cast<size_t>(pcm.bytes_per_sample()), 0);
    synthesize_frames(recipe, frames, 0, frames, bytes->data());
    pcm.held = std::move(bytes);
    return pcm;
}

Pcm read_sound_file(const SoundRecipe& recipe, const std::string& label) {
    const std::string where = recipe.where + "/path";
    const std::string name = recipe.path.string();
    SF_INFO info{};
    SNDFILE* file = sf_open(name.c_str(), SFM_READ, &info);
    if (!file) {
        throw SceneError(label, where, "cannot read sound file " + name + ": " + sf_strerror(nullptr));
    }
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{file};

    if (info.channels < 1) {
        throw SceneError(label, where, "sound file " + name + " has no channels");
    }
    if (info.channels > 1 && !recipe.downmix) {
        throw SceneError(label, where,
                         "sound file " + name + " has " + std::to_string(info.channels) +
                             " channels; the module plays mono sounds only (add \"downmix\": true to the sound to mix "
                             "the channels down to one)");
    }
    if (info.frames <= 0) {
        throw SceneError(label, where, "sound file " + name + " holds no audio");
    }
    if (info.samplerate < 1000 || info.samplerate > 192000) {
        throw SceneError(label, where,
                         "sound file " + name + " has a rate of " + std::to_string(info.samplerate) +
                             " Hz; 1000 to 192000 Hz are supported");
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    Pcm pcm;
    pcm.rate = info.samplerate;
    pcm.width = (subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_S8) ? 8 : 16;
    if (info.frames > MAX_SOUND_BYTES / pcm.bytes_per_sample()) {
        throw SceneError(label, where, "sound file " + name + " is too long (more than 256 MiB of mono audio)");
    }
    const size_t frames = static_cast<size_t>(info.frames);
    const size_t channels = static_cast<size_t>(info.channels);
    auto bytes = std::make_shared<std::vector<uint8_t>>(frames * static_cast<size_t>(pcm.bytes_per_sample()), 0);
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

    std::vector<double> block(4096 * channels);
    size_t done = 0;
    while (done < frames) {
        const sf_count_t want = static_cast<sf_count_t>(std::min<size_t>(4096, frames - done));
        const sf_count_t got = sf_readf_double(file, block.data(), want);
        if (got <= 0) {
            break;
        }
        for (sf_count_t i = 0; i < got; ++i) {
            double sum = 0.0;
            for (size_t c = 0; c < channels; ++c) {
                sum += block[static_cast<size_t>(i) * channels + c];
            }
            // Float files can hold NaN, which has no sample value to become.
            if (std::isnan(sum)) {
                throw SceneError(label, where,
                                 "sound file " + name + " holds a value that is not a number at frame " +
                                     std::to_string(done + static_cast<size_t>(i)));
            }
            store_file_sample(*bytes, pcm.width, done + static_cast<size_t>(i), sum / static_cast<double>(channels));
        }
        done += static_cast<size_t>(got);
    }
    if (done != frames) {
        throw SceneError(label, where,
                         "sound file " + name + " ends early: " + std::to_string(done) + " of " +
                             std::to_string(frames) + " frames could be read");
    }
    pcm.held = std::move(bytes);
    return pcm;
}

uint32_t byte_offset(const Pcm& pcm, double seconds) {
    const double frame = std::round(seconds * pcm.rate);
    if (!(frame > 0.0)) return 0; // NaN too
    const double max_frame = static_cast<double>(pcm.frames());
    return static_cast<uint32_t>(std::clamp(frame, 0.0, max_frame)) * static_cast<uint32_t>(pcm.bytes_per_sample());
}

namespace {

std::string seconds_text(double s) {
    std::ostringstream o;
    o.precision(6);
    o << s << " s";
    return o.str();
}

// Offsets and loops must lie inside the sound, which is known only now.
void check_against_sound(const Settings& s, const Pcm& pcm, const std::string& label, const std::string& where) {
    const double length = static_cast<double>(pcm.frames()) / pcm.rate;
    if (s.offset && byte_offset(pcm, *s.offset) >= pcm.size()) {
        throw SceneError(label, where + "/offset",
                         "offset " + seconds_text(*s.offset) + " lies at or beyond the end of the sound (" +
                             seconds_text(length) + ")");
    }
    if (s.loop_block) {
        if (byte_offset(pcm, s.loop_block->start) >= pcm.size()) {
            throw SceneError(label, where + "/loop_block/start",
                             "the loop starts at or beyond the end of the sound (" + seconds_text(length) + ")");
        }
        if (s.loop_block->end && std::round(*s.loop_block->end * pcm.rate) > static_cast<double>(pcm.frames())) {
            throw SceneError(label, where + "/loop_block/end",
                             "the loop ends beyond the end of the sound (" + seconds_text(length) + ")");
        }
        if (s.loop_block->end && byte_offset(pcm, *s.loop_block->end) <= byte_offset(pcm, s.loop_block->start)) {
            throw SceneError(label, where + "/loop_block", "the loop holds no whole sample");
        }
    }
}

} // namespace

namespace {

std::string megabytes(double bytes) {
    std::ostringstream o;
    o.precision(3);
    if (bytes >= 1e9) {
        o << bytes / 1e9 << " GB";
    } else {
        o << bytes / 1e6 << " MB";
    }
    return o.str();
}

// What a synthesized sound holds in memory, in bytes.
double synthesized_bytes(const SoundRecipe& r) {
    return std::max(1.0, std::round(r.duration * r.rate)) * (r.width / 8);
}

// A synthesized sound longer than `held_whole_up_to` bytes is made as it
// plays; one whose address space cannot be reserved is made whole instead.
Pcm synthesize_or_stream(const SoundRecipe& recipe, size_t held_whole_up_to) {
    const size_t frames = synthesized_frames(recipe);
    const size_t bytes = frames * static_cast<size_t>(recipe.width / 8);
    if (bytes > held_whole_up_to) {
        try {
            Pcm pcm;
            pcm.rate = recipe.rate;
            pcm.width = recipe.width;
            pcm.streamed = std::make_shared<StreamedSound>(recipe, frames);
            pcm.streamed_bytes = bytes;
            return pcm;
        } catch (const std::bad_alloc&) {
        }
    }
    return synthesize(recipe);
}

// A sound file as it is read: the file itself and how.
struct FileKey {
    dev_t device;
    ino_t inode;
    bool downmix;
    friend auto operator<=>(const FileKey&, const FileKey&) = default;
};

} // namespace

void load_sounds(Scene& scene, size_t held_whole_up_to) {
    // The module plays a sound from one block of memory. Files are held
    // whole, and so are short synthesized sounds; long ones only reserve
    // their length and are made as they play. When a sound does not fit,
    // the message says which and what they need together, not the render's
    // length, which costs none.
    double synthesized = 0.0;
    for (const Source& source : scene.sources) {
        if (source.sound.kind != SoundRecipe::Kind::file) synthesized += synthesized_bytes(source.sound);
    }
    // The sources that play one file (by its identity, however its path is
    // written) with the same options share one reading of it.
    std::map<FileKey, Pcm> files;
    for (Source& source : scene.sources) {
        try {
            if (source.sound.kind == SoundRecipe::Kind::file) {
                struct stat st{};
                const bool known = ::stat(source.sound.path.c_str(), &st) == 0;
                const FileKey key{known ? st.st_dev : dev_t{}, known ? st.st_ino : ino_t{}, source.sound.downmix};
                const auto read = known ? files.find(key) : files.end();
                if (read != files.end()) {
                    source.pcm = read->second;
                } else {
                    source.pcm = read_sound_file(source.sound, scene.label);
                    if (known) files.emplace(key, source.pcm);
                }
            } else {
                source.pcm = synthesize_or_stream(source.sound, held_whole_up_to);
            }
        } catch (const std::bad_alloc&) {
            const SoundRecipe& r = source.sound;
            if (r.kind == SoundRecipe::Kind::file) {
                throw SceneError(scene.label, r.where + "/path",
                                 "not enough memory to hold sound file " + r.path.string());
            }
            std::ostringstream what;
            what << "not enough memory for this sound: " << megabytes(synthesized_bytes(r)) << " (" << r.duration
                 << " s at " << r.rate << " Hz, " << r.width << "-bit; the scene's synthesized sounds need "
                 << megabytes(synthesized) << " together)";
            // A long one failed to reserve its length before it failed whole.
            if (synthesized_bytes(r) > static_cast<double>(held_whole_up_to)) {
                what << "; a sound this long is made as it plays, but its whole length must fit in the address "
                        "space (see ulimit -v)";
            }
            what << "; give it a shorter \"duration\" or a lower \"rate\"";
            throw SceneError(scene.label, r.where, what.str());
        }
        check_against_sound(source.initial, source.pcm, scene.label, source.where);
        for (const Event& e : source.events) {
            check_against_sound(e.settings, source.pcm, scene.label, e.where);
        }
    }
}

} // namespace render
