// Sample data and parameters: the data entry's refusals and defaults, the
// setters and getters, loop block rounding and the reverb attributes.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include "module_fixture.h"
#include "samples/sample_data.h"

namespace module_test {
namespace {

// The calls one spatialization makes while the sample stands at the listener: both host samples
// get 126 and host sample 1 alone is panned, to 64. The list belongs to sample volume 127, so the
// setter test puts that volume back before it compares.
const Calls SPATIALIZE_AT_LISTENER = {
    "VEX_lock()",
    "VEX_set_sample_volume(2, 126)",
    "VEX_set_sample_volume(1, 126)",
    "VEX_set_sample_pan(1, 64)",
    "VEX_unlock()",
};

// Compares the records as raw bytes, so a write to a field that no test names shows up too. This
// is stricter than comparing values: 0.0f and -0.0f count as different.
bool same_bytes(const Sample3D& a, const Sample3D& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Descriptions with two faults pin the order of the checks: format, then channels, then width,
// then rate. With 4 bits at rate 0, for example, the width is what gets reported.
TEST_F(ModuleTest, DataEntryRefusesInItsOrderAndKeepsEverything) {
    struct Case {
        const char* name;
        // Spoils a good description in place. The lambdas capture nothing, so they convert to a
        // plain function pointer.
        void (*change)(SampleDataInfo&);
        const char* error;
    };
    const Case cases[] = {
        {"not PCM, not mono", [](SampleDataInfo& i) { i.format = 2; i.channels = 2; }, "Not linear PCM data"},
        {"stereo", [](SampleDataInfo& i) { i.channels = 2; }, "Not monaural data"},
        {"stereo and 4 bits", [](SampleDataInfo& i) { i.channels = 2; i.bits = 4; }, "Not monaural data"},
        {"4 bits", [](SampleDataInfo& i) { i.bits = 4; }, "Unsupported sample width"},
        {"24 bits", [](SampleDataInfo& i) { i.bits = 24; }, "Unsupported sample width"},
        {"4 bits at rate 0", [](SampleDataInfo& i) { i.bits = 4; i.rate = 0; }, "Unsupported sample width"},
        {"rate 0", [](SampleDataInfo& i) { i.rate = 0; }, "Invalid sample rate"},
        {"negative rate", [](SampleDataInfo& i) { i.rate = -22050; }, "Invalid sample rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_module();
        Sample3D* sample = sample_with_data(16, 4096);
        // The sample is started first, so a refusal that ended it on the way would show in the
        // record or among the host calls.
        Z3D_start_3D_sample(sample);
        rec::clear_calls();
        const Sample3D before = *sample;
        SampleDataInfo info = pcm_info(8, 100, 11025);
        c.change(info);

        EXPECT_EQ(Z3D_set_3D_sample_data(sample, &info), 0);
        // The whole list is compared: the error must be the one and only call, with no lock and no
        // ending of a host sample before it.
        EXPECT_EQ(rec::calls(), Calls{"VEX_set_error(\"" + std::string(c.error) + "\")"});
        EXPECT_TRUE(same_bytes(*sample, before)) << "a refused description changed the record";
    }
}

// The two refusals differ. A free slot returns 0 without a word to the host, even with a good
// description, while an allocated sample without a description also sets an error text.
TEST_F(ModuleTest, DataEntryOnAFreeSlotOrWithoutDescriptionSetsNothing) {
    activate_with(1);
    rec::clear_calls();
    const SampleDataInfo info = pcm_info(16, 4096);
    EXPECT_EQ(Z3D_set_3D_sample_data(&slot(0), &info), 0);
    EXPECT_TRUE(rec::calls().empty());

    Sample3D* sample = static_cast<Sample3D*>(Z3D_allocate_3D_sample_handle());
    // Drops whatever the allocation recorded, so that the list compared below can hold nothing but
    // the data entry's own call.
    rec::clear_calls();
    const Sample3D before = *sample;
    EXPECT_EQ(Z3D_set_3D_sample_data(sample, nullptr), 0);
    EXPECT_EQ(rec::calls(), Calls{"VEX_set_error(\"No sample data description\")"});
    EXPECT_TRUE(same_bytes(*sample, before));
}

// Fills a playing sample with settings that differ from the defaults, gives it new data and checks
// that the settings went back while the position stayed. Both widths are run, because the host
// type and the bytes per sample follow from the bits.
TEST_F(ModuleTest, NewDataEndsThePairResetsTheSampleAndSpatializesOnce) {
    struct Case {
        int32_t bits;
        // The arguments expected after the host sample's number in the type call: 16 bits give "3,
        // 1", 8 bits give "2, 0".
        const char* type_args;
        int32_t bytes_per_sample;
    };
    for (const Case c : {Case{16, "3, 1", 2}, Case{8, "2, 0", 1}}) {
        SCOPED_TRACE(c.bits);
        // Starts each width from a fresh module, so that the sample owns host samples 1 and 2
        // again, as the expected calls assume.
        reset_module();
        Sample3D* sample = sample_with_data(16, 4096);
        // Everything that new data replaces, and the position it keeps.
        Z3D_start_3D_sample(sample);
        Z3D_set_3D_sample_volume(sample, 5);
        Z3D_set_3D_sample_distances(sample, 1, 2, 3, 4);
        Z3D_set_3D_sample_loop_count(sample, 4);
        Z3D_set_3D_sample_loop_block(sample, 8, 64);
        Z3D_set_3D_sample_offset(sample, 6);
        const float half = 0.5f;
        Z3D_3D_set_sample_preference(sample, TOKEN_EFFECT_VOLUME, &half);
        Z3D_set_3D_orientation(sample, 1, 0, 0, 0, 0, 1);
        Z3D_set_3D_velocity_vector(sample, 0, 0, 0.5f);
        Z3D_3D_auto_update_position(sample, 1);
        // Written straight into the record, so that the reset of this counter can be seen without
        // playing the sample to its end.
        sample->end_passes = 2;
        // To the right of the listener. This is the one setting that new data keeps, and it is why
        // the pan expected below is 127 and not the 64 of a sample at the listener.
        Z3D_set_3D_position(sample, 10, 0, 0);
        rec::clear_calls();

        const SampleDataInfo info = pcm_info(c.bits, 1000, 11025);
        ASSERT_EQ(Z3D_set_3D_sample_data(sample, &info), 1);

        const std::string type = std::string("VEX_set_sample_type(");
        // One hold with three calls stands for exactly one spatialization, although several
        // settings that influence it are reset. The order between the two host samples is not part
        // of the rule; the loop below checks the orders that are.
        const Calls expected{
                                    "VEX_end_sample(1)",
                                    "VEX_end_sample(2)",
                                    "VEX_get_preference(2)",
                                    "VEX_init_sample(1)",
                                    "VEX_init_sample(2)",
                                    type + "1, " + c.type_args + ")",
                                    type + "2, " + c.type_args + ")",
                                    "VEX_set_sample_playback_rate(1, 11025)",
                                    "VEX_set_sample_playback_rate(2, 11025)",
                                    "VEX_lock()",
                                    "VEX_set_sample_volume(2, 126)",
                                    "VEX_set_sample_volume(1, 126)",
                                    "VEX_set_sample_pan(1, 127)",
                                    "VEX_unlock()",
                                };
        const Calls calls = rec::calls();
        EXPECT_EQ(unordered(calls), unordered(expected));
        EXPECT_EQ(holds(calls), holds(expected));
        // Each host sample is ended before it is set up again, and set up
        // (init_sample resets its type and rate) before its type and rate.
        for (const std::string h : {"1", "2"}) {
            SCOPED_TRACE("host sample " + h);
            EXPECT_LT(first_of(calls, "VEX_end_sample(" + h + ")"), first_of(calls, "VEX_init_sample(" + h + ")"));
            // The prefix ends at the comma: the arguments after it change with the width, and the
            // comma keeps host sample 1 from being taken for 10 or above.
            EXPECT_LT(first_of(calls, "VEX_init_sample(" + h + ")"), first_of(calls, type + h + ","));
            EXPECT_LT(first_of(calls, "VEX_init_sample(" + h + ")"), first_of(calls, "VEX_set_sample_playback_rate(" + h + ","));
        }
        // The sample was started above, yet it does not play on with the new data: it waits as
        // done until it is started again.
        EXPECT_EQ(sample->status, SAMPLE_DONE);
        EXPECT_EQ(sample->has_data, 1);
        EXPECT_EQ(sample->data, info.data);
        EXPECT_EQ(sample->bytes_per_sample, c.bytes_per_sample);
        EXPECT_EQ(Z3D_3D_sample_length(sample), 1000u);
        EXPECT_EQ(Z3D_3D_sample_playback_rate(sample), 11025);
        EXPECT_EQ(Z3D_3D_sample_volume(sample), 127);
        EXPECT_EQ(Z3D_3D_sample_offset(sample), 0u);
        EXPECT_EQ(Z3D_3D_sample_loop_count(sample), 1);
        // The block of 8 to 64 set above is gone. The defaults are a start of 0 and an end of -1.
        EXPECT_EQ(sample->loop_start, 0);
        EXPECT_EQ(sample->loop_end, -1);
        EXPECT_EQ(sample->end_passes, 0);
        EXPECT_EQ(sample->auto_update, 0);
        EXPECT_EQ(sample->doppler_active, 0);
        float d[4] = {};
        Z3D_3D_sample_distances(sample, &d[0], &d[1], &d[2], &d[3]);
        EXPECT_EQ(std::vector<float>(d, d + 4), (std::vector<float>{200, 20, 1, 1}));
        // The 0.5 set above is back to the default 0.0f, whose bit pattern is 0 as well.
        EXPECT_EQ(Z3D_3D_sample_query_attribute(sample, TOKEN_EFFECT_VOLUME), 0);
        float o[6] = {};
        Z3D_3D_orientation(sample, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]);
        // The default orientation: the first three values face along +z, the last three point up
        // along +y.
        EXPECT_EQ(std::vector<float>(o, o + 6), (std::vector<float>{0, 0, 1, 0, 1, 0}));
        // Starts at 1 so that a getter that wrote nothing could not pass for a velocity of zero.
        float v[3] = {1, 1, 1};
        Z3D_3D_velocity(sample, &v[0], &v[1], &v[2]);
        EXPECT_EQ(std::vector<float>(v, v + 3), (std::vector<float>{0, 0, 0}));
        float p[3] = {};
        Z3D_3D_position(sample, &p[0], &p[1], &p[2]);
        EXPECT_EQ(std::vector<float>(p, p + 3), (std::vector<float>{10, 0, 0}));
    }
}

// A length of zero and a null data pointer are both accepted with 1, so success from the data
// entry does not promise a sample that can play. Starting the one without data changes nothing and
// reports nothing to the host.
TEST_F(ModuleTest, DataWithoutBytesIsAcceptedButCannotStart) {
    Sample3D* sample = sample_with_data(16, 4096);
    SampleDataInfo info = pcm_info(16, 0);
    EXPECT_EQ(Z3D_set_3D_sample_data(sample, &info), 1);
    info = pcm_info(16, 4096);
    info.data = nullptr;
    EXPECT_EQ(Z3D_set_3D_sample_data(sample, &info), 1);
    rec::clear_calls();
    Z3D_start_3D_sample(sample);
    EXPECT_EQ(sample->status, SAMPLE_DONE);
    EXPECT_TRUE(rec::calls().empty());
}

// The start is rounded up to a multiple of the bytes per sample: with 2 bytes, 5 becomes 6, 4
// stays and -3 becomes -2. The largest int32_t is odd and has no room above it, so there the start
// goes down by one instead of overflowing. The end is stored as given, even when it is odd or lies
// before the start.
TEST_F(ModuleTest, LoopStartIsRoundedToWholeFrames) {
    constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
    struct Case {
        int32_t bytes_per_sample;
        int32_t start;
        int32_t end;
        int32_t stored_start;
    };
    const Case cases[] = {
        {2, 5, 7, 6},   {1, 5, 7, 5},    {2, 3, -1, 4},  {2, 4, -1, 4},          {2, 1, 9, 2},
        {2, -3, 0, -2}, {1, MAX, 0, MAX}, {2, MAX, 0, MAX - 1}, {2, MAX - 1, 0, MAX - 1},
        // A slot never given data has no frame width: the start stays as given.
        {0, 5, 7, 5},   {0, MAX, 0, MAX},
    };
    activate_with(1);
    Sample3D* sample = static_cast<Sample3D*>(Z3D_allocate_3D_sample_handle());
    // The rows with a width of 0 stand for this state, so the test first makes sure that a fresh
    // sample really has it.
    ASSERT_EQ(sample->bytes_per_sample, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes_per_sample << " bytes, start " << c.start);
        // Sets the width directly, since giving the sample new data would reset the loop block and
        // could not produce a width of 0.
        sample->bytes_per_sample = c.bytes_per_sample;
        rec::clear_calls();
        Z3D_set_3D_sample_loop_block(sample, c.start, c.end);
        EXPECT_EQ(sample->loop_start, c.stored_start);
        EXPECT_EQ(sample->loop_end, c.end);
        EXPECT_TRUE(rec::calls().empty());
    }
}

// The two rate calls share one hold, so the host never sees the pair at different rates. The
// spatialization follows in a hold of its own, after the first has been released.
TEST_F(ModuleTest, PlaybackRateSetterLocksBothRateCallsAndIgnoresRatesBelowOne) {
    Sample3D* sample = sample_with_data(16, 4096);
    Z3D_set_3D_sample_playback_rate(sample, 30000);
    EXPECT_EQ(holds(rec::calls()), holds(Calls{
                                "VEX_lock()",
                                "VEX_set_sample_playback_rate(1, 30000)",
                                "VEX_set_sample_playback_rate(2, 30000)",
                                "VEX_unlock()",
                                "VEX_lock()",
                                "VEX_set_sample_volume(2, 126)",
                                "VEX_set_sample_volume(1, 126)",
                                "VEX_set_sample_pan(1, 64)",
                                "VEX_unlock()",
                            }));
    // Zero and negative rates are dropped without a host call, and the 30000 stored before stays.
    for (int32_t rate : {0, -1, std::numeric_limits<int32_t>::min()}) {
        rec::clear_calls();
        Z3D_set_3D_sample_playback_rate(sample, rate);
        EXPECT_TRUE(rec::calls().empty());
        EXPECT_EQ(Z3D_3D_sample_playback_rate(sample), 30000);
    }
}

// Setters that change what the listener hears at once end in a spatialization; offset and loop
// count are merely stored. The values go in unchecked: volume 300, an odd offset on 16-bit data
// and a loop count of 0 all read back as given.
TEST_F(ModuleTest, SettersStoreAndOnlyVolumeAndDistancesSpatialize) {
    Sample3D* sample = sample_with_data(16, 4096);

    Z3D_set_3D_sample_volume(sample, 300); // not clamped
    EXPECT_EQ(Z3D_3D_sample_volume(sample), 300);
    // One lock means one spatialization, caused by the volume setter.
    EXPECT_EQ(rec::call_count("VEX_lock"), 1u);

    rec::clear_calls();
    Z3D_set_3D_sample_offset(sample, 7); // not aligned to frames
    Z3D_set_3D_sample_loop_count(sample, 0);
    EXPECT_EQ(Z3D_3D_sample_offset(sample), 7u);
    EXPECT_EQ(Z3D_3D_sample_loop_count(sample), 0);
    EXPECT_TRUE(rec::calls().empty());

    Z3D_set_3D_sample_volume(sample, 127);
    rec::clear_calls();
    Z3D_set_3D_sample_distances(sample, 300, 40, 5, 6);
    EXPECT_EQ(holds(rec::calls()), holds(SPATIALIZE_AT_LISTENER));
    // A value no distance here has, so an output that was skipped can be told from one that was
    // written. Null outputs are allowed and leave the others unaffected.
    const float untouched = -7.0f;
    float d[4] = {untouched, untouched, untouched, untouched};
    Z3D_3D_sample_distances(sample, &d[0], nullptr, &d[2], nullptr);
    EXPECT_EQ(std::vector<float>(d, d + 4), (std::vector<float>{300, untouched, 5, untouched}));
}

// The setter returns the bits of the value it replaces, then sends all three reverb values to both
// host samples within one hold. An unknown token or a null value returns -1 and stores nothing,
// but the unchanged values are still sent.
TEST_F(ModuleTest, ReverbPreferenceReturnsThePreviousPatternAndAppliesAllThree) {
    const float half = 0.5f;
    struct Case {
        const char* name;
        int32_t token;
        const void* value;
        int32_t result;
        const char* applied; // the three values both host samples receive
        // Which attribute to read back afterwards. The two refused cases read the decay time, to
        // show that it kept its default.
        int32_t query_token;
        int32_t query_after;
    };
    // As floats, 0x3CF5C28F is 0.03 and 0x3FBF1AA0 is 1.493, the defaults that also appear in the
    // applied lists. Setting the reflect time to 0.5 therefore returns the bits of 0.03 and sends
    // "0, 0.5, 1.493".
    const Case cases[] = {
        {"effect volume", TOKEN_EFFECT_VOLUME, &half, 0, "0.5, 0.03, 1.493", TOKEN_EFFECT_VOLUME,
         std::bit_cast<int32_t>(half)},
        {"reflect time", TOKEN_REFLECT_TIME, &half, 0x3CF5C28F, "0, 0.5, 1.493", TOKEN_REFLECT_TIME,
         std::bit_cast<int32_t>(half)},
        {"decay time", TOKEN_DECAY_TIME, &half, 0x3FBF1AA0, "0, 0.03, 0.5", TOKEN_DECAY_TIME,
         std::bit_cast<int32_t>(half)},
        {"unknown token", 5, &half, -1, "0, 0.03, 1.493", TOKEN_DECAY_TIME, 0x3FBF1AA0},
        {"no value", TOKEN_DECAY_TIME, nullptr, -1, "0, 0.03, 1.493", TOKEN_DECAY_TIME, 0x3FBF1AA0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_module();
        Sample3D* sample = sample_with_data(16, 4096);
        EXPECT_EQ(Z3D_3D_set_sample_preference(sample, c.token, c.value), c.result);
        const std::string applied = c.applied;
        EXPECT_EQ(holds(rec::calls()), holds(Calls{
                                    "VEX_lock()",
                                    "VEX_set_sample_reverb(1, " + applied + ")",
                                    "VEX_set_sample_reverb(2, " + applied + ")",
                                    "VEX_unlock()",
                                }));
        rec::clear_calls();
        EXPECT_EQ(Z3D_3D_sample_query_attribute(sample, c.query_token), c.query_after);
        EXPECT_TRUE(rec::calls().empty());
    }
}

TEST_F(ModuleTest, QueryReadsTheReverbDefaultsAsBitPatterns) {
    activate_with(1);
    void* sample = Z3D_allocate_3D_sample_handle();
    rec::clear_calls();
    EXPECT_EQ(Z3D_3D_sample_query_attribute(sample, TOKEN_EFFECT_VOLUME), 0);
    EXPECT_EQ(Z3D_3D_sample_query_attribute(sample, TOKEN_REFLECT_TIME), 0x3CF5C28F);
    EXPECT_EQ(Z3D_3D_sample_query_attribute(sample, TOKEN_DECAY_TIME), 0x3FBF1AA0);
    // A token the query does not know gives 0, which is also the pattern of the default effect
    // volume, so the result alone does not tell the two apart.
    EXPECT_EQ(Z3D_3D_sample_query_attribute(sample, 5), 0);
    EXPECT_EQ(Z3D_3D_sample_query_attribute(sample, TOKEN_NAME), 0);
    EXPECT_TRUE(rec::calls().empty());
    EXPECT_EQ(float_bits(1.0f), 0x3F800000);
    // Negative zero has just the sign bit set, which read as int32_t is the minimum. A conversion
    // by value would give 0 here.
    EXPECT_EQ(float_bits(-0.0f), std::numeric_limits<int32_t>::min());
}

// A free slot, a null handle, and addresses that are no pool record (foreign
// memory that starts like a sample, an address inside a record) are all
// refused alike: no host call, no write, neutral results.
TEST_F(ModuleTest, EveryEntryIgnoresFreeSlotsAndHandlesThatAreNoSample) {
    Sample3D* sample = sample_with_data(16, 4096);
    Z3D_start_3D_sample(sample);
    // A copy of a playing sample: its content is that of a live record, so nothing but its address
    // can give it away.
    Sample3D foreign = *sample;
    Sample3D* released = static_cast<Sample3D*>(Z3D_allocate_3D_sample_handle());
    Z3D_release_3D_sample_handle(released);
    // Within the pool's memory but 4 bytes past the start of a record, so a check of the pool's
    // bounds alone would let it through.
    void* inside = reinterpret_cast<uint8_t*>(sample) + 4;
    struct Handle {
        const char* name;
        void* handle;
    };
    // Slot 5 lies beyond the two slots activated: no activation prepared it.
    const Handle handles[] = {{"null", nullptr},
                              {"foreign", &foreign},
                              {"inside a record", inside},
                              {"free slot", released},
                              {"never prepared", &slot(5)}};
    for (const Handle& h : handles) {
        SCOPED_TRACE(h.name);
        // Taken anew for each handle, so a stray write is reported under the handle that caused
        // it.
        const Sample3D sample_before = *sample;
        const Sample3D released_before = *released;
        const Sample3D foreign_before = foreign;
        rec::clear_calls();

        const SampleDataInfo info = pcm_info(16, 4096);
        EXPECT_EQ(Z3D_set_3D_sample_data(h.handle, &info), 0);
        Z3D_set_3D_sample_volume(h.handle, 1);
        Z3D_set_3D_sample_playback_rate(h.handle, 8000);
        Z3D_set_3D_sample_offset(h.handle, 2);
        Z3D_set_3D_sample_loop_count(h.handle, 3);
        Z3D_set_3D_sample_loop_block(h.handle, 4, 6);
        Z3D_set_3D_sample_distances(h.handle, 5, 4, 3, 2);
        const float value = 0.25f;
        // The same -1 as for an unknown token, whereas the query below answers 0 and not the
        // default decay time.
        EXPECT_EQ(Z3D_3D_set_sample_preference(h.handle, TOKEN_EFFECT_VOLUME, &value), -1);
        Z3D_start_3D_sample(h.handle);
        Z3D_stop_3D_sample(h.handle);
        Z3D_resume_3D_sample(h.handle);
        Z3D_end_3D_sample(h.handle);
        Z3D_release_3D_sample_handle(h.handle);

        EXPECT_EQ(Z3D_3D_sample_volume(h.handle), 0);
        EXPECT_EQ(Z3D_3D_sample_playback_rate(h.handle), 0);
        EXPECT_EQ(Z3D_3D_sample_offset(h.handle), 0u);
        EXPECT_EQ(Z3D_3D_sample_length(h.handle), 0u);
        EXPECT_EQ(Z3D_3D_sample_loop_count(h.handle), 0);
        EXPECT_EQ(Z3D_3D_sample_query_attribute(h.handle, TOKEN_DECAY_TIME), 0);
        EXPECT_EQ(Z3D_3D_sample_status(h.handle), SAMPLE_FREE);
        float d[4] = {9, 9, 9, 9};
        Z3D_3D_sample_distances(h.handle, &d[0], &d[1], &d[2], &d[3]);
        // The getter must leave the outputs alone for a handle it refuses; it does not write
        // zeros.
        EXPECT_EQ(std::vector<float>(d, d + 4), (std::vector<float>{9, 9, 9, 9}));

        EXPECT_TRUE(rec::calls().empty());
        EXPECT_TRUE(same_bytes(*sample, sample_before));
        EXPECT_TRUE(same_bytes(*released, released_before));
        EXPECT_TRUE(same_bytes(foreign, foreign_before));
    }
}

// A record that no activation prepared has no host samples of its own (2D
// sample 0): entries on it, and a later activation that widens the pool over
// it and spatializes everything on its listener reset, never reach the host
// with it. The recording host fails the test on any call with sample 0.
TEST_F(ModuleTest, ARecordNoActivationPreparedNeverReachesTheHost) {
    activate_with(2);
    // The fourth record, beyond the two activated. The reference is used again after the pool has
    // grown to four, when the record is inside it.
    Sample3D& unprepared = slot(3);
    const SampleDataInfo info = pcm_info(16, 4096);
    rec::clear_calls();
    EXPECT_EQ(Z3D_set_3D_sample_data(&unprepared, &info), 0);
    Z3D_end_3D_sample(&unprepared);
    Z3D_set_3D_position(&unprepared, 1, 0, 0);
    Z3D_3D_auto_update_position(&unprepared, 1);
    EXPECT_TRUE(rec::calls().empty());
    EXPECT_EQ(unprepared.has_data, 0);
    EXPECT_EQ(Z3D_3D_sample_status(&unprepared), SAMPLE_FREE);

    // The pool is closed first and then opened wider. The recorded calls are not cleared here in
    // between, so the loop below looks at whatever the list holds after both steps.
    ASSERT_EQ(Z3D_activate(0), Z3D_OK);
    activate_with(4);
    for (const std::string& c : rec::calls()) {
        // Finds calls that take just the sample's number, such as VEX_end_sample(0) or
        // VEX_init_sample(0). Calls with further arguments are left to the recording host's own
        // check.
        EXPECT_EQ(c.find("_sample(0)"), std::string::npos) << c;
    }
    EXPECT_EQ(unprepared.status, SAMPLE_FREE);
}

} // namespace
} // namespace module_test
