// The double-buffered streaming contract of the host's 2D samples, seen by
// a feeder that calls the imports directly. The samples play at the output
// rate with unity volume and centre pan, so output frame i is input frame i.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <numeric>
#include <thread>

#include "softhost_support.h"

namespace {

constexpr size_t N = 2000;  // frames per half (more than two fades)

// The members are built in the order they stand in, and that order matters: the host must exist
// before a sample is allocated or memory is taken from it.
class Streaming : public ::testing::Test {
protected:
    softhost::Host host{sht::exact_config()};
    HostSample sample = sht::new_sample();
    // Half 0 holds 1..1000 and half 1 holds 1001..2000. Played in turn they give the value i + 1
    // at output frame i, so a lost, repeated or swapped frame shows up as a wrong number.
    int16_t* half[2] = {alloc_ramp(1), alloc_ramp(1 + N)};

    // A half whose left and right channels both count first, first+1, ...
    static int16_t* alloc_ramp(int first) {
        auto* m = static_cast<int16_t*>(VEX_mem_alloc_lock(N * 4));
        for (size_t i = 0; i < N; ++i) m[2 * i] = m[2 * i + 1] = static_cast<int16_t>(first + static_cast<int>(i));
        return m;
    }
    // The byte count defaults to a whole half; tests of short or oversized counts pass their own.
    void load(int32_t index, uint32_t bytes = N * 4) { VEX_load_sample_buffer(sample, index, half[index], bytes); }
    // Rendering is what moves playback on, so each call continues where the last one stopped. A
    // call whose result is dropped still uses up its frames.
    std::vector<double> left(size_t frames) { return sht::channel(host.render(frames), 0); }
};

TEST_F(Streaming, ReportsTheHalvesInTurnAndStartsOnTheFirstLoad) {
    EXPECT_EQ(VEX_sample_buffer_ready(sample), 0);
    EXPECT_EQ(VEX_sample_status(sample), SAMPLE_DONE);
    EXPECT_EQ(left(10), std::vector<double>(10, 0.0)) << "not playing before it is fed";

    load(0);
    EXPECT_EQ(VEX_sample_status(sample), SAMPLE_PLAYING);
    // The result is the index of the half to fill next, or -1 while both are queued.
    EXPECT_EQ(VEX_sample_buffer_ready(sample), 1);
    load(1);
    EXPECT_EQ(VEX_sample_buffer_ready(sample), -1);

    // Stops in the middle of half 0. A half is given back only when its last frame has been
    // played, so the answer must still be -1 here.
    std::vector<double> played = left(N / 2);
    EXPECT_EQ(VEX_sample_buffer_ready(sample), -1) << "half 0 is still playing";
    // 500 + 510 frames make 1010, which is ten frames into half 1, so half 0 is free again.
    const std::vector<double> rest = left(N / 2 + 10);
    played.insert(played.end(), rest.begin(), rest.end());
    EXPECT_EQ(VEX_sample_buffer_ready(sample), 0) << "half 0 has been played out";

    std::vector<double> expected(N + 10);
    std::iota(expected.begin(), expected.end(), 1.0);
    EXPECT_EQ(played, expected) << "half 0 then half 1, without a gap";

    // Refilled at frame 1010, while half 1 still has 990 frames to go. The next 1000 frames
    // therefore run past the end of half 1 and ten frames into the new half 0, with no underrun.
    load(0);
    EXPECT_EQ(VEX_sample_buffer_ready(sample), -1);
    left(N);
    EXPECT_EQ(VEX_sample_buffer_ready(sample), 1);
    EXPECT_EQ(host.statistics().underruns, 0u);
}

// A fade keeps the largest step near the ramp signal's own (about 1 per
// frame here) plus the level over the fade's length.
using sht::largest_step;

const size_t R = static_cast<size_t>(std::lround(softhost::kRampSeconds * 44100));  // frames of a fade

TEST_F(Streaming, AHalfNotLoadedInTimeIsSilenceAndTheSampleGoesOnOnceFed) {
    load(0);
    const std::vector<double> out = left(2 * N);
    // Frame i holds i + 1, so index N - R - 10 holds N - R - 9. The fade takes up the last R
    // frames of the input, and this frame lies just ahead of it.
    EXPECT_EQ(out[N - R - 10], static_cast<double>(N - R - 9)) << "as it was before its fade";
    EXPECT_LT(out[N - 1], 10.0) << "faded out by the time its input ends";
    // The fade takes a level of about N down to zero in R frames, which adds up to N / R per frame
    // to the ramp's own step of 1. The range reaches one frame into the silence to cover the joint
    // as well.
    EXPECT_LT(largest_step(out, 0, N + 1), 1.0 + N / static_cast<double>(R)) << "no break";
    EXPECT_EQ(std::vector<double>(out.begin() + N, out.end()), std::vector<double>(N, 0.0));
    EXPECT_EQ(host.statistics().underruns, 0u) << "counted once the stream goes on";
    EXPECT_EQ(VEX_sample_status(sample), SAMPLE_PLAYING);

    // Both halves are empty by now, yet the answer is 1: the turn passes on from half 0 and does
    // not start over.
    ASSERT_EQ(VEX_sample_buffer_ready(sample), 1);
    load(1);
    softhost::Statistics stats = host.statistics();
    EXPECT_EQ(stats.underruns, 1u);
    // Frames N to 2N - 1 were rendered with nothing to play, so at least N frames are missing.
    EXPECT_GE(stats.underrun_frames, N);
    const std::vector<double> resumed = left(N);
    EXPECT_LT(resumed[0], 10.0) << "fades in";
    EXPECT_LT(largest_step(resumed, 0, R + 10), 1.0 + 2 * N / static_cast<double>(R));
    // Frame j of half 1 holds N + 1 + j. Without the lead-in frame, index R + 10 would hold N + R
    // + 11.
    EXPECT_EQ(resumed[R + 10], static_cast<double>(N + R + 10)) << "the new half, from its first frame, after one frame of lead-in";
    EXPECT_EQ(host.statistics().underruns, 1u);
}

TEST_F(Streaming, StopFadesOutAndKeepsThePlaceAfterTheFadeAndTheQueuedHalvesAndEndClearsThem) {
    load(0);
    load(1);
    EXPECT_EQ(left(100).back(), 100.0);

    VEX_stop_sample(sample);
    EXPECT_EQ(VEX_sample_status(sample), SAMPLE_STOPPED);
    const std::vector<double> fading = left(3 * N);
    EXPECT_EQ(fading[0], 101.0) << "goes on from its place, heading for silence";
    EXPECT_LT(largest_step(fading, 0, R + 2), 1.5 + 542.0 / R);
    // Only the R frames of the fade use up input. The silence after it does not, however long the
    // sample stays stopped.
    EXPECT_EQ(std::vector<double>(fading.begin() + R, fading.end()), std::vector<double>(3 * N - R, 0.0));
    EXPECT_EQ(VEX_sample_buffer_ready(sample), -1) << "both halves still queued";

    VEX_resume_sample(sample);
    EXPECT_EQ(VEX_sample_status(sample), SAMPLE_PLAYING);
    const std::vector<double> after = left(R + 3);
    EXPECT_LT(after[0], 10.0) << "fades in";
    // 100 frames played and R faded, so the next one holds 101 + R. Index R + 2 after that holds
    // 101 + R + R + 2, so unlike a resumption after an underrun there is no lead-in frame here.
    EXPECT_EQ(after[R + 2], static_cast<double>(101 + R + R + 2)) << "from the place where the fade ended";

    VEX_end_sample(sample);
    EXPECT_EQ(VEX_sample_status(sample), SAMPLE_DONE);
    EXPECT_EQ(VEX_sample_buffer_ready(sample), 0) << "both halves empty again";
    const std::vector<double> ended = left(N);
    // 100 + R + (R + 3) frames have been used, so the next value is 104 + 2R. The tolerance leaves
    // room for a fade that has already begun to lower it.
    EXPECT_NEAR(ended[0], static_cast<double>(101 + 2 * R + 3), 2.0) << "its last frames fade out";
    EXPECT_LT(largest_step(ended, 0, R + 2), 1.5 + 2.0 * ended[0] / R);
    EXPECT_EQ(std::vector<double>(ended.begin() + R, ended.end()), std::vector<double>(N - R, 0.0));
    EXPECT_EQ(host.statistics().underruns, 0u) << "an ended sample does not run dry";

    // Ending forgets the place and the turn, so half 0 is next, and its first frame comes out at
    // full level.
    load(0);
    EXPECT_EQ(left(2), (std::vector<double>{1, 2})) << "starts afresh with the new half, without a fade-in";
}

TEST_F(Streaming, PartialFramesAndOversizedCountsAreConfinedToWholeFramesInTheBlock) {
    // 3999 bytes hold 999 whole frames, so half 1 starts at output frame 999 with the value 1001.
    load(0, N * 4 - 1);     // the last frame is three bytes short: not played
    load(1, N * 4 + 4000);  // past the end of its block: only the block is read
    const std::vector<double> out = left(2 * N + 5);
    EXPECT_EQ(out[N - 2], static_cast<double>(N - 1));
    EXPECT_EQ(out[N - 1], static_cast<double>(N + 1));
    // With one frame dropped from half 0, frame i in half 1 holds i + 2, and the whole stream is
    // 1999 frames long. Its last frame is therefore index 2N - 2.
    EXPECT_EQ(out[2 * N - R - 10], static_cast<double>(2 * N - R - 8));
    EXPECT_LT(out[2 * N - 2], 10.0) << "the last frame, faded out";
    EXPECT_EQ(out[2 * N - 1], 0.0);
    // Both loads count as rejected although their whole frames within the block are played.
    EXPECT_EQ(host.statistics().rejected_calls, 2u);
}

TEST_F(Streaming, BadCallsAreRefusedWithoutHarm) {
    // Keeps half 0 occupied for the "half still queued" case, and gives the good sample something
    // to play at the end.
    load(0);
    const HostSample released = sht::new_sample();
    VEX_release_sample_handle(released);
    // Static, so that the lambdas without a capture can name it. It does not come from the host's
    // allocator, which is what the "free of unknown memory" case needs.
    static int16_t own[8];
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"unknown handle", [] { VEX_load_sample_buffer(0x12345678, 0, own, sizeof own); }},
        {"released handle", [&] { VEX_load_sample_buffer(released, 0, own, sizeof own); }},
        {"handle 0", [] { VEX_set_sample_volume(0, 10); }},
        {"timer handle as sample", [] { VEX_stop_sample(0x20010001); }},
        {"half 2", [&] { VEX_load_sample_buffer(sample, 2, own, sizeof own); }},
        {"half -1", [&] { VEX_load_sample_buffer(sample, -1, own, sizeof own); }},
        {"no memory", [&] { VEX_load_sample_buffer(sample, 1, nullptr, 64); }},
        {"no whole frame", [&] { VEX_load_sample_buffer(sample, 1, own, 3); }},
        {"beyond the bound", [&] { VEX_load_sample_buffer(sample, 1, own, softhost::kMaxHalfBytes + 4); }},
        {"half still queued", [&] { VEX_load_sample_buffer(sample, 0, own, sizeof own); }},
        {"format 7", [&] { VEX_set_sample_type(sample, 7, 1); }},
        {"reverb NaN", [&] { VEX_set_sample_reverb(sample, std::nanf(""), 0.1f, 1.0f); }},
        {"free of unknown memory", [] { VEX_mem_free_lock(own); }},
        {"unknown timer", [] { VEX_start_timer(0x20000000); }},
        {"unlock without lock", [] { VEX_unlock(); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        // Read afresh for each case, so that every bad call must add exactly one rejection,
        // neither none nor two.
        const uint64_t before = host.statistics().rejected_calls;
        call();
        EXPECT_EQ(host.statistics().rejected_calls, before + 1);
        EXPECT_FALSE(host.last_rejection().empty());
    }
    EXPECT_EQ(VEX_sample_status(released), SAMPLE_FREE);
    // Half 0 is still queued and half 1 still empty, so none of the refused loads into half 1 left
    // anything behind.
    EXPECT_EQ(VEX_sample_buffer_ready(sample), 1) << "the good sample is untouched";
    EXPECT_EQ(left(3), (std::vector<double>{1, 2, 3}));
}

// The host plays a copy taken at the load: a provider that writes its
// buffer again while the half is queued (as a stream may when it refills
// late) cannot change, nor race, what is mixed. Ends followed at once by
// new loads, more than once before any mix, lose no load.
TEST_F(Streaming, AHalfIsCopiedAtItsLoadSoWritingTheMemoryAgainChangesNothingHeard) {
    load(0);
    load(1);
    for (int i = 0; i < 2; ++i) std::fill(half[i], half[i] + 2 * N, static_cast<int16_t>(-7));
    const std::vector<double> out = left(N + 10);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[N - R - 10], static_cast<double>(N - R - 9)) << "half 0 as loaded";
    EXPECT_EQ(out[N + 9], static_cast<double>(N + 10)) << "half 1 as loaded";
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), 1.0) << "nothing written after the load is heard";

    const sht::Frames fresh = sht::constant(N, 500, 500);
    for (int round = 0; round < 2; ++round) {
        VEX_end_sample(sample);
        for (int i = 0; i < 2; ++i) VEX_load_sample_buffer(sample, i, fresh.data(), static_cast<uint32_t>(fresh.size() * 2));
    }
    EXPECT_EQ(host.statistics().rejected_calls, 0u) << host.last_rejection();
    const std::vector<double> again = left(R + 10);
    EXPECT_GT(again[0], 500.0) << "the new loads at once, with the fade of what sounded before";
    EXPECT_EQ(std::vector<double>(again.begin() + R, again.end()), std::vector<double>(10, 500.0))
        << "then the last loads alone";
}

