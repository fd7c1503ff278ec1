/*
 * Calls the positioning entries with listener and sample handles and checks the vectors stored,
 * the values read back and the host calls caused. The fixture gives each test a default listener
 * and an empty pool; the test adds records, calls an entry and compares the recorded log. Moving a
 * sample mixes that record alone, while moving the listener mixes the whole pool again. The log
 * accumulates, so it is cleared before a step whose calls are counted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "spatial/positioning.h"
#include "spatial_fixture.h"

namespace spatial_test {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Starts from -1 in each component, so a getter that ignored the handle shows as (-1, -1, -1)
// instead of a plausible zero vector.
Vec3 position_of(void* o) {
    Vec3 v{-1, -1, -1};
    Z3D_3D_position(o, &v.x, &v.y, &v.z);
    return v;
}
Vec3 velocity_of(void* o) {
    Vec3 v{-1, -1, -1};
    Z3D_3D_velocity(o, &v.x, &v.y, &v.z);
    return v;
}
struct Orientation {
    Vec3 face, up;
};
Orientation orientation_of(void* o) {
    Orientation r{{-1, -1, -1}, {-1, -1, -1}};
    Z3D_3D_orientation(o, &r.face.x, &r.face.y, &r.face.z, &r.up.x, &r.up.y, &r.up.z);
    return r;
}

// Compares with == and no tolerance: -0.0 matches 0, and a NaN component never matches. Where
// those matter, compare bit patterns instead.
MATCHER_P3(IsVec, x, y, z, "") { return arg.x == x && arg.y == y && arg.z == z; }

using Positioning = SpatialTest;

// Opening hands out the same pointer before and after a close, and closing with the listener, a
// sample or null makes no host call.
TEST_F(Positioning, ListenerHandleObjectsAndClosing) {
    void* l = Z3D_3D_open_listener();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(Z3D_3D_open_listener(), l);
    int32_t first_word = 0;
    std::memcpy(&first_word, l, sizeof first_word);
    EXPECT_EQ(first_word, OBJECT_LISTENER);
    EXPECT_EQ(Z3D_3D_open_object(), nullptr);

    Sample3D& s = add_sample(0, {1, 2, 3});
    Z3D_3D_close_listener(l);
    Z3D_3D_close_listener(&s);
    Z3D_3D_close_listener(nullptr);
    EXPECT_EQ(Z3D_3D_open_listener(), l);
    EXPECT_THAT(position_of(&s), IsVec(1, 2, 3));
    EXPECT_TRUE(rec::calls().empty());
}

// Every entry that takes a handle, given something that is neither a pool
// record nor a word holding 1, changes nothing and writes no out-argument.
TEST_F(Positioning, HandlesThatAreNotObjectsAreIgnored) {
    Sample3D& real = add_sample(0, {1, 2, 3});
    real.velocity = {0.5f, 0, 0};
    real.auto_update = 0;
    const Sample3D before = real;
    const ListenerState listener_before = listener;

    int32_t unknown_kind = 7;
    // A copy of a record outside the pool: OBJECT_SAMPLE, data, valid host
    // samples; acting on it would spatialize foreign memory.
    Sample3D outside = real;
    // Null, a word holding 7, a record copy outside the pool, and a pointer 4 bytes into a real
    // record, which lies inside the pool but not at the start of a slot.
    void* handles[] = {nullptr, &unknown_kind, &outside, reinterpret_cast<uint8_t*>(&real) + 4};
    for (void* h : handles) {
        float out[6] = {-9, -9, -9, -9, -9, -9};
        Z3D_set_3D_position(h, 5, 5, 5);
        Z3D_set_3D_velocity_vector(h, 1, 1, 1);
        Z3D_set_3D_velocity(h, 1, 1, 1, 2);
        Z3D_set_3D_orientation(h, 0, 1, 0, 1, 0, 0);
        Z3D_3D_update_position(h, 100);
        Z3D_3D_auto_update_position(h, 1);
        Z3D_3D_position(h, &out[0], &out[1], &out[2]);
        Z3D_3D_velocity(h, &out[0], &out[1], &out[2]);
        Z3D_3D_orientation(h, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
        for (float f : out) EXPECT_EQ(f, -9);
    }
    EXPECT_TRUE(rec::calls().empty());
    for (auto field : {&Sample3D::position, &Sample3D::velocity, &Sample3D::face, &Sample3D::up}) {
        EXPECT_EQ(std::memcmp(&(real.*field), &(before.*field), sizeof(Vec3)), 0);
    }
    EXPECT_EQ(real.auto_update, before.auto_update);
    EXPECT_EQ(real.doppler_active, before.doppler_active);
    EXPECT_EQ(std::memcmp(&listener, &listener_before, sizeof listener), 0);
    EXPECT_EQ(outside.position.x, 1);
    EXPECT_EQ(outside.auto_update, 0);
}

// The word decides, not the address: a local variable holding OBJECT_LISTENER moves the one
// listener. The sample is then 20 units to its right, exactly the minimum distance, and mixes as
// it does from 10 units.
TEST_F(Positioning, AnyWordHoldingOneIsTheListener) {
    int32_t my_listener = OBJECT_LISTENER;
    Sample3D& s = add_sample(0, {10, 0, 0});
    Z3D_set_3D_position(&my_listener, -10, 0, 0);
    EXPECT_THAT(position_of(Z3D_3D_open_listener()), IsVec(-10, 0, 0));
    EXPECT_EQ(rec::calls(), mixed(s, 126, 126, 127));
}

TEST_F(Positioning, PositionIsStoredBitForBitAndSpatializes) {
    Sample3D& s = add_sample(0, {0, 0, 0});
    // A quiet NaN with extra payload bits, which a store that rebuilt the value could lose. -0.0f
    // tests the sign bit and 1e-45f the smallest denormal.
    const float odd_nan = std::bit_cast<float>(0x7fc01234u);
    Z3D_set_3D_position(&s, -0.0f, odd_nan, 1e-45f);
    float x = 0, y = 0, z = 0;
    Z3D_3D_position(&s, &x, &y, &z);
    EXPECT_EQ(std::bit_cast<uint32_t>(x), 0x80000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(y), 0x7fc01234u);
    EXPECT_EQ(z, 1e-45f);

    rec::clear_calls();
    Z3D_set_3D_position(&s, 10, 0, 0);
    EXPECT_EQ(rec::calls(), mixed(s, 126, 126, 127));

    // The entries do not look at the status: a released record stores it too
    // (and, holding no data, reaches no host).
    s.status = SAMPLE_FREE;
    s.has_data = 0;
    rec::clear_calls();
    Z3D_set_3D_position(&s, 4, 5, 6);
    EXPECT_THAT(position_of(&s), IsVec(4, 5, 6));
    EXPECT_TRUE(rec::calls().empty());
}

struct OrientationCase {
    const char* name;
    Vec3 face_in, up_in;
    Vec3 face, up, right;
};

class ListenerOrientation : public Positioning, public ::testing::WithParamInterface<OrientationCase> {};

// The pool holds one sample, so one pan call means one mix of the pool. The getter does not return
// right, which is therefore read from the listener state.
TEST_P(ListenerOrientation, NormalisesDerivesRightAndSpatializesAll) {
    const OrientationCase& c = GetParam();
    Sample3D& s = add_sample(0, {10, 0, 0});
    void* l = listener_handle();
    Z3D_set_3D_orientation(l, c.face_in.x, c.face_in.y, c.face_in.z, c.up_in.x, c.up_in.y, c.up_in.z);
    const Orientation o = orientation_of(l);
    EXPECT_THAT(o.face, IsVec(c.face.x, c.face.y, c.face.z));
    EXPECT_THAT(o.up, IsVec(c.up.x, c.up.y, c.up.z));
    EXPECT_THAT(listener.right, IsVec(c.right.x, c.right.y, c.right.z));
    EXPECT_EQ(rec::calls_named("VEX_set_sample_pan").size(), 1u);
    (void)s;
}

// Each vector is divided by its length; a zero, NaN or infinite one becomes (1, 0, 0). Right is
// then up cross face, not scaled to length 1: up (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8),
// and with face (0, 0, 1) right.x is 0.6 * 1 - 0.8 * 0 = 0.6. In both_zero the two substitutes are
// parallel, so right is zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerOrientation,
    ::testing::Values(OrientationCase{"scaled", {0, 0, 2}, {0, 3, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
                      OrientationCase{"zero_face", {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
                      OrientationCase{"both_zero", {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 0}},
                      OrientationCase{"nan_face", {NaN, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
                      OrientationCase{"infinite_up", {0, 0, 1}, {0, INF, 0}, {0, 0, 1}, {1, 0, 0}, {0, -1, 0}},
                      OrientationCase{"not_perpendicular", {0, 0, 1}, {0, 3, 4}, {0, 0, 1}, {0, 0.6f, 0.8f},
                                      {0.6f, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Up (0, 0, 5) normalises to the same vector as face, so right is zero and the sample at the side
// gets 63 instead of the 127 of the default orientation. The sample at the listener's own position
// gets 64.
TEST_F(Positioning, ParallelFaceAndUpPanEverySampleTo63) {
    Sample3D& away = add_sample(0, {10, 0, 0});
    Sample3D& here = add_sample(1, {0, 0, 0});
    rec::clear_calls();
    Z3D_set_3D_orientation(listener_handle(), 0, 0, 1, 0, 0, 5);
    EXPECT_EQ(rec::sample2d(away.front_sample).pan, 63);
    EXPECT_EQ(rec::sample2d(here.front_sample).pan, 64);
}

// Samples follow the same normalising rules as the listener, but turning one causes no mix.
TEST_F(Positioning, SampleOrientationIsStoredNormalisedWithoutHostCall) {
    Sample3D& s = add_sample(0, {10, 0, 0});
    Z3D_set_3D_orientation(&s, 0, 0, 0, 3, 4, 0);
    const Orientation o = orientation_of(&s);
    EXPECT_THAT(o.face, IsVec(1, 0, 0));
    EXPECT_THAT(o.up, IsVec(0.6f, 0.8f, 0));
    EXPECT_TRUE(rec::calls().empty());
}

// Each null is skipped on its own and the later values keep their places: up.y still arrives as 1
// although up.x is left out.
TEST_F(Positioning, GettersSkipEachNullPointer) {
    void* l = listener_handle();
    float fx = -9, fy = -9, fz = -9, uy = -9, uz = -9;
    Z3D_3D_orientation(l, &fx, &fy, &fz, nullptr, &uy, &uz);
    EXPECT_EQ(fx, 0);
    EXPECT_EQ(fy, 0);
    EXPECT_EQ(fz, 1);
    EXPECT_EQ(uy, 1);
    EXPECT_EQ(uz, 0);
    Z3D_3D_orientation(l, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    Z3D_set_3D_position(l, 1, 2, 3);
    float y = -9;
    Z3D_3D_position(l, nullptr, &y, nullptr);
    EXPECT_EQ(y, 2);
    Z3D_set_3D_velocity_vector(l, 4, 5, 6);
    float z = -9;
    Z3D_3D_velocity(l, nullptr, nullptr, &z);
    EXPECT_EQ(z, 6);
    Z3D_3D_position(l, nullptr, nullptr, nullptr);
    Z3D_3D_velocity(l, nullptr, nullptr, nullptr);
}

TEST_F(Positioning, VelocityRulesForSamples) {
    Sample3D& s = add_sample(0, {0, 0, 10});
    Z3D_set_3D_velocity(&s, 0, 0, 2, 0.5f);
    EXPECT_THAT(velocity_of(&s), IsVec(0, 0, 1));
    Z3D_set_3D_velocity(&s, 0.1f, 3, 0, 0.7f);
    EXPECT_THAT(velocity_of(&s), IsVec(0.1f * 0.7f, 3 * 0.7f, 0)); // each product rounded to a float

    s.doppler_active = 0;
    rec::clear_calls();
    Z3D_set_3D_velocity_vector(&s, 0, 0, 0.0001f); // equal to ε: no shift
    EXPECT_EQ(s.doppler_active, 0);
    EXPECT_EQ(rec::calls(), mixed(s, 122, 126, 63));
    // A negative component counts by its size, and 0.0002 is above ε. The flag then stays set when
    // the velocity returns to zero.
    Z3D_set_3D_velocity_vector(&s, 0, -0.0002f, 0);
    EXPECT_EQ(s.doppler_active, 1);
    Z3D_set_3D_velocity_vector(&s, 0, 0, 0);
    EXPECT_EQ(s.doppler_active, 1);

    // The listener's velocity sets no flag of its own on a record without data.
    Sample3D& empty = add_sample(1, {5, 0, 0});
    empty.has_data = 0;
    Z3D_set_3D_velocity_vector(listener_handle(), 1, 0, 0);
    EXPECT_EQ(empty.doppler_active, 0);
}

// The sum is formed in double and rounded to float once, which the exact comparison repeats. Five
// calls make a mix without a rate change: lock, two volumes, pan, unlock.
TEST_F(Positioning, UpdateMovesByVelocityTimesStep) {
    Sample3D& s = add_sample(0, {0, 0, 10});
    s.velocity = {0, 0, -0.01f};
    Z3D_3D_update_position(&s, 100);
    EXPECT_THAT(position_of(&s), IsVec(0, 0, static_cast<float>(10 + -0.01f * 100.0)));
    EXPECT_NEAR(s.position.z, 9, 1e-6);
    EXPECT_EQ(rec::calls().size(), 5u);

    // ε itself counts as moving; below it nothing moves and nothing is mixed.
    s.position = {0, 0, 10};
    s.velocity = {0, 0, 0.0001f};
    rec::clear_calls();
    Z3D_3D_update_position(&s, 100);
    EXPECT_THAT(position_of(&s), IsVec(0, 0, static_cast<float>(10 + 0.0001f * 100.0)));
    EXPECT_FALSE(rec::calls().empty());

    // Each component is half of ε. Their sizes add up to 0.00015, which is above it, but the
    // vector's length, about 0.000087, is not, so the record stays put.
    s.velocity = {0.00005f, -0.00005f, 0.00005f};
    rec::clear_calls();
    Z3D_3D_update_position(&s, 100);
    EXPECT_THAT(position_of(&s), IsVec(0, 0, static_cast<float>(10 + 0.0001f * 100.0)));
    EXPECT_TRUE(rec::calls().empty());

    // The listener moves the same way and re-mixes every sample.
    void* l = listener_handle();
    Z3D_set_3D_velocity_vector(l, 0.5f, 0, 0);
    rec::clear_calls();
    Z3D_3D_update_position(l, 10);
    EXPECT_THAT(position_of(l), IsVec(5, 0, 0));
    EXPECT_EQ(rec::calls_named("VEX_set_sample_pan").size(), 1u);
}

// Moving takes both the flag and a playing or stopped status: done has the flag but not the
// status, manual the status but not the flag.
TEST_F(Positioning, AutoUpdateMovesPlayingAndStoppedSamplesThenTheListener) {
    Sample3D& playing = add_sample(0, {0, 0, 0}, SAMPLE_PLAYING);
    Sample3D& stopped = add_sample(1, {0, 0, 0}, SAMPLE_STOPPED);
    Sample3D& done = add_sample(2, {0, 0, 0}, SAMPLE_DONE);
    Sample3D& manual = add_sample(3, {0, 0, 0}, SAMPLE_PLAYING);
    for (Sample3D* s : {&playing, &stopped, &done, &manual}) {
        s->velocity = {0.01f, 0, 0};
        s->max_distance = 1000;
    }
    for (Sample3D* s : {&playing, &stopped, &done}) Z3D_3D_auto_update_position(s, 1);
    EXPECT_TRUE(rec::calls().empty());
    EXPECT_EQ(playing.auto_update, 1);

    for (int tick = 1; tick <= 3; ++tick) {
        auto_update_service(0);
        // A tick moves by 100 times the velocity. 0.01f * 100 lies just below 1, but each sum
        // rounds to a whole float, so exact equality holds.
        EXPECT_EQ(playing.position.x, static_cast<float>(tick * 1.0)) << tick;
        EXPECT_NEAR(stopped.position.x, tick, 1e-5) << tick;
    }
    EXPECT_EQ(done.position.x, 0);
    EXPECT_EQ(manual.position.x, 0);
    EXPECT_EQ(rec::calls_named("VEX_set_sample_pan").size(), 6u); // playing and stopped, three ticks

    // With the listener moving: the two samples first, then all four again.
    void* l = listener_handle();
    Z3D_set_3D_velocity_vector(l, 0, 0, 0.01f);
    Z3D_3D_auto_update_position(l, 1);
    rec::clear_calls();
    // The listener moves last, and its mix also covers done and manual, which auto-update itself
    // leaves alone. That gives 2 + 4 = 6 pan calls, with playing and stopped appearing twice.
    auto_update_service(0);
    EXPECT_NEAR(position_of(l).z, 1, 1e-6);
    std::vector<std::string> pans;
    for (const auto& c : rec::calls_named("VEX_set_sample_pan")) pans.push_back(c.substr(0, c.find(',')));
    const std::string p = "VEX_set_sample_pan(";
    auto front = [&](const Sample3D& s) { return p + std::to_string(s.front_sample); };
    EXPECT_EQ(pans, (Calls{front(playing), front(stopped), front(playing), front(stopped), front(done),
                           front(manual)}));

    // The velocities stay set, so the silent tick shows that clearing the flags is enough to stop
    // the movement.
    Z3D_3D_auto_update_position(l, 0);
    for (Sample3D* s : {&playing, &stopped}) Z3D_3D_auto_update_position(s, 0);
    rec::clear_calls();
    auto_update_service(0);
    EXPECT_TRUE(rec::calls().empty());
}

} // namespace
} // namespace spatial_test
