// The surround encoder's output bytes and its record updates. PCM data lies
// in memory with an unreadable page right after its last byte, and the
// stream buffers come from the recording host with a guard page right after
// theirs, so any read past the data or write past a buffer crashes.
#include <cstring>
#include <memory>
#include <ostream>

#include "foundation_fixture.h"
#include "stream/encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t S8 = 0x80;
// One buffer of this width holds 16384 frames of 8-bit data or 8192 of 16-bit data, so a full fill
// consumes 16384 source bytes in either width.
constexpr uint32_t W = 32768;

// The odd step makes the bytes run through 256 distinct values before repeating, so a read shifted
// by a few bytes shows up in the comparison.
Bytes pattern8(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
    return b;
}

// The low byte is written first whatever the platform. That is enough here because the encoder
// copies and complements 16-bit samples without depending on their byte order.
Bytes pattern16(size_t samples) {
    Bytes b(2 * samples);
    for (size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<uint16_t>(i * 4099 + 0x8123);
        b[2 * i] = static_cast<uint8_t>(v);
        b[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return b;
}

// Expected stream bytes, built frame by frame.
struct Want {
    const Bytes& pcm;
    int bps;
    // Both streams grow by appending, so calls must follow playing order. The pcm member is a
    // reference: a Want describes whatever the fixture's pcm holds at the time of the call.
    Bytes front, rear;

    void front_frames(size_t from, size_t to) {
        // The bound drops a trailing half sample: with bps 2, the range 0 to 7 gives samples at 0,
        // 2 and 4.
        for (size_t k = from; k + bps <= to; k += bps) {
            for (int c = 0; c < 2; ++c) front.insert(front.end(), pcm.begin() + k, pcm.begin() + k + bps);
        }
    }
    void rear_frames(size_t from, size_t to) {
        for (size_t k = from; k + bps <= to; k += bps) {
            rear.insert(rear.end(), pcm.begin() + k, pcm.begin() + k + bps);
            if (bps == 1) {
                // The cast takes 256 - x modulo 256, so 0x00 and 0x80 map to themselves.
                rear.push_back(static_cast<uint8_t>(256 - pcm[k]));
            } else {
                // Complementing each byte equals complementing the whole 16-bit sample, so no byte
                // order enters here.
                rear.push_back(static_cast<uint8_t>(~pcm[k]));
                rear.push_back(static_cast<uint8_t>(~pcm[k + 1]));
            }
        }
    }
    uint8_t silence() const { return bps == 1 ? S8 : 0x00; }
    void front_silence(size_t frames) { front.insert(front.end(), frames * 2 * bps, silence()); }
    void rear_silence(size_t frames) { rear.insert(rear.end(), frames * 2 * bps, silence()); }
    // One pass over source bytes [a, b): the rear reads `lead` bytes ahead,
    // bounded by the end of the data, and is silent where that runs out.
    void pass(size_t a, size_t b, size_t lead) {
        front_frames(a, b);
        const size_t r = a + lead;
        // The first test keeps the unsigned subtraction from wrapping when the lead passes the end
        // of the data. For 100 bytes and the pass 20 to 100 with lead 4, r is 24 and have is 76,
        // leaving 4 silent 8-bit frames.
        const size_t have = r >= pcm.size() ? 0 : std::min(b - a, pcm.size() - r);
        rear_frames(r, r + have);
        rear_silence((b - a - have) / bps);
    }
    void pad(size_t width) {
        // Works in bytes rather than frames, so it can also fill the tail of an odd-sized buffer
        // that holds no whole frame.
        front.resize(width, silence());
        rear.resize(width, silence());
    }
};

class EncoderTest : public foundation::Foundation {
protected:
    // A reference into the global pool, not a copy, so the reset in SetUp acts on the same record
    // that the tests fill.
    Sample3D& s = sample_pool.records[0];
    Bytes pcm;

    void SetUp() override {
        // Must come before use_buffers, because the buffers are allocated from the host that this
        // call scripts.
        foundation::reset_module(rec::Script{.guard_pages = true});
        use_buffers(W);
        s.status = SAMPLE_PLAYING;
        s.playback_rate = 22050;
        // A loop count of 1 means the last pass, which runs to the end of the data, so tests are
        // one-shot unless they set up a loop.
        s.loop_count = 1;
        s.loop_end = -1;
        rec::set_time(1000);
    }

    // Allocates fresh buffers at exactly this width, which keeps the guard page directly behind
    // the last usable byte. The call log is cleared last so that a test sees just the host calls
    // made by its fills.
    void use_buffers(uint32_t width) {
        s.buffer_size = static_cast<int32_t>(width);
        for (int i = 0; i < 2; ++i) {
            s.front_buffer[i] = VEX_mem_alloc_lock(width);
            s.rear_buffer[i] = VEX_mem_alloc_lock(width);
        }
        rec::clear_calls();
    }

    // Keeps a plain copy for building expectations and points the record at the guarded one.
    // Taking the bytes by value lets a test pass pcm itself. The offset, loop fields and
    // end_passes are left alone, so a test that switches data after a fill resets the ones it
    // depends on.
    void use_pcm(Bytes bytes, int32_t bps) {
        pcm = std::move(bytes);
        block_ = std::make_unique<rec::GuardedBlock>(pcm.size());
        std::memcpy(block_->data(), pcm.data(), pcm.size());
        s.data = block_->data();
        s.length = static_cast<uint32_t>(pcm.size());
        s.bytes_per_sample = bps;
    }

    Bytes front(int i = 0) const { return bytes(s.front_buffer[i]); }
    Bytes rear(int i = 0) const { return bytes(s.rear_buffer[i]); }
    // Any width other than 2 is expected to encode as 8-bit, matching the encoder's own choice.
    Want want() const { return Want{pcm, s.bytes_per_sample == 2 ? 2 : 1, {}, {}}; }
    // A fill reads the clock once when it consumed data and the byte rate is positive, and
    // otherwise not at all, so this count tells whether drain_time was recomputed.
    size_t clock_reads() const { return rec::calls_named("timeGetTime").size(); }

private:
    Bytes bytes(void* p) const {
        const auto* b = static_cast<const uint8_t*>(p);
        return Bytes(b, b + s.buffer_size);
    }
    // Owns the memory that s.data points to, so it has to live until the last fill. Replacing it
    // in use_pcm goes together with repointing the record.
    std::unique_ptr<rec::GuardedBlock> block_;
};

struct OneShot {
    int32_t bps;
    size_t length;
    int32_t advance;
    size_t rear_from;     // first source byte of the rear
    size_t front_silent;  // silent frames after the data
    size_t rear_silent;
};

void PrintTo(const OneShot& c, std::ostream* os) {
    *os << c.bps << "-byte samples, " << c.length << " bytes, rear advance " << c.advance;
}

class EncoderOneShot : public EncoderTest, public ::testing::WithParamInterface<OneShot> {};

// The data is shorter than the buffer, so one fill both plays it and meets its end, which is why
// end_passes is already 1.
TEST_P(EncoderOneShot, EncodesFrontAndLeadingRearThenSilence) {
    const OneShot c = GetParam();
    use_pcm(c.bps == 1 ? pattern8(c.length) : pattern16(c.length / 2), c.bps);
    rear_advance = c.advance;
    fill_stream_buffers(s, 1);

    Want w = want();
    w.front_frames(0, c.length);
    w.front_silence(c.front_silent);
    w.rear_frames(c.rear_from, c.length);
    w.rear_silence(c.rear_silent);
    // Checks the parameter table itself: 1000 data frames plus 15384 silent ones make 16384 frames
    // of 2 bytes. A wrong row stops here instead of looking like an encoder error.
    ASSERT_EQ(w.front.size(), W);
    ASSERT_EQ(w.rear.size(), W);
    EXPECT_EQ(front(1), w.front);
    EXPECT_EQ(rear(1), w.rear);
    EXPECT_EQ(front(0), Bytes(W, 0xCC)) << "the other pair is untouched";
    EXPECT_EQ(s.offset, c.length);
    EXPECT_EQ(s.end_passes, 1);
    EXPECT_EQ(s.status, SAMPLE_PLAYING);
    // 1000 samples at 22050 Hz last 45.35 ms, truncated to 45 and added to the clock's 1000. The
    // 16-bit rows give the same, since bytes and byte rate both double.
    EXPECT_EQ(s.drain_time, 1045u);
    EXPECT_EQ(clock_reads(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Widths, EncoderOneShot,
                         ::testing::Values(OneShot{1, 1000, 32, 64, 15384, 15448},
                                           OneShot{2, 2000, 32, 64, 7192, 7224},
                                           OneShot{1, 1000, 0, 0, 15384, 15384},
                                           OneShot{2, 2000, 0, 0, 7192, 7192},
                                           // A lead of half the data or more: the rear is silent.
                                           OneShot{1, 1000, 500, 1000, 15384, 16384}));

TEST_F(EncoderTest, RearRightChannelIsTheExactInverse) {
    use_pcm({0x00, 0x80, 0x01, 0xFF, 0x7F, 0x81, 0x40}, 1);
    fill_stream_buffers(s, 0);
    const Bytes r = rear();
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 14),
              (Bytes{0x00, 0x00, 0x80, 0x80, 0x01, 0xFF, 0xFF, 0x01, 0x7F, 0x81, 0x81, 0x7F, 0x40, 0xC0}));
    const Bytes f = front();
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x00, 0x00, 0x80, 0x80}));

    // The extremes show why 16-bit uses the complement: -32768 becomes 32767, whereas its negation
    // would not fit in 16 bits.
    const int16_t values[] = {0, -32768, 32767, 1000, -1};
    Bytes wide(sizeof values);
    std::memcpy(wide.data(), values, sizeof values);
    use_pcm(wide, 2);
    // The first fill left the offset at 7, the end of the old data, so it must go back to 0 for
    // the new samples to be read from their start.
    s.offset = 0;
    fill_stream_buffers(s, 0);
    int16_t frames[10];
    std::memcpy(frames, s.rear_buffer[0], sizeof frames);
    EXPECT_EQ(std::vector<int16_t>(frames, frames + 10),
              (std::vector<int16_t>{0, -1, -32768, 32767, 32767, -32768, 1000, -1001, -1, 0}));
    std::memcpy(frames, s.front_buffer[0], sizeof frames);
    EXPECT_EQ(std::vector<int16_t>(frames, frames + 4), (std::vector<int16_t>{0, 0, -32768, -32768}));
}

