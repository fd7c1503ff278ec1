// The WAV and RF64 header written first, so that pipes and devices get the
// same bytes as files.
#include "wav_header.h"

namespace render {

namespace {

// Room is left for the header chunks below 4 GiB.
constexpr uint64_t MAX_WAV_SAMPLE_BYTES = 0xFFFFFFFFull - 65536;

// A header's bytes: little-endian fields and four-letter tags.
struct Header {
    std::vector<unsigned char> bytes;
    Header& operator+=(const char* tag) {
        // Byte by byte: GCC 12 under -fsanitize=thread takes a range insert
        // into the still empty vector for an overflow (-Wstringop-overflow).
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(tag[i]));
        return *this;
    }
};
void put16(Header& h, uint32_t v) {
    h.bytes.push_back(static_cast<unsigned char>(v & 0xFF));
    h.bytes.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}
void put32(Header& h, uint32_t v) {
    put16(h, v & 0xFFFF);
    put16(h, v >> 16);
}
void put64(Header& h, uint64_t v) {
    put32(h, static_cast<uint32_t>(v & 0xFFFFFFFFu));
    put32(h, static_cast<uint32_t>(v >> 32));
}

} // namespace

bool wav_holds(uint64_t frames, int channels, SampleFormat s) {
    return channels > 0 && frames <= MAX_WAV_SAMPLE_BYTES / (sample_bytes(s) * static_cast<uint64_t>(channels));
}

std::vector<unsigned char> wav_header(int channels, int32_t rate, uint64_t frames, SampleFormat s, bool rf64) {
    const uint32_t width = sample_bytes(s);
    const uint32_t block = width * static_cast<uint32_t>(channels);
    const uint64_t data = frames * block;
    const bool floats = s == SampleFormat::f32;
    const bool extensible = channels > 2;
    const uint32_t fmt_size = extensible ? 40 : 16;
    // A format other than plain PCM carries its length in frames in a fact
    // chunk, as libsndfile writes it too; RF64 has it in ds64.
    const bool fact = (floats || extensible) && !rf64;
    const uint64_t riff = 4 + (rf64 ? 8 + 28 : 0) + 8 + fmt_size + (fact ? 12 : 0) + 8 + data;
    Header h;
    h += rf64 ? "RF64" : "RIFF";
    put32(h, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(riff));
    h += "WAVE";
    if (rf64) {
        h += "ds64";
        put32(h, 28);
        put64(h, riff);
        put64(h, data);
        put64(h, frames);
        put32(h, 0); // no table
    }
    h += "fmt ";
    put32(h, fmt_size);
    put16(h, extensible ? 0xFFFE : floats ? 3 : 1);
    put16(h, static_cast<uint32_t>(channels));
    put32(h, static_cast<uint32_t>(rate));
    put32(h, static_cast<uint32_t>(rate) * block);
    put16(h, block);
    put16(h, 8 * width);
    if (extensible) {
        put16(h, 22);
        put16(h, 8 * width);
        // Four channels are the decode: front left, front right, front
        // centre, back centre; six are 5.1 with back left and right.
        put32(h, channels == 4   ? 0x1u | 0x2u | 0x4u | 0x100u
                 : channels == 6 ? 0x1u | 0x2u | 0x4u | 0x8u | 0x10u | 0x20u
                                 : 0u);
        // The sub-format GUID: PCM (1) or IEEE float (3).
        const unsigned char guid[16] = {static_cast<unsigned char>(floats ? 0x03 : 0x01), 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.bytes.insert(h.bytes.end(), guid, guid + sizeof(guid));
    }
    if (fact) {
        h += "fact";
        put32(h, 4);
        put32(h, frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(frames));
    }
    h += "data";
    put32(h, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(data));
    return h.bytes;
}

} // namespace render
