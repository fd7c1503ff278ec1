// The decoding of a sample's interleaved frames into the resampler's planar
// floats: the values and the relations of the right channel to the left
// one, the same on every instruction set, for runs of every length, and the
// same from a half kept as its left samples alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mix_kernels.h"
#include "simd.h"

namespace {

using softhost::detail::InputFormat;
using softhost::detail::kComplement;
using softhost::detail::kOpposite;
using softhost::detail::kSame;
using softhost::detail::SimdPath;

// The baseline path comes first and always runs. The AVX2 one joins only where the processor
// reports it, so on another machine each test still passes, but having checked the baseline alone.
std::vector<SimdPath> paths() {
    std::vector<SimdPath> p{SimdPath::baseline};
    if (softhost::detail::processor_has_avx2()) p.push_back(SimdPath::avx2);
    return p;
}

// How a run's right channel is made from its left one.
enum class Right { own, same, opposite, complement, silence, same_then_own };

// One run and what decode must report for it. skip holds the relations for which the caller
// accepts an unwritten right channel, and expected the ones that hold, reported whether offered or
// not: a complement run offered only kSame still answers kComplement.
struct DecodeCase {
    const char* name;
    InputFormat format;
    Right right;
    size_t frames;
    unsigned skip;
    unsigned expected;  // the Mirror bits that hold
};

// The 16-bit-scaled values of a run (xorshift), and its bytes.
struct Frames {
    // The values the decoder must give, on the 16-bit scale for the 8-bit formats too: an s8 byte
    // of 5 stands here as 1280.
    std::vector<int32_t> l, r;
    std::vector<uint8_t> bytes;
    explicit Frames(const DecodeCase& c) : l(c.frames), r(c.frames) {
        // A fixed seed gives the same run each time, so a failing frame number can be reproduced.
        uint32_t seed = 0x2468aceu;
        const bool wide = c.format == InputFormat::s16 || c.format == InputFormat::u16;
        for (size_t i = 0; i < c.frames; ++i) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            int32_t a = static_cast<int32_t>(seed % 65536u) - 32768;
            int32_t b = static_cast<int32_t>((seed >> 9) % 65536u) - 32768;
            // An 8-bit sample holds only whole multiples of 256, so the low part is dropped here:
            // 300 becomes 256 and -300 becomes -256. Without this the expected values would differ
            // from what the bytes can carry.
            if (!wide) {
                a = a / 256 * 256;
                b = b / 256 * 256;
            }
            if (c.right == Right::silence) a = 0;
            if (c.right == Right::opposite) a = a == -32768 ? 0 : a;  // its negation fits
            l[i] = a;
            // The complement is the sample with its bits inverted: 5 pairs with -6 in 16 bits. In
            // 8 bits the step is 256, so 1280 (byte 5) pairs with -1536 (byte -6). same_then_own
            // breaks the relation only from frame 700 on, so a decoder that judged by the start of
            // the run would report kSame wrongly.
            r[i] = c.right == Right::same       ? a
                   : c.right == Right::opposite ? -a
                   : c.right == Right::complement ? -a - (wide ? 1 : 256)
                   : c.right == Right::silence  ? 0
                   : c.right == Right::same_then_own && i < 700 ? a
                                                : b;
        }
        for (size_t i = 0; i < c.frames; ++i) {
            for (int32_t v : {l[i], r[i]}) {
                if (c.format == InputFormat::s16 || c.format == InputFormat::u16) {
                    // The unsigned formats move zero to the middle of the range: -32768 is stored
                    // as 0 and 0 as 32768. The low byte goes first.
                    const uint16_t w = static_cast<uint16_t>(c.format == InputFormat::s16 ? v : v + 32768);
                    bytes.push_back(static_cast<uint8_t>(w & 0xff));
                    bytes.push_back(static_cast<uint8_t>(w >> 8));
                } else {
                    // The division is exact, since the 8-bit values were made multiples of 256
                    // above; for u8, -128 is stored as 0 and 0 as 128.
                    const int32_t byte = v / 256;
                    bytes.push_back(static_cast<uint8_t>(c.format == InputFormat::s8 ? byte : byte + 128));
                }
            }
        }
    }
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheValuesAndTheRelationsOnEveryPath) {
    const DecodeCase c = GetParam();
    const Frames run(c);
    for (SimdPath path : paths()) {
        const float unset = 12345.0f;
        // One element more than the run, filled with the marker, shows a vector store that runs
        // over the end.
        std::vector<float> left(c.frames + 1, unset), right(c.frames + 1, unset);
        const unsigned bits =
            softhost::detail::decode(path, c.format, run.bytes.data(), c.frames, left.data(), right.data(), c.skip);
        const char* name = path == SimdPath::avx2 ? "avx2" : "baseline";
        EXPECT_EQ(bits, c.expected) << name;
        // The right channel stays unwritten only if a relation that holds was also offered.
        // Silence offered kSame reports kSame and kOpposite, which overlap, so it is skipped; a
        // complement run offered kSame has no overlap, so it is written.
        const bool right_written = (bits & c.skip) == 0;
        for (size_t i = 0; i < c.frames; ++i) {
            // Exact comparison is right here: a float holds every 16-bit integer without rounding.
            ASSERT_EQ(left[i], static_cast<float>(run.l[i])) << name << " frame " << i;
            if (right_written) ASSERT_EQ(right[i], static_cast<float>(run.r[i])) << name << " frame " << i;
            else ASSERT_EQ(right[i], unset) << name << " frame " << i << ": the right channel follows, unwritten";
        }
        EXPECT_EQ(left[c.frames], unset) << name << ": nothing past the run";
        EXPECT_EQ(right[c.frames], unset) << name;
    }
}