TEST_F(EncoderTest, LoopPassesWithRearReadingPastTheLoopEnd) {
    use_pcm(pattern8(100), 1);
    s.loop_start = 20;
    s.loop_end = 60;
    s.loop_count = 3;
    rear_advance = 2;
    fill_stream_buffers(s, 0);

    Want w = want();
    // Count 3 gives three passes. At offset 60 the count drops to 2 and play returns to 20; at the
    // next 60 it drops to 1, which lifts the loop end, so the last pass runs to 100. The rear
    // reads up to byte 64 in the first two passes and is silent for the final 4 frames of the
    // third.
    w.pass(0, 60, 4);
    w.pass(20, 60, 4);
    w.pass(20, 100, 4);
    w.pad(W);
    EXPECT_EQ(front(), w.front);
    EXPECT_EQ(rear(), w.rear);
    EXPECT_EQ(s.loop_count, 1);
    EXPECT_EQ(s.offset, 100u);
    EXPECT_EQ(s.end_passes, 1);
    // The passes consume 60 + 40 + 80 = 180 bytes, which is 8 ms at 22050 Hz after truncation.
    EXPECT_EQ(s.drain_time, 1000u + 180 * 1000 / 22050);
}

TEST_F(EncoderTest, EndlessLoopRunsAcrossFillsWithoutABreak) {
    // Advance 8 gives a lead of 16, inside the 40 bytes of data. Advance 32 gives 64, beyond them,
    // so the rear stays silent throughout.
    for (const int32_t advance : {8, 32}) {
        SCOPED_TRACE(advance);
        use_pcm(pattern8(40), 1);
        s.offset = 0;
        s.loop_count = 0;
        s.loop_start = 0;
        s.loop_end = -1;
        rear_advance = advance;
        const size_t lead = 2 * static_cast<size_t>(advance);

        fill_stream_buffers(s, 0);
        Want first = want();
        // 409 passes of 40 bytes make 16360 of the 16384 a fill takes, so the fill stops 24 bytes
        // into the next pass and the second one resumes there.
        for (int n = 0; n < 409; ++n) first.pass(0, 40, lead);
        first.pass(0, 24, lead);
        EXPECT_EQ(front(0), first.front);
        EXPECT_EQ(rear(0), first.rear);
        EXPECT_EQ(s.offset, 24u);

        fill_stream_buffers(s, 1);
        Want second = want();
        second.pass(24, 40, lead);
        while (second.front.size() < W) second.pass(0, 40, lead);
        // The last appended pass overshoots the buffer. Cutting it is valid because rear silence
        // falls at the end of a pass, so a shortened pass starts with the same bytes as a full
        // one.
        second.front.resize(W);
        second.rear.resize(W);
        EXPECT_EQ(front(1), second.front);
        EXPECT_EQ(rear(1), second.rear);
        EXPECT_EQ(s.loop_count, 0);
        // Returning to the loop start is not an end pass, so an endless loop never moves towards
        // SAMPLE_DONE.
        EXPECT_EQ(s.end_passes, 0);
        EXPECT_EQ(s.status, SAMPLE_PLAYING);
    }
}

