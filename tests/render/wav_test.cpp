// The files the renderer writes, read back byte by byte and through
// libsndfile.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sndfile.h>

#include "cli.h"

namespace fs = std::filesystem;

namespace {

// Each byte goes through unsigned char first, so a value of 0x80 or more isn't sign-extended into
// the higher bits; bytes 04 01 00 00 give 0x104. The caller must make sure four bytes exist at the
// offset.
uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The body of the RIFF chunk `id`, or nothing.
std::string chunk(const std::string& file, const char* id) {
    // Chunks begin at byte 12, after "RIFF", the file size and "WAVE". The bound keeps the
    // eight-byte chunk header readable.
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = le32(file, at + 4);
        // substr stops at the end of the file, so a truncated chunk comes back shorter than its
        // stated size.
        if (file.compare(at, 4, id) == 0) return file.substr(at + 8, size);
        // Chunk bodies are padded to an even length that the size field leaves out: a size of 5
        // advances 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1u);
    }
    return {};
}

TEST(WavFiles, DecodeIsExtensibleWithTheChannelsLRCS) {
    const fs::path dir = fs::temp_directory_path() / ("z3d-render-wav-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string stereo = (dir / "s.wav").string();
    const std::string decode = (dir / "d.wav").string();
    const char* argv[] = {"z3d-render", "--seconds", "0.2", "-o", stereo.c_str(), "--decode", decode.c_str(),
                          "--provider", Z3D_MODULE_PATH};
    std::ostringstream out, err;
    ASSERT_EQ(render::run_cli(static_cast<int>(std::size(argv)), argv, out, err), render::EXIT_DONE) << err.str();

    std::ifstream in(decode, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.compare(0, 4, "RIFF"), 0);
    ASSERT_EQ(bytes.compare(8, 4, "WAVE"), 0);
    const std::string fmt = chunk(bytes, "fmt ");
    // Fatal, because the reads below use fixed offsets; a missing chunk comes back empty and stops
    // here too.
    ASSERT_GE(fmt.size(), 40u);
    EXPECT_EQ(le16(fmt, 0), 0xFFFE);       // WAVE_FORMAT_EXTENSIBLE
    EXPECT_EQ(le16(fmt, 2), 4);            // channels
    EXPECT_EQ(le16(fmt, 14), 16);          // bits per sample
    // Samples interleave in ascending bit order, so 0x107 makes back centre the fourth channel.
    EXPECT_EQ(le32(fmt, 20), 0x1u | 0x2u | 0x4u | 0x100u); // FL FR FC BC
    EXPECT_EQ(le16(fmt, 24), 1);           // PCM sub-format

    // libsndfile reads the same map back.
    SF_INFO info{};
    SNDFILE* file = sf_open(decode.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    int map[4] = {};
    // The size is in bytes and must match the file's channel count: four ints for four channels.
    EXPECT_EQ(sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map, sizeof(map)), SF_TRUE);
    sf_close(file);
    EXPECT_EQ(map[0], SF_CHANNEL_MAP_LEFT);
    EXPECT_EQ(map[1], SF_CHANNEL_MAP_RIGHT);
    EXPECT_EQ(map[2], SF_CHANNEL_MAP_CENTER);
    EXPECT_EQ(map[3], SF_CHANNEL_MAP_REAR_CENTER);

    fs::remove_all(dir);
}

} // namespace
