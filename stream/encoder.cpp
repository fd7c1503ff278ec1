// The surround encoder: mono PCM in, a front stream (x, x) and a rear
// stream (x, inv(x)) read ahead of the front out, in one half of each of the
// record's two double buffers.
#include "stream/encoder.h"

#include <cstdint>
#include <cstring>

#include "host/host_api.h"
#include "provider/provider_state.h"

namespace {

constexpr uint8_t SILENCE_8 = 0x80;
constexpr uint8_t SILENCE_16 = 0x00;
// The sixth fill that finds the data at its end marks the sample done.
constexpr int32_t END_PASSES_BEFORE_DONE = 5;

// ---- frame loops: one copy and one negation or complement per frame, no
// branch inside; each is a plain loop the compiler turns into vector code
// (the channel stores become interleaving unpacks or paired stores). The
// bodies are inlined into each chunk encoder below, so that one source gives
// the baseline processor's loops and, on x86, AVX2 loops of twice the width.
#define Z3D_FRAME_LOOP [[gnu::always_inline]] inline

// The rear frames of `ahead` and the front frames of `src` in one sweep:
// with a lead both reads run through the same few cache lines, and without
// one `ahead` is `src`. Only the output is restricted; the two reads may
// overlap.
Z3D_FRAME_LOOP void both_8(uint8_t* __restrict front, uint8_t* __restrict rear, const uint8_t* src,
                           const uint8_t* ahead, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t x = src[i];
        const uint8_t y = ahead[i];
        front[2 * i] = x;
        front[2 * i + 1] = x;
        rear[2 * i] = y;
        // (256 - y) mod 256: the mirror image about 0x80, not 255 - y.
        rear[2 * i + 1] = static_cast<uint8_t>(0u - y);
    }
}

Z3D_FRAME_LOOP void front_8(uint8_t* __restrict out, const uint8_t* __restrict src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t x = src[i];
        out[2 * i] = x;
        out[2 * i + 1] = x;
    }
}

// 16-bit samples are byte pairs of the data's own order, copied whole as
// 16-bit values (so the byte order needs no case of its own); the
// complement of a sample is -x - 1 (not -x). Two 16-bit stores per frame,
// not one 32-bit word, so that the vector code interleaves with one unpack
// per half register instead of widening, shifting and or-ing.
Z3D_FRAME_LOOP uint16_t load_16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Z3D_FRAME_LOOP void store_frame_16(uint8_t* p, uint16_t left, uint16_t right) {
    std::memcpy(p, &left, sizeof left);
    std::memcpy(p + sizeof left, &right, sizeof right);
}

Z3D_FRAME_LOOP void both_16(uint8_t* __restrict front, uint8_t* __restrict rear, const uint8_t* src,
                            const uint8_t* ahead, size_t samples) {
    for (size_t i = 0; i < samples; ++i) {
        const uint16_t x = load_16(src + 2 * i);
        const uint16_t y = load_16(ahead + 2 * i);
        store_frame_16(front + 4 * i, x, x);
        store_frame_16(rear + 4 * i, y, static_cast<uint16_t>(~y));
    }
}

Z3D_FRAME_LOOP void front_16(uint8_t* __restrict out, const uint8_t* __restrict src, size_t samples) {
    for (size_t i = 0; i < samples; ++i) {
        const uint16_t x = load_16(src + 2 * i);
        store_frame_16(out + 4 * i, x, x);
    }
}

// One chunk's frames: front and rear in one sweep while the rear has data
// (`rear_bytes`, the whole chunk of `g` source bytes without a lead), then
// the front alone; `ahead` is read only when the rear has data. The rear's
// silence after its data is the caller's.
Z3D_FRAME_LOOP void encode_chunk(uint8_t* f, uint8_t* b, const uint8_t* src, const uint8_t* ahead,
                                 size_t rear_bytes, size_t g, bool wide) {
    if (wide) {
        if (rear_bytes != 0) both_16(f, b, src, ahead, rear_bytes / 2);
        front_16(f + 2 * rear_bytes, src + rear_bytes, (g - rear_bytes) / 2);
    } else {
        if (rear_bytes != 0) both_8(f, b, src, ahead, rear_bytes);
        front_8(f + 2 * rear_bytes, src + rear_bytes, g - rear_bytes);
    }
}

#undef Z3D_FRAME_LOOP

using ChunkEncoder = void (*)(uint8_t*, uint8_t*, const uint8_t*, const uint8_t*, size_t, size_t, bool);

void encode_chunk_baseline(uint8_t* f, uint8_t* b, const uint8_t* src, const uint8_t* ahead, size_t rear_bytes,
                           size_t g, bool wide) {
    encode_chunk(f, b, src, ahead, rear_bytes, g, wide);
}

#if defined(__x86_64__) || defined(__i386__)
// The same loops with 32-byte registers: the stores, which bound the
// encoder's speed, halve in number. Integer moves only, so the bytes are
// those of the baseline loops.
[[gnu::target("avx2")]] void encode_chunk_avx2(uint8_t* f, uint8_t* b, const uint8_t* src, const uint8_t* ahead,
                                               size_t rear_bytes, size_t g, bool wide) {
    encode_chunk(f, b, src, ahead, rear_bytes, g, wide);
}

ChunkEncoder chosen_encoder() {
    if (shared_load(encoder_loops) == ENCODER_LOOPS_BASELINE) return encode_chunk_baseline;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? encode_chunk_avx2 : encode_chunk_baseline;
}
#else
ChunkEncoder chosen_encoder() { return encode_chunk_baseline; }
#endif