TEST_F(EncoderTest, SixthFillThatFindsTheEndMarksTheSampleDone) {
    use_pcm(pattern8(1000), 1);
    fill_stream_buffers(s, 0);
    const uint32_t drained = s.drain_time;
    for (int32_t fill = 2; fill <= 7; ++fill) {
        SCOPED_TRACE(fill);
        // Moving the clock would expose a silent fill that updated drain_time, as its base would
        // then be later than 1000.
        rec::advance_time(33);
        fill_stream_buffers(s, fill % 2);
        EXPECT_EQ(s.end_passes, fill);
        // The sixth fill reads end_passes as 5, which meets the threshold. The seventh shows that
        // the counter goes on and that the encoder itself does not look at the status.
        EXPECT_EQ(s.status, fill >= 6 ? SAMPLE_DONE : SAMPLE_PLAYING);
        EXPECT_EQ(front(fill % 2), Bytes(W, S8));
        EXPECT_EQ(rear(fill % 2), Bytes(W, S8));
    }
    EXPECT_EQ(s.drain_time, drained) << "silence is not queued time";
    EXPECT_EQ(clock_reads(), 1u);
}

TEST_F(EncoderTest, DataEndingExactlyAtTheBufferEndCountsItsEndPassInTheNextFill) {
    use_pcm(pattern8(16384), 1);
    s.drain_time = 5000;
    fill_stream_buffers(s, 0);
    EXPECT_EQ(s.offset, 16384u);
    // The fill loop stops when the buffer is full, before it looks at the data again, so the end
    // goes unnoticed until the next fill.
    EXPECT_EQ(s.end_passes, 0);
    // The earlier estimate of 5000 is later than the clock's 1000 and serves as base; 16384 bytes
    // at 22050 Hz add 743 ms.
    EXPECT_EQ(s.drain_time, 5000u + 743);
    Want w = want();
    w.pass(0, 16384, 0);
    EXPECT_EQ(front(), w.front);

    fill_stream_buffers(s, 1);
    EXPECT_EQ(s.end_passes, 1);
    EXPECT_EQ(front(1), Bytes(W, S8));
    EXPECT_EQ(s.drain_time, 5743u);
}