// A half kept as its left samples alone (pack_mirrored) decodes to what its
// frames decode to, with the same relations, whatever the resampler offers
// to skip; a half without a relation is not packed.
TEST_P(Decode, APackedHalfDecodesAsItsFrames) {
    const DecodeCase c = GetParam();
    if (c.format != InputFormat::s16) GTEST_SKIP() << "only signed 16-bit halves are packed";
    const Frames run(c);
    for (SimdPath path : paths()) {
        const char* name = path == SimdPath::avx2 ? "avx2" : "baseline";
        std::vector<uint8_t> packed(2 * c.frames);
        const unsigned relation = softhost::detail::pack_mirrored(path, run.bytes.data(), c.frames, packed.data());
        if (c.right == Right::own || c.right == Right::same_then_own) {
            EXPECT_EQ(relation, 0u) << name;
            continue;
        }
        // Silence is both same and opposite, but packing names one relation, and kSame is the one
        // expected. The decoding below must still report both, as it does from the frames.
        const unsigned expected_relation = c.right == Right::same || c.right == Right::silence ? kSame
                                           : c.right == Right::opposite                        ? kOpposite
                                                                                               : kComplement;
        ASSERT_EQ(relation, expected_relation) << name;
        for (unsigned skip : {0u, unsigned{kSame}, unsigned{kOpposite}, unsigned{kComplement}}) {
            // The second start is mostly unaligned: with 1003 frames it is 334, which is byte 1336
            // of the interleaved frames but byte 668 of the packed ones.
            for (size_t from : {size_t{0}, c.frames / 3}) {  // a run from within the half too
                const size_t n = c.frames - from;
                const float unset = 12345.0f;
                std::vector<float> l1(n, unset), r1(n, unset), l2(n, unset), r2(n, unset);
                const unsigned direct = softhost::detail::decode(path, c.format, run.bytes.data() + 4 * from, n,
                                                                 l1.data(), r1.data(), skip);
                const unsigned from_packed = softhost::detail::decode_packed(path, relation, packed.data() + 2 * from, n,
                                                                             l2.data(), r2.data(), skip);
                EXPECT_EQ(from_packed, direct) << name << " skip " << skip;
                // Comparing bytes is stricter than comparing floats, as it tells -0.0 from 0.0.
                // Both right buffers begin with the same marker, so a channel left unwritten by
                // one decoder and written by the other shows as well.
                EXPECT_EQ(0, std::memcmp(l1.data(), l2.data(), n * sizeof(float))) << name << " skip " << skip;
                EXPECT_EQ(0, std::memcmp(r1.data(), r2.data(), n * sizeof(float))) << name << " skip " << skip;
            }
        }
    }
}

// A rear stream's half: complement pairs but for one stretch of silent
// frames (where its sound starts over) is kept as its left samples and the
// stretch; anything else (a second stretch, a frame of another kind) is not.
struct SilenceCase {
    const char* name;
    size_t frames;
    // Each stretch is half-open: {13, 14} is the single frame 13.
    std::vector<std::pair<size_t, size_t>> silent;  // stretches of (0, 0)
    size_t other;  // a frame that is neither (frames: none)
    bool packed;
};

class ComplementWithSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(ComplementWithSilence, IsKeptWithItsStretchOrNotAtAll) {
    const SilenceCase c = GetParam();
    std::vector<int16_t> frames(2 * c.frames);
    for (size_t i = 0; i < c.frames; ++i) {
        // The values lie from -30000 to 29999, so the complement fits 16 bits. A left 0 pairs with
        // -1, never 0, which is why a (0, 0) frame breaks the relation and needs the stretch.
        const auto l = static_cast<int16_t>(static_cast<int>(i * 2654435761u % 60000u) - 30000);
        frames[2 * i] = l;
        frames[2 * i + 1] = static_cast<int16_t>(-l - 1);
        for (const auto& [from, to] : c.silent)
            if (i >= from && i < to) frames[2 * i] = frames[2 * i + 1] = 0;
        // Set last, so it overrides the pair: frame 0 becomes (-30000, -15000) where its
        // complement would be 29999.
        if (i == c.other) frames[2 * i + 1] = static_cast<int16_t>(l / 2);
    }
    std::vector<uint8_t> bytes(4 * c.frames);
    std::memcpy(bytes.data(), frames.data(), bytes.size());
    for (SimdPath path : paths()) {
        const char* name = path == SimdPath::avx2 ? "avx2" : "baseline";
        std::vector<uint8_t> left(2 * c.frames);
        // Neither bound starts at 0, so a run without a stretch passes only if the call itself
        // writes 0 and 0.
        uint32_t from = 99, to = 99;
        const bool packed =
            softhost::detail::pack_complement_with_silence(path, bytes.data(), c.frames, left.data(), from, to);
        ASSERT_EQ(packed, c.packed) << name;
        if (!packed) continue;
        const size_t expected_from = c.silent.empty() ? 0 : c.silent[0].first;
        const size_t expected_to = c.silent.empty() ? 0 : c.silent[0].second;
        EXPECT_EQ(from, expected_from) << name;
        EXPECT_EQ(to, expected_to) << name;
        for (size_t i = 0; i < c.frames; ++i) {
            int16_t w;
            std::memcpy(&w, left.data() + 2 * i, 2);
            ASSERT_EQ(w, frames[2 * i]) << name << " frame " << i;
        }
    }
}

// The stretches touch the start, the end and the inside of the half, down to one frame, and 1003
// and 77 leave a remainder after any even-width vector loop. The odd frame is tried both after a
// stretch and as the very first frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComplementWithSilence,
    ::testing::Values(SilenceCase{"stretch_within", 8192, {{6722, 6754}}, 8192, true},
                      SilenceCase{"stretch_first", 1000, {{0, 32}}, 1000, true},
                      SilenceCase{"stretch_last", 1003, {{990, 1003}}, 1003, true},
                      SilenceCase{"one_silent_frame", 77, {{13, 14}}, 77, true},
                      SilenceCase{"no_stretch", 300, {}, 300, true},
                      SilenceCase{"two_stretches", 1000, {{100, 132}, {600, 632}}, 1000, false},
                      SilenceCase{"another_kind_of_frame", 1000, {{100, 132}}, 517, false},
                      SilenceCase{"another_kind_first", 1000, {}, 0, false}),
    [](const ::testing::TestParamInfo<SilenceCase>& i) { return std::string(i.param.name); });

// The lengths cover whole blocks (64), remainders (1003, 517, 77) and a run shorter than four
// floats (3). Rows of the other formats skip the packing test.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(DecodeCase{"s16_own_right", InputFormat::s16, Right::own, 1000, 0, 0},
                      DecodeCase{"s16_same_skipped", InputFormat::s16, Right::same, 1003, kSame, kSame},
                      DecodeCase{"s16_complement_skipped", InputFormat::s16, Right::complement, 517, kComplement,
                                 kComplement},
                      DecodeCase{"s16_complement_offered_same", InputFormat::s16, Right::complement, 64, kSame,
                                 kComplement},
                      DecodeCase{"s16_opposite_written", InputFormat::s16, Right::opposite, 9, 0, kOpposite},
                      DecodeCase{"s16_silence", InputFormat::s16, Right::silence, 40, kSame, kSame | kOpposite},
                      DecodeCase{"s16_short_run", InputFormat::s16, Right::same, 3, kSame, kSame},
                      DecodeCase{"s16_same_then_not", InputFormat::s16, Right::same_then_own, 1000, kSame, 0},
                      DecodeCase{"u16_same", InputFormat::u16, Right::same, 77, kSame, kSame},
                      DecodeCase{"s8_own_right", InputFormat::s8, Right::own, 300, kSame, 0},
                      DecodeCase{"u8_same", InputFormat::u8, Right::same, 129, kSame, kSame}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

} // namespace