// The loop end bounds a pass only while further passes remain and it lies
// inside the data (a negative loop end never does, as an unsigned number).
uint32_t pass_end(int32_t loop_count, int32_t loop_end, uint32_t length) {
    if (loop_count != 1 && loop_end != -1 && static_cast<uint32_t>(loop_end) < length) {
        return static_cast<uint32_t>(loop_end);
    }
    return length;
}

// Source bytes of whole samples still in the pass.
uint32_t whole_avail(const uint8_t* data, uint32_t offset, uint32_t end, uint32_t sample_bytes) {
    if (data == nullptr || offset >= end) return 0;
    const uint32_t avail = end - offset;
    return avail - avail % sample_bytes;
}

} // namespace

int32_t encoder_loops = ENCODER_LOOPS_WIDEST;

void fill_stream_buffers(Sample3D& sample, int32_t index) {
    if (index != 0 && index != 1) return;
    const int32_t size = shared_load(sample.buffer_size);
    auto* front = static_cast<uint8_t*>(shared_load(sample.front_buffer[index]));
    auto* rear = static_cast<uint8_t*>(shared_load(sample.rear_buffer[index]));
    if (size <= 0 || front == nullptr || rear == nullptr) return;

    const uint8_t* data = shared_load(sample.data);
    const uint32_t length = shared_load(sample.length);
    const int32_t bytes_per_sample = shared_load(sample.bytes_per_sample);
    const bool wide = bytes_per_sample == 2;
    const uint32_t sample_bytes = wide ? 2 : 1;
    const uint8_t silence = wide ? SILENCE_16 : SILENCE_8;

    // Frames are whole: bytes of a buffer that cannot hold one more frame
    // (an odd buffer_size) only ever get silence.
    const uint64_t width = static_cast<uint64_t>(size);
    const uint64_t usable = width - width % (2 * sample_bytes);

    const ChunkEncoder encode = chosen_encoder();
    uint64_t p = 0;
    uint64_t consumed = 0;
    bool looping_ended = false;

    while (p < usable) {
        const int32_t loop_count = shared_load(sample.loop_count);
        const uint32_t offset = shared_load(sample.offset);
        const uint32_t end = pass_end(loop_count, shared_load(sample.loop_end), length);
        const uint32_t avail = whole_avail(data, offset, end, sample_bytes);

        if (avail == 0) {
            if (loop_count == 1 || looping_ended) {
                // A trailing half sample is not played; the data counts as
                // ended at the pass end, as after any other last pass.
                if (loop_count == 1 && data != nullptr && offset < end) shared_store(sample.offset, end);
                const int32_t passes = shared_load(sample.end_passes);
                if (passes < INT32_MAX) shared_store(sample.end_passes, passes + 1);
                if (passes >= END_PASSES_BEFORE_DONE) shared_store(sample.status, SAMPLE_DONE);
                break;
            }
            // A further pass begins at the loop start.
            const uint32_t start = static_cast<uint32_t>(shared_load(sample.loop_start));
            shared_store(sample.offset, start);
            int32_t count = loop_count;
            if (count != 0 && count != INT32_MIN) --count;
            shared_store(sample.loop_count, count);
            // A pass with nothing to play would never let the fill finish:
            // it ends the looping, and the last pass runs to the data's end.
            if (whole_avail(data, start, pass_end(count, shared_load(sample.loop_end), length), sample_bytes) == 0) {
                shared_store(sample.loop_count, 1);
                looping_ended = true;
            }
            continue;
        }

        const uint64_t chunk = usable - p < 2ull * avail ? usable - p : 2ull * avail;
        const uint64_t g = chunk / 2;

        // The rear leads by 2 x rear_advance bytes and is bounded by the end
        // of the data only; a negative lead reads as none.
        const int32_t advance = shared_load(rear_advance);
        const int64_t lead = advance > 0 ? 2 * static_cast<int64_t>(advance) : 0;
        const int64_t r = static_cast<int64_t>(offset) + lead;
        int64_t d = static_cast<int64_t>(length) - r;
        if (d < 0) d = 0;
        if (d > static_cast<int64_t>(g)) d = static_cast<int64_t>(g);
        d -= d % sample_bytes;
        const uint64_t rear_bytes = static_cast<uint64_t>(d);

        // `ahead` is formed only where it lies inside the data.
        const uint8_t* ahead = rear_bytes != 0 ? data + r : nullptr;
        encode(front + p, rear + p, data + offset, ahead, rear_bytes, g, wide);
        std::memset(rear + p + 2 * rear_bytes, silence, chunk - 2 * rear_bytes);

        shared_store(sample.offset, offset + static_cast<uint32_t>(g));
        consumed += g;
        p += chunk;
    }

    std::memset(front + p, silence, width - p);
    std::memset(rear + p, silence, width - p);

    if (consumed == 0) return;
    const int64_t rate_bytes = static_cast<int64_t>(bytes_per_sample) * shared_load(sample.playback_rate);
    if (rate_bytes <= 0) return;
    const uint32_t now = timeGetTime();
    const uint32_t previous = shared_load(sample.drain_time);
    const uint32_t base = previous > now ? previous : now;
    const uint32_t queued_ms = static_cast<uint32_t>(static_cast<uint32_t>(consumed) * 1000u);
    shared_store(sample.drain_time, base + static_cast<uint32_t>(queued_ms / static_cast<uint64_t>(rate_bytes)));
}