struct Drain {
    uint32_t previous;
    uint32_t now;
    int32_t bps;
    int32_t rate;
    size_t length;
    uint32_t expected;
    bool reads_clock;
};

void PrintTo(const Drain& c, std::ostream* os) {
    *os << "previous " << c.previous << ", clock " << c.now << ", " << c.bps << " x " << c.rate << " Hz, " << c.length
        << " bytes";
}

class EncoderDrain : public EncoderTest, public ::testing::WithParamInterface<Drain> {};

TEST_P(EncoderDrain, AdvancesFromTheLaterOfEstimateAndClock) {
    const Drain c = GetParam();
    use_pcm(pattern8(c.length), c.bps);
    s.playback_rate = c.rate;
    s.drain_time = c.previous;
    rec::set_time(c.now);
    fill_stream_buffers(s, 0);
    EXPECT_EQ(s.drain_time, c.expected);
    EXPECT_EQ(clock_reads(), c.reads_clock ? 1u : 0u);
    // The data is consumed even in the rows where the rate leaves the drain estimate unchanged.
    EXPECT_EQ(s.offset, c.length);
}

// In the wrapping row 100 bytes at 1000 Hz last 100 ms, and 0xFFFFFFF0 + 100 wraps to 84. In the
// last row 300 bytes at 3 x 1000 bytes per second also give 100 ms.
INSTANTIATE_TEST_SUITE_P(Cases, EncoderDrain,
                         ::testing::Values(Drain{0, 1000, 1, 22050, 1000, 1045, true},
                                           Drain{5000, 1000, 1, 22050, 16384, 5743, true},
                                           Drain{2000, 2000, 2, 11025, 2000, 2090, true},
                                           // The comparison is unsigned and the sum wraps.
                                           Drain{0xFFFFFFF0u, 10, 1, 1000, 100, 84, true},
                                           // No rate to divide by: the estimate stays.
                                           Drain{700, 1000, 1, 0, 100, 700, false},
                                           Drain{700, 1000, 1, -22050, 100, 700, false},
                                           Drain{700, 1000, 0, 22050, 100, 700, false},
                                           // Any other width encodes as 8-bit but still divides by it.
                                           Drain{0, 1000, 3, 1000, 300, 1100, true}));

