// The encoder's output bytes and record updates against a frame-by-frame
// model of the fill, over many shapes of data, loops, leads and buffer
// sizes, fill after fill. The vector loops have heads and tails at every
// alignment and count, so each case puts the data's first byte and the
// buffers at another address (each block ends at a guard page) and stops its
// chunks at other places. Only shapes whose handling the fill defines
// frame by frame are drawn: whole 16-bit samples, a lead of zero or more,
// loop regions that hold data; the other shapes have tests of their own in
// encoder_test.cpp. Every case runs through the widest loops the processor
// has and through the baseline ones.
#include <cstring>
#include <memory>
#include <string>

#include "foundation_fixture.h"
#include "stream/encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic draws, the same on every platform and standard library.
struct Draw {
    uint64_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
    // 0 .. n - 1
    uint32_t below(uint32_t n) { return next() % n; }
};

// What one record holds between fills.
struct Record {
    uint32_t offset = 0;
    int32_t loop_count = 1;
    int32_t loop_start = 0;
    int32_t loop_end = -1;
    int32_t end_passes = 0;
    int32_t status = SAMPLE_PLAYING;
    uint32_t drain_time = 0;
};

struct Shape {
    int bps = 1;
    uint32_t width = 32768;
    int32_t advance = 32;
    uint32_t rate = 22050;
    Record start;
};

std::string describe(const Shape& s, const Bytes& pcm) {
    return "bytes per sample " + std::to_string(s.bps) + ", " + std::to_string(pcm.size()) + " data bytes, width " +
           std::to_string(s.width) + ", advance " + std::to_string(s.advance) + ", offset " +
           std::to_string(s.start.offset) + ", loop count " + std::to_string(s.start.loop_count) + " from " +
           std::to_string(s.start.loop_start) + " to " + std::to_string(s.start.loop_end);
}

// One fill, sample by sample, in the order the fill's steps give.
void model_fill(Record& m, const Bytes& pcm, const Shape& s, uint32_t now, Bytes& front, Bytes& rear) {
    const uint8_t silence = s.bps == 1 ? 0x80 : 0x00;
    front.assign(s.width, silence);
    rear.assign(s.width, silence);
    const auto length = static_cast<uint32_t>(pcm.size());
    const uint32_t usable = s.width - s.width % (2 * s.bps);
    uint32_t p = 0;
    uint32_t consumed = 0;
    while (p < usable) {
        const bool bounded =
            m.loop_count != 1 && m.loop_end != -1 && static_cast<uint32_t>(m.loop_end) < length;
        const uint32_t end = bounded ? static_cast<uint32_t>(m.loop_end) : length;
        const uint32_t avail = m.offset < end ? end - m.offset : 0;
        if (avail == 0) {
            if (m.loop_count == 1) {
                if (m.end_passes > 4) m.status = SAMPLE_DONE;
                ++m.end_passes;
                break;
            }
            m.offset = static_cast<uint32_t>(m.loop_start);
            if (m.loop_count != 0) --m.loop_count;
            continue;
        }
        const uint32_t chunk = std::min(usable - p, 2 * avail);
        const uint32_t g = chunk / 2;
        const int64_t r = int64_t{m.offset} + 2 * int64_t{s.advance};
        const auto d = static_cast<uint32_t>(std::clamp<int64_t>(int64_t{length} - r, 0, g));
        for (uint32_t k = 0; k < g; k += s.bps) {
            for (int c = 0; c < 2; ++c) {
                for (int b = 0; b < s.bps; ++b) front[p + 2 * k + c * s.bps + b] = pcm[m.offset + k + b];
            }
        }
        for (uint32_t k = 0; k < d; k += s.bps) {
            for (int b = 0; b < s.bps; ++b) {
                const uint8_t x = pcm[static_cast<size_t>(r) + k + b];
                rear[p + 2 * k + b] = x;
                rear[p + 2 * k + s.bps + b] = s.bps == 1 ? static_cast<uint8_t>(256 - x) : static_cast<uint8_t>(~x);
            }
        }
        m.offset += g;
        consumed += g;
        p += chunk;
    }
    if (consumed != 0) {
        const uint32_t base = m.drain_time > now ? m.drain_time : now;
        m.drain_time = base + consumed * 1000u / (static_cast<uint32_t>(s.bps) * s.rate);
    }
}

class EncoderModel : public foundation::Foundation {
protected:
    Sample3D& s = sample_pool.records[0];

    void SetUp() override { foundation::reset_module(rec::Script{.guard_pages = true}); }

    // Runs `fills` fills of the shape through the encoder, with each set of
    // frame loops, and through the model, and compares every byte and field
    // after each.
    void check(const Shape& shape, const Bytes& pcm, int fills) {
        for (const int32_t loops : {ENCODER_LOOPS_WIDEST, ENCODER_LOOPS_BASELINE}) {
            SCOPED_TRACE(loops == ENCODER_LOOPS_WIDEST ? "widest loops" : "baseline loops");
            encoder_loops = loops;
            check_with(shape, pcm, fills);
            if (HasFatalFailure()) return;
        }
    }