TEST_F(Streaming, FreeingQueuedMemoryDropsTheHalfInsteadOfReadingFreedMemory) {
    load(0);
    load(1);
    // Moves playback into half 0 first, so that the memory is freed while the sample is running
    // and half 1 is waiting.
    left(10);
    VEX_mem_free_lock(half[1]);
    half[1] = nullptr;
    const std::vector<double> out = left(2 * N);
    // Ten frames were played before, so out[i] holds i + 11. With half 1 gone the input ends with
    // half 0, at index N - 11, and the fade is placed ahead of that end.
    EXPECT_EQ(out[N - R - 20], static_cast<double>(N - R - 9)) << "half 0 plays on, then fades out";
    EXPECT_LT(out[N - 11], 10.0);
    EXPECT_EQ(out[N], 0.0);
    EXPECT_EQ(VEX_sample_buffer_ready(sample), 1);
}

// Both samples play at once and their signs are opposite, so one sum checks both formats. Left is
// 64 * 256 - 100 = 16284; reading 0xC0 as signed would give -16384 - 100 instead.
TEST(StreamingFormats, EightBitUnsignedAndSixteenBitSignedDecodeToTheSameLevel) {
    softhost::Host host(sht::exact_config());
    const HostSample s8 = sht::new_sample();
    const HostSample s16 = sht::new_sample();
    VEX_set_sample_type(s8, HOST_FORMAT_STEREO_8, HOST_FLAGS_UNSIGNED);
    // Long enough that the frames read lie before the fade at their end.
    auto* m8 = static_cast<uint8_t*>(VEX_mem_alloc_lock(2 * N));
    auto* m16 = static_cast<int16_t*>(VEX_mem_alloc_lock(4 * N));
    for (size_t i = 0; i < N; ++i) {
        m8[2 * i] = 0xC0;  // +64 and -64 in 8-bit steps
        m8[2 * i + 1] = 0x40;
        m16[2 * i] = -100;
        m16[2 * i + 1] = 100;
    }
    VEX_load_sample_buffer(s8, 0, m8, 2 * N);
    VEX_load_sample_buffer(s16, 0, m16, 4 * N);
    const sht::Frames out = host.render(2);
    EXPECT_EQ(out[0], 64 * 256 - 100);
    EXPECT_EQ(out[1], -64 * 256 + 100);
}

} // namespace

