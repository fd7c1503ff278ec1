/*
 * Checks how a 3D sample's position, velocity and volume turn into calls on its pair of 2D host
 * samples, front and rear. A test adds a record, changes its fields or the listener's, and runs
 * the mixer on it. It then compares the recorded host calls, often the whole sequence including
 * the lock and unlock around it, or looks at the values the recorded samples ended up with. The
 * recording goes on between steps, so a test that checks several steps clears it before the next
 * one. The order of the calls is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "spatial/mixer_math.h"
#include "spatial_fixture.h"

namespace spatial_test {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
// Finite, but its square is far beyond the largest float, about 3.4e38, so sums of squares
// overflow to infinity.
constexpr float HUGE_F = 3.0e38f;

TEST(PanTable, TellingEntriesAndNo126) {
    build_pan_table();
    const std::pair<int, int> telling[] = {{0, 0},     {1, 1},     {4, 3},      {512, 42},
                                           {1024, 63}, {1536, 84}, {2047, 125}, {2048, 127}};
    // The last two entries show the jump at the top of the table: 2047 gives 125 and 2048 gives
    // 127.
    for (auto [index, value] : telling) EXPECT_EQ(pan_table[index], value) << "entry " << index;

    std::set<int> seen;
    for (int i = 0; i < PAN_TABLE_SIZE; ++i) {
        seen.insert(pan_table[i]);
        if (i > 0) {
            EXPECT_LE(pan_table[i - 1], pan_table[i]) << "entry " << i;
        }
    }
    // Along with the rising order checked above, this pins the table down as steps through each
    // value from 0 to 127 except 126, which is left out.
    for (int v = 0; v <= 127; ++v) EXPECT_EQ(seen.count(v), v == 126 ? 0u : 1u) << "value " << v;
}

using Mixer = SpatialTest;

TEST_F(Mixer, NoDataMeansNoHostCallAtAll) {
    Sample3D& s = add_sample(0, {0, 0, 10});
    s.has_data = 0;
    spatialize_sample(s);
    // Playing and far out of range would normally lead to culling. Without data even the lock is
    // not taken.
    s.status = SAMPLE_PLAYING;
    s.position = {500, 0, 0};
    spatialize_sample(s);
    EXPECT_TRUE(rec::calls().empty());
}

struct MixCase {
    const char* name;
    Vec3 position;
    int32_t rear_advance;
    // The volumes expected on the rear and front samples, and the pan expected on the front one.
    int rear, front, pan;
};

class MixValues : public Mixer, public ::testing::WithParamInterface<MixCase> {};

// Outside the culling path the sequence is lock, rear volume, front volume, front pan, unlock. The
// rear sample gets no pan call.
TEST_P(MixValues, VolumesRearFirstThenPanOnFront) {
    const MixCase& c = GetParam();
    rear_advance = c.rear_advance;
    Sample3D& s = add_sample(0, c.position);
    spatialize_sample(s);
    EXPECT_EQ(rec::calls(), mixed(s, c.rear, c.front, c.pan));
}

// The falloff fits 127 x 20 / distance, rounded down: at 40 that is 63.5, giving 63, and at 160 it
// is 15.9, giving 15. Within the minimum distance the result is 126. With a rear advance of 32 the
// stream on the far side loses only a little when near but is silent at 199, while with 0 it is
// silent at once. At the listener the pan is 64, not the 63 of a sample straight ahead.
INSTANTIATE_TEST_SUITE_P(
    Directions, MixValues,
    ::testing::Values(MixCase{"ahead", {0, 0, 10}, 32, 122, 126, 63}, MixCase{"behind", {0, 0, -10}, 32, 126, 122, 63},
                      MixCase{"right", {10, 0, 0}, 32, 126, 126, 127}, MixCase{"left", {-10, 0, 0}, 32, 126, 126, 0},
                      MixCase{"at_listener", {0, 0, 0}, 32, 126, 126, 64},
                      MixCase{"hard_ahead", {0, 0, 10}, 0, 0, 126, 63},
                      MixCase{"hard_behind", {0, 0, -10}, 0, 126, 0, 63},
                      MixCase{"hard_right", {10, 0, 0}, 0, 0, 126, 127},
                      MixCase{"far_ahead_rear_silenced", {0, 0, 199}, 32, 0, 12, 63},
                      MixCase{"d40", {40, 0, 0}, 32, 63, 63, 127}, MixCase{"d80", {80, 0, 0}, 32, 31, 31, 127},
                      MixCase{"d100", {100, 0, 0}, 32, 25, 25, 127}, MixCase{"d160", {160, 0, 0}, 32, 15, 15, 127},
                      MixCase{"d200", {200, 0, 0}, 32, 12, 12, 127}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mixer, GainFollowsVolumeAndFloorsMinimumDistance) {
    Sample3D& s = add_sample(0, {10, 0, 0});
    s.volume = 0;
    spatialize_sample(s);
    // A volume of zero silences both streams but does not skip the mix: the pan is still sent.
    EXPECT_EQ(rec::calls(), mixed(s, 0, 0, 127));

    rec::clear_calls();
    s.volume = 64;
    spatialize_sample(s);
    EXPECT_EQ(rec::calls(), mixed(s, 63, 63, 127)); // the volume or one less within min_distance

    // min_distance 0: attenuation from the floor, crossfade quotient infinite
    // or undefined: both streams get the gain wherever the sample lies.
    s.volume = 127;
    s.min_distance = 0;
    // Just ahead, just behind and exactly at the listener: all three must give the same volumes,
    // so no sign or division by zero may leak into the result.
    for (Vec3 p : {Vec3{0, 0, 0.00005f}, Vec3{0, 0, -0.00005f}, Vec3{0, 0, 0}}) {
        rec::clear_calls();
        s.position = p;
        spatialize_sample(s);
        const auto c = rec::calls();
        // Checks the length first, since the lines below index into the list: entry 0 is the lock,
        // entries 1 and 2 are the volumes.
        ASSERT_EQ(c.size(), 5u);
        EXPECT_EQ(c[1], volume(s.rear_sample, 126)) << p.z;
        EXPECT_EQ(c[2], volume(s.front_sample, 126)) << p.z;
    }
}

// The limit belongs to the range: at 200 the sample is still mixed, at 201 it is culled. Both
// volumes go to 0 before either sample is stopped.
TEST_F(Mixer, RangeCullingUsesTheFrontSampleStatusAsMemory) {
    Sample3D& s = add_sample(0, {200, 0, 0}, SAMPLE_PLAYING);
    const HostSample f = s.front_sample, r = s.rear_sample;
    spatialize_sample(s);
    EXPECT_EQ(rec::calls(), (Calls{lock(), status(f), volume(r, 12), volume(f, 12), pan(f, 127), unlock()}));

    rec::clear_calls();
    s.position = {201, 0, 0};
    spatialize_sample(s);
    EXPECT_EQ(rec::calls(), (Calls{lock(), status(f), volume(f, 0), volume(r, 0), stop(f), stop(r), unlock()}));

    rec::clear_calls();
    s.doppler_active = 1;
    // Still out of range, but the front sample now reports that it is stopped, so nothing is sent
    // again. Doppler is on and still no rate is set.
    spatialize_sample(s);
    EXPECT_EQ(rec::calls(), (Calls{lock(), status(f), unlock()}));

    rec::clear_calls();
    s.position = {100, 0, 0};
    spatialize_sample(s);
    // Back in range, a front sample that is not playing means both must be resumed, and that comes
    // before the new volumes, pan and rates.
    EXPECT_EQ(rec::calls(), (Calls{lock(), status(f), resume(f), resume(r), volume(r, 25), volume(f, 25), pan(f, 127),
                                   rate(f, 22050), rate(r, 22050), unlock()}));
    // The record's own status stays at playing through the whole round, since only the host
    // samples were stopped. Code that asks the record cannot tell that it was culled.
    EXPECT_EQ(s.status, SAMPLE_PLAYING);
}

// At 300 the volume is 127 x 20 / 300 = 8.5, giving 8. A record that is done or stopped is mixed
// at any distance, and the host is not even asked for its status.
TEST_F(Mixer, OnlyPlayingRecordsAreCulled) {
    Sample3D& s = add_sample(0, {300, 0, 0}, SAMPLE_DONE);
    spatialize_sample(s);
    EXPECT_EQ(rec::calls(), mixed(s, 8, 8, 127));
    rec::clear_calls();
    s.status = SAMPLE_STOPPED;
    spatialize_sample(s);
    EXPECT_EQ(rec::calls(), mixed(s, 8, 8, 127));
}

struct DopplerCase {
    const char* name;
    Vec3 velocity;
    int rate;
};

class Doppler : public Mixer, public ::testing::WithParamInterface<DopplerCase> {};

TEST_P(Doppler, RateOnBothSamplesFrontFirst) {
    Sample3D& s = add_sample(0, {0, 0, 10});
    s.doppler_active = 1;
    s.velocity = GetParam().velocity;
    spatialize_sample(s);
    Calls expected = mixed(s, 122, 126, 63);
    // The rates go in just before the final unlock. They are set front first, whereas the volumes
    // are set rear first.
    expected.insert(expected.end() - 1, {rate(s.front_sample, GetParam().rate), rate(s.rear_sample, GetParam().rate)});
    EXPECT_EQ(rec::calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Speeds, Doppler,
                         ::testing::Values(DopplerCase{"closing", {0, 0, -0.1f}, 30697},
                                           DopplerCase{"opening", {0, 0, 0.1f}, 17203},
                                           DopplerCase{"sideways", {0.1f, 0, 0}, 17203},
                                           DopplerCase{"still", {0, 0, 0}, 22050}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mixer, ListenerVelocityAboveEpsilonSwitchesDopplerOnForGood) {
    Sample3D& a = add_sample(0, {0, 0, 10});
    Sample3D& b = add_sample(1, {10, 0, 0});
    Sample3D& empty = add_sample(2, {5, 0, 0});
    empty.has_data = 0;
    void* l = listener_handle();

    // Below the threshold the move counts as standing still: no flag changes and no rate is sent.
    Z3D_set_3D_velocity_vector(l, 0, 0, 0.00005f);
    EXPECT_EQ(a.doppler_active + b.doppler_active, 0);
    EXPECT_TRUE(rec::calls_named("VEX_set_sample_playback_rate").empty());

    Z3D_set_3D_velocity_vector(l, 0, 0, 0.0002f);
    EXPECT_EQ(a.doppler_active, 1);
    EXPECT_EQ(b.doppler_active, 1);
    // The switch skips records without data.
    EXPECT_EQ(empty.doppler_active, 0);

    rec::clear_calls();
    // A listener at rest again does not clear the flags. Instead the nominal rate is sent to both
    // samples of each record, in slot order, which undoes the earlier shift.
    Z3D_set_3D_velocity_vector(l, 0, 0, 0);
    EXPECT_EQ(a.doppler_active, 1);
    EXPECT_EQ(rec::calls_named("VEX_set_sample_playback_rate"),
              (Calls{rate(a.front_sample, 22050), rate(a.rear_sample, 22050), rate(b.front_sample, 22050),
                     rate(b.rear_sample, 22050)}));
}

// Slot 1 is skipped because it is free and slot 3 because it lies past the count. Slot 2 is
// stopped but still mixed: only a free status leaves a record out.
TEST_F(Mixer, AllSamplesVisitsTheCountedNonFreeSlotsInOrder) {
    Sample3D& a = add_sample(0, {10, 0, 0});
    Sample3D& freed = add_sample(1, {10, 0, 0}, SAMPLE_FREE);
    Sample3D& c = add_sample(2, {-10, 0, 0}, SAMPLE_STOPPED);
    Sample3D& beyond = add_sample(3, {10, 0, 0});
    sample_pool.sample_count = 3;
    spatialize_all_samples();
    Calls expected = mixed(a, 126, 126, 127);
    const Calls second = mixed(c, 126, 126, 0);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(rec::calls(), expected);
    (void)freed;
    (void)beyond;

    // A count of zero or below visits nothing, so a negative one must not turn into a huge
    // unsigned number.
    for (int32_t count : {0, -1}) {
        rec::clear_calls();
        sample_pool.sample_count = count;
        spatialize_all_samples();
        EXPECT_TRUE(rec::calls().empty()) << count;
    }
}

// Closing speeds from rest to well past the speed of sound: the rate rises
// and never passes 8 x nominal, which it reaches where s + c <= c / 8.
TEST_F(Mixer, DopplerRateIsBoundedAndMonotonicInClosingSpeed) {
    // At this distance a playing record would be culled and get no rate. This one is not marked as
    // playing, so it is mixed.
    Sample3D& s = add_sample(0, {0, 0, 1000});
    s.doppler_active = 1;
    const double c = mixer_math::SPEED_OF_SOUND;
    int previous = 0;
    // Steps of 1/64 of the speed of sound, up to four times that speed, so the walk crosses the
    // point where c + s reaches zero and changes sign. An unbounded quotient would blow up there
    // and then turn negative.
    for (double speed = 0; speed <= 4 * c; speed += c / 64) {
        rec::clear_calls();
        s.velocity = {0, 0, static_cast<float>(-speed)};
        spatialize_sample(s);
        const auto rates = rec::calls_named("VEX_set_sample_playback_rate");
        ASSERT_EQ(rates.size(), 2u) << speed;
        const int r = rec::sample2d(s.front_sample).rate;
        EXPECT_GE(r, previous) << speed;
        EXPECT_LE(r, 8 * 22050) << speed;
        // The bound is already reached at 7/8 of c, where c / (c - 7c/8) = 8. From c onwards it
        // must simply hold.
        if (speed >= c) {
            EXPECT_EQ(r, 8 * 22050) << speed;
        }
        previous = r;
    }
    EXPECT_EQ(rec::sample2d(s.rear_sample).rate, 8 * 22050);

    // Opening at any finite speed still gives a positive rate.
    s.velocity = {0, 0, HUGE_F};
    spatialize_sample(s);
    // The quotient is practically zero here, so the rate comes to rest on its floor of 1.
    EXPECT_EQ(rec::sample2d(s.front_sample).rate, 1);

    // The bound is capped at what the host's rate can hold.
    s.playback_rate = std::numeric_limits<int32_t>::max();
    // The speed is past that of sound, so the bound would be 8 x the nominal rate, far more than
    // 32 bits hold. The result stops at the largest value and does not wrap to a negative rate.
    s.velocity = {0, 0, -1};
    spatialize_sample(s);
    EXPECT_EQ(rec::sample2d(s.front_sample).rate, std::numeric_limits<int32_t>::max());

    // No positive rate exists within 8 x a nominal rate of 0 or below.
    for (int32_t nominal : {0, -22050}) {
        rec::clear_calls();
        s.playback_rate = nominal;
        spatialize_sample(s);
        EXPECT_TRUE(rec::calls_named("VEX_set_sample_playback_rate").empty()) << nominal;
    }
}

// Values that are not finite, or so large that squares overflow a float,
// end in defined host values: volumes and pans within 0..127, and no rate
// change when a position or velocity is not a finite number. The asan
// preset runs these with UBSan.
struct BadCase {
    const char* name;
    Vec3 position;
    Vec3 velocity;
    float min_distance;
    float max_distance;
    int32_t volume;
    int rear, front, pan; // -1: any value in range
    // Whether the pair of rate calls is expected; false for the cases where the position or the
    // velocity is not finite.
    bool rate_call;
};

class BadInput : public Mixer, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, HostGetsDefinedValues) {
    const BadCase& c = GetParam();
    // Marked as playing, so the range check runs on the bad values too.
    Sample3D& s = add_sample(0, c.position, SAMPLE_PLAYING);
    s.velocity = c.velocity;
    s.min_distance = c.min_distance;
    s.max_distance = c.max_distance;
    s.volume = c.volume;
    s.doppler_active = 1;
    spatialize_sample(s);
    const auto& h = rec::sample2d(s.front_sample);
    const auto& hr = rec::sample2d(s.rear_sample);
    // The pan is sent only by a real mix, so this shows that the record was not culled and the
    // values below come from this run.
    ASSERT_FALSE(rec::calls_named("VEX_set_sample_pan").empty());
    for (int v : {h.volume, hr.volume, h.pan}) {
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 127);
    }
    if (c.rear >= 0) {
        EXPECT_EQ(hr.volume, c.rear);
    }
    if (c.front >= 0) {
        EXPECT_EQ(h.volume, c.front);
    }
    if (c.pan >= 0) {
        EXPECT_EQ(h.pan, c.pan);
    }
    const auto rates = rec::calls_named("VEX_set_sample_playback_rate");
    EXPECT_EQ(rates.size(), c.rate_call ? 2u : 0u);
    if (c.rate_call) {
        EXPECT_GE(h.rate, 1);
        EXPECT_LE(h.rate, 8 * 22050);
    }
}

// The cases with infinite or huge positions also set the maximum distance to infinity, since they
// would be culled at 200 and never reach the mix. A NaN distance or limit is not culled, as
// comparisons with NaN are false. A NaN minimum distance silences both streams, while an infinite
// one acts like being within it. Volumes beyond the range are confined to 0..127. In the huge step
// cases the near stream's 63 fits a distance floor of 0.0001: 127 x 0.0001 / 0.0002 = 63.5.
INSTANTIATE_TEST_SUITE_P(
    Values, BadInput,
    ::testing::Values(
        BadCase{"nan_position", {NaN, 0, 0}, {0, 0, 0}, 20, 200, 127, 0, 0, 0, false},
        BadCase{"inf_position", {INF, 0, 0}, {0, 0, 0}, 20, INF, 127, 0, 0, 0, false},
        BadCase{"huge_position", {HUGE_F, HUGE_F, HUGE_F}, {0, 0, 0}, 20, INF, 127, 0, 0, -1, true},
        BadCase{"huge_negative_position", {-HUGE_F, 0, -HUGE_F}, {0, 0, 0}, 20, INF, 127, 0, 0, -1, true},
        BadCase{"nan_velocity", {0, 0, 10}, {0, NaN, 0}, 20, 200, 127, 122, 126, 63, false},
        BadCase{"inf_velocity", {0, 0, 10}, {0, 0, -INF}, 20, 200, 127, 122, 126, 63, false},
        BadCase{"huge_velocity", {0, 0, 10}, {HUGE_F, -HUGE_F, HUGE_F}, 20, 200, 127, 122, 126, 63, true},
        BadCase{"nan_min_distance", {10, 0, 0}, {0, 0, 0}, NaN, 200, 127, 0, 0, 127, true},
        BadCase{"inf_min_distance", {0, 0, 10}, {0, 0, 0}, INF, 200, 127, 126, 126, 63, true},
        BadCase{"minus_inf_min_distance", {0, 0, 10}, {0, 0, 0}, -INF, 200, 127, 0, 0, 63, true},
        BadCase{"nan_max_distance", {10, 0, 0}, {0, 0, 0}, 20, NaN, 127, 126, 126, 127, true},
        BadCase{"huge_volume", {10, 0, 0}, {0, 0, 0}, 20, 200, std::numeric_limits<int32_t>::max(), 127, 127, 127,
                true},
        BadCase{"negative_volume", {10, 0, 0}, {0, 0, 0}, 20, 200, -5, 0, 0, 127, true},
        BadCase{"lowest_volume", {10, 0, 0}, {0, 0, 0}, 20, 200, std::numeric_limits<int32_t>::min(), 0, 0, 127,
                true},
        // A finite crossfade step far beyond the gain silences the far
        // stream instead of wrapping around.
        BadCase{"huge_step_ahead", {0, 0, 0.0002f}, {0, 0, 0}, 1e-38f, 200, 127, 0, 63, 63, true},
        BadCase{"huge_step_behind", {0, 0, 0.0002f}, {0, 0, 0}, -1e-38f, 200, 127, 63, 0, 63, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An index past either end is confined to the table; one that is not a
// finite number, whichever its sign, selects entry 0.
TEST_F(Mixer, PanIndexIsConfinedToTheTable) {
    Sample3D& s = add_sample(0, {10, 0, 0});
    // The pan depends on how far the listener's right vector points along the direction to the
    // sample, here (1, 0, 0). A right.x of 5 is finite and stops at the last entry, 127, but plus
    // infinity gives 0: the check for finite numbers comes first, and confining does not apply to
    // it.
    const std::pair<Vec3, int> cases[] = {
        {{5, 0, 0}, 127}, // longer than a unit: the index would pass 2048
        {{-5, 0, 0}, 0},
        {{NaN, 0, 0}, 0},
        {{INF, 0, 0}, 0},
        {{-INF, 0, 0}, 0},
    };
    for (const auto& [right, expected] : cases) {
        // Written straight into the listener, which lets the vector have a length other than 1.
        listener.right = right;
        spatialize_sample(s);
        EXPECT_EQ(rec::sample2d(s.front_sample).pan, expected) << "right.x " << right.x;
    }
}

} // namespace
} // namespace spatial_test