// ---- odd sizes in 16-bit data and in the buffers

TEST_F(EncoderTest, SixteenBitPassesEndBeforeAHalfSample) {
    rear_advance = 0;
    {
        SCOPED_TRACE("odd length");
        use_pcm(pattern16(4), 2);
        pcm.pop_back();
        use_pcm(pcm, 2); // 7 bytes; byte 7 is the guard page
        s.playback_rate = 1000;
        fill_stream_buffers(s, 0);
        Want w = want();
        w.pass(0, 6, 0);
        w.pad(W);
        EXPECT_EQ(front(), w.front);
        EXPECT_EQ(rear(), w.rear);
        // After 6 bytes no whole sample is left, and on the last pass the encoder then moves the
        // offset to the end of the data.
        EXPECT_EQ(s.offset, 7u) << "the half sample counts as the end of the data";
        EXPECT_EQ(s.end_passes, 1);
        EXPECT_EQ(s.drain_time, 1000u + 6 * 1000 / 2000);
    }
    {
        SCOPED_TRACE("odd offset");
        use_pcm(pattern16(4), 2);
        s.offset = 1;
        s.end_passes = 0;
        fill_stream_buffers(s, 0);
        Want w = want();
        // Samples are paired from the offset, not from the start of the data: bytes 1 to 6 make
        // three samples and byte 7 is left over.
        w.pass(1, 7, 0);
        w.pad(W);
        EXPECT_EQ(front(), w.front);
        EXPECT_EQ(s.offset, 8u);
    }
    {
        SCOPED_TRACE("odd loop end");
        use_pcm(pattern16(6), 2);
        s.offset = 0;
        s.loop_start = 2;
        s.loop_end = 7;
        s.loop_count = 2;
        fill_stream_buffers(s, 0);
        Want w = want();
        // The loop end at 7 cuts a sample, so the first pass stops at 6. The next is the last one
        // and ignores the loop end.
        w.pass(0, 6, 0);
        w.pass(2, 12, 0);
        w.pad(W);
        EXPECT_EQ(front(), w.front);
        EXPECT_EQ(rear(), w.rear);
        EXPECT_EQ(s.loop_count, 1);
        EXPECT_EQ(s.offset, 12u);
    }
}