namespace {

// A mono sound or a rear stream (a right channel that equals the left one,
// its negation or its ones' complement) loaded as 16-bit frames plays as the
// bytes loaded: as 16-bit frames, or as whatever format the sample is given
// before it plays them, as if it had been loaded in that format.
struct MirroredCase {
    const char* name;
    int relation;  // 0 the same, 1 negated, 2 the complement, 3 none (a channel of its own),
                   // 4 the complement but for 32 silent frames (a rear stream where its sound starts over)
    int32_t format;  // the format played in
    uint32_t flags;
};

class MirroredHalf : public ::testing::TestWithParam<MirroredCase> {};

TEST_P(MirroredHalf, PlaysAsTheBytesLoadedInTheFormatItPlaysIn) {
    const MirroredCase c = GetParam();
    std::vector<int16_t> frames(2 * N);
    for (size_t i = 0; i < N; ++i) {
        const int16_t l = static_cast<int16_t>((static_cast<int>(i) * 7919) % 20000 - 10000);
        frames[2 * i] = l;
        frames[2 * i + 1] = c.relation == 0   ? l
                            : c.relation == 1 ? static_cast<int16_t>(-l)
                            : c.relation == 2 || c.relation == 4 ? static_cast<int16_t>(-l - 1)
                                              : static_cast<int16_t>(l / 3);
        if (c.relation == 4 && i >= 301 && i < 333) frames[2 * i] = frames[2 * i + 1] = 0;
    }
    const uint32_t bytes = static_cast<uint32_t>(frames.size() * 2);
    auto render = [&](bool format_first) {
        softhost::Host host(sht::exact_config());
        const HostSample s = sht::new_sample();
        auto* memory = static_cast<int16_t*>(VEX_mem_alloc_lock(bytes));
        std::copy(frames.begin(), frames.end(), memory);
        if (format_first) VEX_set_sample_type(s, c.format, c.flags);
        VEX_load_sample_buffer(s, 0, memory, bytes);
        if (!format_first) VEX_set_sample_type(s, c.format, c.flags);
        std::fill(memory, memory + frames.size(), static_cast<int16_t>(0));  // the copy plays, not this
        const sht::Frames out = host.render(N / 2);
        EXPECT_EQ(host.statistics().rejected_calls, 0u) << host.last_rejection();
        VEX_mem_free_lock(memory);
        return out;
    };
    const sht::Frames loaded_so = render(true);
    const sht::Frames changed_after = render(false);
    EXPECT_EQ(loaded_so, changed_after);
    if (c.relation == 4 && c.format == HOST_FORMAT_STEREO_16) {
        EXPECT_EQ(changed_after[2 * 300 + 1], -frames[2 * 300] - 1.0);
        EXPECT_EQ(changed_after[2 * 301], 0.0);
        EXPECT_EQ(changed_after[2 * 301 + 1], 0.0) << "the silent frames are silent in both channels";
        EXPECT_EQ(changed_after[2 * 333 + 1], -frames[2 * 333] - 1.0);
    }
    // The first frames, decoded from the bytes here.
    const auto* b = reinterpret_cast<const uint8_t*>(frames.data());
    for (size_t i = 0; i < 4; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            double expected = 0;
            if (c.format == HOST_FORMAT_STEREO_8) {
                const uint8_t v = b[2 * i + static_cast<size_t>(ch)];
                expected = c.flags == HOST_FLAGS_SIGNED ? static_cast<int8_t>(v) * 256.0 : (v - 128) * 256.0;
            } else {
                const uint16_t v = static_cast<uint16_t>(b[4 * i + 2 * static_cast<size_t>(ch)] |
                                                         b[4 * i + 2 * static_cast<size_t>(ch) + 1] << 8);
                expected = c.flags == HOST_FLAGS_SIGNED ? static_cast<int16_t>(v) : v - 32768.0;
            }
            EXPECT_EQ(changed_after[2 * i + static_cast<size_t>(ch)], expected) << "frame " << i << " channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MirroredHalf,
    ::testing::Values(MirroredCase{"same_as_16_bit", 0, HOST_FORMAT_STEREO_16, HOST_FLAGS_SIGNED},
                      MirroredCase{"negated_as_16_bit", 1, HOST_FORMAT_STEREO_16, HOST_FLAGS_SIGNED},
                      MirroredCase{"complement_as_16_bit", 2, HOST_FORMAT_STEREO_16, HOST_FLAGS_SIGNED},
                      MirroredCase{"same_as_unsigned_16_bit", 0, HOST_FORMAT_STEREO_16, HOST_FLAGS_UNSIGNED},
                      MirroredCase{"complement_as_8_bit", 2, HOST_FORMAT_STEREO_8, HOST_FLAGS_UNSIGNED},
                      MirroredCase{"negated_as_signed_8_bit", 1, HOST_FORMAT_STEREO_8, HOST_FLAGS_SIGNED},
                      MirroredCase{"own_channels_as_8_bit", 3, HOST_FORMAT_STEREO_8, HOST_FLAGS_UNSIGNED},
                      MirroredCase{"complement_and_silence_as_16_bit", 4, HOST_FORMAT_STEREO_16, HOST_FLAGS_SIGNED},
                      MirroredCase{"complement_and_silence_as_8_bit", 4, HOST_FORMAT_STEREO_8, HOST_FLAGS_SIGNED}),
    [](const ::testing::TestParamInfo<MirroredCase>& i) { return std::string(i.param.name); });

TEST(Driver, HandsOutItsPoolAndTakesItBackWhenClosed) {
    softhost::Config config = sht::exact_config();
    config.sample_pool = 3;
    config.default_volume = 64;
    config.memory_limit = 1000;
    // The host takes its settings here, so the pool size, the default volume and the memory limit
    // must be set before this line.
    softhost::Host host(config);
    const HostDriver driver = VEX_primary_digital_driver(0);
    ASSERT_NE(driver, 0u);
    EXPECT_EQ(VEX_get_preference(HOST_PREFERENCE_DEFAULT_VOLUME), 64);

    HostSample s[3];
    for (HostSample& h : s) h = VEX_allocate_sample_handle(driver);
    EXPECT_EQ(VEX_allocate_sample_handle(driver), 0u) << "the pool is used up";
    EXPECT_EQ(VEX_allocate_sample_handle(driver + 1), 0u) << "not a driver";
    // Makes room for one more. The new handle must differ from the old one, or a caller still
    // holding the old one would control somebody else's sample.
    VEX_release_sample_handle(s[1]);
    const HostSample again = VEX_allocate_sample_handle(driver);
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, s[1]) << "a released handle does not come back to life";
    EXPECT_EQ(VEX_sample_status(s[1]), SAMPLE_FREE);

    // Memory: aligned, within the limit, given back whole.
    void* a = VEX_mem_alloc_lock(600);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    // 600 + 600 bytes would exceed the limit of 1000. Once the first block is freed the same
    // request succeeds, so freeing gives back its whole share.
    EXPECT_EQ(VEX_mem_alloc_lock(600), nullptr) << "past the limit";
    EXPECT_EQ(VEX_mem_alloc_lock(0), nullptr);
    VEX_mem_free_lock(a);
    void* b = VEX_mem_alloc_lock(600);
    EXPECT_NE(b, nullptr);

    // A new sample plays at the default volume.
    auto* m = static_cast<int16_t*>(b);
    for (int i = 0; i < 150; ++i) m[i] = 16000;
    // Taken while the default volume is 64 of 127, so a level of 16000 comes out at about 8063.
    VEX_init_sample(s[0]);
    VEX_load_sample_buffer(s[0], 0, m, 600);
    // (Its 150 frames fade out as they run out; the first is within 1%.)
    EXPECT_NEAR(host.render(10)[0], 16000.0 * 64 / 127, 16000.0 * 64 / 127 * 0.01);

    host.close_driver();
    EXPECT_EQ(VEX_primary_digital_driver(0), 0u);
    EXPECT_EQ(VEX_sample_status(s[0]), SAMPLE_FREE) << "closing took the samples back";
    // Rendering still works without a driver and gives silence: ten frames of two channels are 20
    // values.
    EXPECT_EQ(host.render(10), sht::Frames(20, 0));
    host.open_driver();
    EXPECT_NE(VEX_primary_digital_driver(0), 0u);
    // A reopened driver gets a new handle, so one kept from before the close can be told apart.
    EXPECT_NE(VEX_primary_digital_driver(0), driver);
}

// An underrun is a gap a listener hears: a playing sample that should
// sound and has nothing to play. A sample that runs out while it fades to a
// pause, or while its volume is 0, leaves no gap; fed in time for when it
// sounds again, it counts none.
struct QuietRunOut {
    const char* name;
    std::function<void(HostSample)> before;  // while half 0 still plays
    std::function<void(HostSample)> after;   // once half 1 is loaded
};

class QuietlyDry : public Streaming, public ::testing::WithParamInterface<QuietRunOut> {};

TEST_P(QuietlyDry, CountsNoUnderrun) {
    load(0);
    left(N - 50);
    GetParam().before(sample);
    left(3 * N);  // half 0 runs out meanwhile
    load(1);
    GetParam().after(sample);
    const std::vector<double> out = left(N);
    EXPECT_GT(out[N / 2], 0.0) << "it sounds again";
    EXPECT_EQ(host.statistics().underruns, 0u);
    EXPECT_EQ(host.statistics().underrun_frames, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, QuietlyDry,
    ::testing::Values(QuietRunOut{"fading_to_a_pause", [](HostSample s) { VEX_stop_sample(s); },
                                  [](HostSample s) { VEX_resume_sample(s); }},
                      QuietRunOut{"at_volume_0", [](HostSample s) { VEX_set_sample_volume(s, 0); },
                                  [](HostSample s) { VEX_set_sample_volume(s, 127); }},
                      QuietRunOut{"culled", [](HostSample s) {
                                      VEX_set_sample_volume(s, 0);
                                      VEX_stop_sample(s);
                                  },
                                  [](HostSample s) {
                                      VEX_set_sample_volume(s, 127);
                                      VEX_resume_sample(s);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A sample resumed with nothing queued is a gap that is heard.
TEST_F(Streaming, ResumedWithNothingQueuedCountsTheGap) {
    load(0);
    left(N - 50);
    VEX_stop_sample(sample);
    left(2 * N);
    VEX_resume_sample(sample);
    left(N);
    load(1);
    EXPECT_EQ(host.statistics().underruns, 1u);
    EXPECT_GE(host.statistics().underrun_frames, N);
}

// Closing the driver silences its samples for good: nothing of them plays
// after it, nor after it opens again, whatever comes next.
struct AfterClose {
    const char* name;
    std::function<void(int16_t* memory)> then;  // after reopening
};

class ClosedDriver : public ::testing::TestWithParam<AfterClose> {};

TEST_P(ClosedDriver, LeavesNoTailNorQueuedHalfOfItsSamples) {
    softhost::Host host{sht::exact_config()};
    const HostSample s = sht::new_sample();
    auto* memory = static_cast<int16_t*>(VEX_mem_alloc_lock(4 * 8192));
    ASSERT_NE(memory, nullptr);
    std::fill(memory, memory + 2 * 8192, int16_t{10000});
    VEX_load_sample_buffer(s, 0, memory, 4 * 4096);
    VEX_load_sample_buffer(s, 1, memory + 2 * 4096, 4 * 4096);
    EXPECT_EQ(host.render(1024)[2000], 10000);
    host.close_driver();
    EXPECT_EQ(host.render(2048), sht::Frames(2 * 2048, 0)) << "its sound stops at once";
    host.open_driver();
    GetParam().then(memory);
    EXPECT_EQ(host.render(8192), sht::Frames(2 * 8192, 0)) << "nothing of the old sound comes back";
    EXPECT_EQ(host.statistics().underruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Then, ClosedDriver,
    ::testing::Values(AfterClose{"a_new_sample_never_fed", [](int16_t*) { sht::new_sample(); }},
                      AfterClose{"the_old_block_freed", [](int16_t* memory) { VEX_mem_free_lock(memory); }},
                      AfterClose{"every_handle_taken",
                                 [](int16_t*) {
                                     while (VEX_allocate_sample_handle(VEX_primary_digital_driver(0)) != 0) {
                                     }
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Freeing the block under the playing half moves the sample on to its other
// half at once, as playing it out would: the queued half plays next, after
// a fade, and the freed half is the one the host asks for.
TEST(FreedHalf, MovesTheSampleOnToItsOtherHalf) {
    softhost::Host host{sht::exact_config()};
    const HostSample s = sht::new_sample();
    auto* first = static_cast<int16_t*>(VEX_mem_alloc_lock(4 * 8192));
    auto* second = static_cast<int16_t*>(VEX_mem_alloc_lock(4 * 8192));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::fill(first, first + 2 * 8192, int16_t{1000});
    std::fill(second, second + 2 * 8192, int16_t{2000});
    VEX_load_sample_buffer(s, 0, first, 4 * 8192);
    VEX_load_sample_buffer(s, 1, second, 4 * 8192);
    EXPECT_EQ(host.render(1024)[2000], 1000);
    VEX_mem_free_lock(first);
    EXPECT_EQ(VEX_sample_buffer_ready(s), 0) << "the freed half is free again";
    const sht::Frames out = host.render(4096);
    const size_t settled = 2 * static_cast<size_t>(std::lround(2 * softhost::kRampSeconds * 44100));
    for (size_t i = settled; i < out.size(); ++i) ASSERT_EQ(out[i], 2000) << "half 1 plays, at sample " << i;
    EXPECT_EQ(host.statistics().underruns, 0u) << "no gap";
    VEX_end_sample(s);
    VEX_mem_free_lock(second);
}

// The same when the mixer started the freed half after the application
// side last looked (the block is freed under a hold of VEX_lock while the
// output plays half 0 out): the host still asks for the freed half, and
// the half loaded there is the one that plays next.
TEST(FreedHalf, StartedUnseenIsStillTheOneToFillAndPlayNext) {
    softhost::Host host{sht::exact_config()};
    const HostSample s = sht::new_sample();
    auto* first = static_cast<int16_t*>(VEX_mem_alloc_lock(4 * 1024));
    auto* second = static_cast<int16_t*>(VEX_mem_alloc_lock(4 * 8192));
    auto* third = static_cast<int16_t*>(VEX_mem_alloc_lock(4 * 8192));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    std::fill(first, first + 2 * 1024, int16_t{1000});
    std::fill(second, second + 2 * 8192, int16_t{2000});
    std::fill(third, third + 2 * 8192, int16_t{3000});
    VEX_load_sample_buffer(s, 0, first, 4 * 1024);
    VEX_load_sample_buffer(s, 1, second, 4 * 8192);
    EXPECT_EQ(host.render(512)[2 * 500], 1000);

    std::promise<void> freed, finish;
    std::thread holder([&] {
        VEX_lock();
        VEX_mem_free_lock(second);  // half 1, not yet playing as far as this side saw
        freed.set_value();
        finish.get_future().wait();
        VEX_unlock();
    });
    freed.get_future().wait();
    EXPECT_EQ(host.render(2048)[2 * 1500], 2000) << "half 0 played out and half 1 started during the hold";
    finish.set_value();
    holder.join();

    EXPECT_EQ(VEX_sample_buffer_ready(s), 1) << "the freed half is the one to fill";
    VEX_load_sample_buffer(s, 1, third, 4 * 8192);
    const sht::Frames out = host.render(4096);
    const size_t settled = 2 * static_cast<size_t>(std::lround(2 * softhost::kRampSeconds * 44100));
    for (size_t i = settled; i < out.size(); ++i) ASSERT_EQ(out[i], 3000) << "the new half 1 plays, at sample " << i;
    EXPECT_EQ(VEX_sample_buffer_ready(s), 0);
    VEX_end_sample(s);
    VEX_mem_free_lock(first);
    VEX_mem_free_lock(third);
}

} // namespace