    void check_with(const Shape& shape, const Bytes& pcm, int fills) {
        SCOPED_TRACE(describe(shape, pcm));
        rec::reset(rec::Script{.guard_pages = true});
        const rec::GuardedBlock block(pcm.size());
        std::memcpy(block.data(), pcm.data(), pcm.size());
        s = Sample3D{};
        s.buffer_size = static_cast<int32_t>(shape.width);
        for (int i = 0; i < 2; ++i) {
            s.front_buffer[i] = VEX_mem_alloc_lock(shape.width);
            s.rear_buffer[i] = VEX_mem_alloc_lock(shape.width);
        }
        s.data = block.data();
        s.length = static_cast<uint32_t>(pcm.size());
        s.bytes_per_sample = shape.bps;
        s.playback_rate = static_cast<int32_t>(shape.rate);
        s.status = SAMPLE_PLAYING;
        s.offset = shape.start.offset;
        s.loop_count = shape.start.loop_count;
        s.loop_start = shape.start.loop_start;
        s.loop_end = shape.start.loop_end;
        rear_advance = shape.advance;

        Record m = shape.start;
        Bytes want_front, want_rear;
        for (int fill = 0; fill < fills; ++fill) {
            SCOPED_TRACE("fill " + std::to_string(fill));
            const uint32_t now = 1000 + 7 * static_cast<uint32_t>(fill);
            rec::set_time(now);
            const int half = fill % 2;
            fill_stream_buffers(s, half);
            model_fill(m, pcm, shape, now, want_front, want_rear);
            const auto* f = static_cast<const uint8_t*>(s.front_buffer[half]);
            const auto* b = static_cast<const uint8_t*>(s.rear_buffer[half]);
            ASSERT_EQ(Bytes(f, f + shape.width), want_front);
            ASSERT_EQ(Bytes(b, b + shape.width), want_rear);
            ASSERT_EQ(s.offset, m.offset);
            ASSERT_EQ(s.loop_count, m.loop_count);
            ASSERT_EQ(s.end_passes, m.end_passes);
            ASSERT_EQ(s.status, m.status);
            ASSERT_EQ(s.drain_time, m.drain_time);
        }
    }
};

Bytes noise(Draw& draw, size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(draw.next());
    return b;
}

// The shapes of real use: a second of audio played once or looping without
// end, the rear 32 samples ahead or level with the front, in both widths.
TEST_F(EncoderModel, RingAndOneShotShapesMatchFrameByFrame) {
    struct Case {
        int bps;
        int32_t loop_count;
        int32_t advance;
        uint32_t samples;
    };
    const Case cases[] = {
        {2, 0, 32, 22050}, {2, 0, 0, 22050}, {1, 0, 32, 22050}, {1, 0, 0, 22050},
        {2, 1, 32, 22050}, {1, 1, 32, 22050}, {2, 3, 32, 5000},  {1, 3, 0, 5000},
    };
    Draw draw{0x9E3779B97F4A7C15ull};
    for (const Case& c : cases) {
        Shape shape;
        shape.bps = c.bps;
        shape.advance = c.advance;
        shape.start.loop_count = c.loop_count;
        check(shape, noise(draw, c.samples * static_cast<uint32_t>(c.bps)), 8);
        if (HasFatalFailure()) return;
    }
}

// Drawn shapes: data lengths, offsets, loop regions, leads and buffer sizes
// of every remainder, including buffers that end in a part frame.
TEST_F(EncoderModel, DrawnShapesMatchFrameByFrame) {
    const int32_t advances[] = {0, 1, 2, 3, 7, 8, 15, 16, 17, 32, 33, 100, 2500};
    Draw draw{0x2545F4914F6CDD1Dull};
    for (int n = 0; n < 400; ++n) {
        Shape shape;
        shape.bps = 1 + static_cast<int>(draw.below(2));
        const uint32_t unit = static_cast<uint32_t>(shape.bps);
        const uint32_t samples = 1 + draw.below(n % 4 == 0 ? 20000 : 700);
        const uint32_t length = samples * unit;
        shape.width = draw.below(3) == 0 ? 32768 : 1 + draw.below(3000);
        shape.advance = advances[draw.below(std::size(advances))];
        shape.rate = 8000 + draw.below(40000);
        shape.start.offset = draw.below(samples + 1) * unit;
        switch (draw.below(4)) {
        case 0:  // played once
            break;
        case 1:  // endless over the whole data
            shape.start.loop_count = 0;
            break;
        default: {  // 2..5 passes or endless over a region that holds data
            shape.start.loop_count = draw.below(3) == 0 ? 0 : 2 + static_cast<int32_t>(draw.below(4));
            const uint32_t a = draw.below(samples);
            const uint32_t e = a + 1 + draw.below(samples - a);
            shape.start.loop_start = static_cast<int32_t>(a * unit);
            shape.start.loop_end = e == samples && draw.below(2) == 0 ? -1 : static_cast<int32_t>(e * unit);
            break;
        }
        }
        check(shape, noise(draw, length), 4);
        if (HasFatalFailure()) return;
    }
}

} // namespace