TEST_F(EncoderTest, BufferBytesThatHoldNoWholeFrameGetSilence) {
    struct Case {
        int32_t bps;
        uint32_t width;
        size_t frames;
    };
    // A 16-bit frame takes 4 bytes, so 32766 and 32765 both round down to 32764, or 8191 frames.
    // The last two cases hold no frame at all: the buffer gets silence and the offset stays at 0.
    for (const Case c : {Case{1, 32767, 16383}, Case{2, 32766, 8191}, Case{2, 32765, 8191}, Case{1, 1, 0},
                         Case{2, 3, 0}}) {
        SCOPED_TRACE(c.width);
        use_buffers(c.width);
        use_pcm(pattern8(20000), c.bps);
        s.offset = 0;
        rear_advance = 0;
        fill_stream_buffers(s, 0);
        Want w = want();
        w.pass(0, c.frames * c.bps, 0);
        w.pad(c.width);
        EXPECT_EQ(front(), w.front);
        EXPECT_EQ(rear(), w.rear);
        EXPECT_EQ(s.offset, c.frames * c.bps);
    }
}

// ---- loop regions that hold nothing

struct EmptyLoop {
    int32_t loop_start;
    int32_t loop_end;
    int32_t loop_count;
    std::vector<std::pair<size_t, size_t>> passes;
};

void PrintTo(const EmptyLoop& c, std::ostream* os) {
    *os << "loop " << c.loop_start << ".." << c.loop_end << " count " << c.loop_count;
}

class EncoderEmptyLoop : public EncoderTest, public ::testing::WithParamInterface<EmptyLoop> {};

TEST_P(EncoderEmptyLoop, EndsTheLoopingAndTheSampleEndsNormally) {
    const EmptyLoop c = GetParam();
    use_pcm(pattern8(100), 1);
    s.loop_start = c.loop_start;
    s.loop_end = c.loop_end;
    s.loop_count = c.loop_count;
    fill_stream_buffers(s, 0);
    Want w = want();
    for (const auto& [a, b] : c.passes) w.pass(a, b, 0);
    w.pad(W);
    EXPECT_EQ(front(), w.front);
    EXPECT_EQ(rear(), w.rear);
    EXPECT_EQ(s.loop_count, 1);
    EXPECT_EQ(s.end_passes, 1);
    // The first fill counted one end pass; five more bring the count to the six that mark the
    // sample done.
    for (int fill = 0; fill < 5; ++fill) fill_stream_buffers(s, 1);
    EXPECT_EQ(s.status, SAMPLE_DONE);
}

// With 80..40, play reaches 40 and jumps to 80, where the pass to 40 is empty. The loop count is
// forced to 1, the loop end stops applying, and 80 to 100 plays. Starts of 200 and -8, the latter
// huge as an unsigned number, lie past the data, so nothing follows the first pass.
INSTANTIATE_TEST_SUITE_P(Regions, EncoderEmptyLoop,
                         ::testing::Values(EmptyLoop{60, 60, 0, {{0, 60}, {60, 100}}},
                                           EmptyLoop{80, 40, 0, {{0, 40}, {80, 100}}},
                                           EmptyLoop{80, 40, 7, {{0, 40}, {80, 100}}},
                                           EmptyLoop{200, 50, 0, {{0, 50}}},
                                           EmptyLoop{-8, 50, 0, {{0, 50}}}));

// Null data makes the restarted pass empty too, which ends the looping. Without that the endless
// loop would keep the fill from returning.
TEST_F(EncoderTest, NullDataIsExhaustedEvenWhileLooping) {
    use_pcm(pattern8(100), 1);
    s.data = nullptr;
    s.loop_count = 0;
    s.loop_end = 50;
    fill_stream_buffers(s, 0);
    EXPECT_EQ(front(), Bytes(W, S8));
    EXPECT_EQ(rear(), Bytes(W, S8));
    EXPECT_EQ(s.end_passes, 1);
    EXPECT_EQ(clock_reads(), 0u);
}

// ---- the rear lead and positions at their extremes

TEST_F(EncoderTest, NegativeRearAdvanceReadsAsNoLead) {
    use_pcm(pattern8(1000), 1);
    for (const int32_t advance : {-5, INT32_MIN}) {
        SCOPED_TRACE(advance);
        s.offset = 0;
        rear_advance = advance;
        fill_stream_buffers(s, 0);
        Want w = want();
        w.pass(0, 1000, 0);
        w.pad(W);
        EXPECT_EQ(rear(), w.rear);
        // The encoder limits its own copy of the lead and must leave the shared setting as it was.
        EXPECT_EQ(rear_advance, advance);
    }
}

// No bytes are compared: the guard pages turn a stray access into a crash, and a fill that never
// finishes would hang the test.
TEST_F(EncoderTest, ExtremePositionsStayInsideDataAndBuffers) {
    struct Case {
        int32_t advance;
        uint32_t offset;
        int32_t loop_start;
        int32_t loop_end;
        int32_t loop_count;
    };
    // An advance of 1 << 30 doubles to 2^31, which does not fit in 32 signed bits, so the lead
    // needs 64-bit arithmetic. A loop count of INT32_MIN cannot be decremented and stays as it is.
    // The loop 0..1 is a one-byte pass in 8-bit data but holds no whole sample in 16-bit data.
    const Case cases[] = {
        {INT32_MAX, 0, 0, -1, 1},          {1 << 30, 90, 0, -1, 0},
        {3, 0xFFFFFFFFu, 0, -1, 1},        {3, 0xFFFFFFFFu, 10, 50, 0},
        {3, 40, INT32_MIN, INT32_MAX, 0},  {INT32_MAX, 10, INT32_MAX, INT32_MIN, 0},
        {7, 0, 99, -1, 0},                 {7, 0, 0, 1, INT32_MIN},
    };
    for (const int32_t bps : {1, 2}) {
        use_pcm(pattern8(100), bps);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << bps << "/" << c.advance << "/" << c.offset << "/" << c.loop_start
                                            << "/" << c.loop_end << "/" << c.loop_count);
            rear_advance = c.advance;
            s.offset = c.offset;
            s.loop_start = c.loop_start;
            s.loop_end = c.loop_end;
            s.loop_count = c.loop_count;
            fill_stream_buffers(s, 0);
            // Continues from whatever offset and loop state the first fill left behind, so the
            // positions it produced are exercised as well.
            fill_stream_buffers(s, 1);
            EXPECT_EQ(rear_advance, c.advance);
        }
    }
}

TEST_F(EncoderTest, NothingIsWrittenWithoutUsableBuffers) {
    use_pcm(pattern8(100), 1);
    // Saved to show that one missing buffer of a pair stops the fill before the other is touched;
    // 0xCC is what the host's buffers hold until written.
    void* rear0 = s.rear_buffer[0];
    s.front_buffer[0] = nullptr;
    fill_stream_buffers(s, 0);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(rear0), static_cast<uint8_t*>(rear0) + W), Bytes(W, 0xCC));
    fill_stream_buffers(s, 2);
    fill_stream_buffers(s, -1);
    s.buffer_size = 0;
    fill_stream_buffers(s, 1);
    s.buffer_size = -4;
    fill_stream_buffers(s, 1);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.end_passes, 0);
    // Each rejected call returns before it changes the record or reads the clock.
    EXPECT_TRUE(rec::calls().empty());
}

} // namespace
