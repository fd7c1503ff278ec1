// The audio of a render written while it is made, in the container and sample
// format asked for.
#include "audio_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <sndfile.h>

#include "matrix_decoder.h"
#include "ogg_serial.h"
#include "render_error.h"
#include "wav_header.h"

namespace render {

namespace {

static_assert(std::endian::native == std::endian::little, "WAV samples are written as they lie in memory");

constexpr size_t WRITE_BYTES = size_t{1} << 18; // what a file's bytes are written in: 256 KB (larger gained nothing)

constexpr double S24_MAX = 8388607.0;
constexpr double S24_MIN = -8388608.0;

// A float on the 16-bit scale as a 24-bit sample; NaN is silence.
int32_t to_s24(float v, uint64_t& clipped) {
    double x = static_cast<double>(v) * 256.0;
    if (!(x == x)) x = 0.0;
    if (x > S24_MAX || x < S24_MIN) {
        ++clipped;
        x = std::clamp(x, S24_MIN, S24_MAX);
    }
    return static_cast<int32_t>(std::lrint(x));
}

float to_unit(float v) { return v == v ? v * (1.0f / 32768.0f) : 0.0f; }

// Which channel is which: front left, front right, front centre and the
// surround as back centre; or 5.1, the surround's pair as the rear left
// and right.
void set_channel_map(SNDFILE* file, int channels) {
    int quad[4] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_REAR_CENTER};
    int six[6] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                  SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    if (channels != 4 && channels != 6) return;
    // FLAC, Wave64 and Ogg keep no map: their channel order is fixed.
    sf_command(file, SFC_SET_CHANNEL_MAP_INFO, channels == 4 ? quad : six, static_cast<int>(sizeof(int)) * channels);
}

} // namespace

AudioWriter::AudioWriter(const std::string& path, const AudioFormat& format, int channels, int32_t rate,
                         uint64_t frames, bool live, OutputFile::Notice notice, uint64_t wav_limit)
    : format_(format),
      channels_(channels),
      expected_(frames),
      file_(path, live && wav_family(format.container), std::move(notice)) {
    if (wav_family(format_.container)) {
        const uint64_t width = sample_bytes(format_.sample) * static_cast<uint64_t>(channels);
        rf64_ = format_.container == Container::rf64 || !wav_holds(frames, channels, format_.sample) ||
                frames > wav_limit / width;
        // Sent with the first samples, so that a render that fails before
        // them leaves a pipe empty.
        header_ = wav_header(channels, rate, frames, format_.sample, rf64_);
        return;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = libsndfile_format(format_);
    SNDFILE* file = sf_open_fd(file_.fd(), SFM_WRITE, &info, SF_FALSE);
    if (!file) throw RenderError("cannot write " + path + ": " + sf_strerror(nullptr));
    sndfile_ = file;
    // A PEAK chunk carries the time it was written: the same render would
    // not give the same bytes.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    set_channel_map(file, channels);
}

AudioWriter::~AudioWriter() {
    if (sndfile_) sf_close(static_cast<SNDFILE*>(sndfile_));
}

bool AudioWriter::takes_floats() const { return format_.sample != SampleFormat::s16 || lossy(format_.container); }

void AudioWriter::put(const void* bytes, size_t count) {
    if (!header_.empty()) {
        std::vector<unsigned char> header;
        header.swap(header_);
        put(header.data(), header.size());
    }
    if (count == 0) return;
    // A reader of a pipe or a device gets each block as it comes. A file
    // gets its bytes in large writes: a block of 50 ms at a time, its
    // writes took three times the CPU (the file system's work per write
    // and per page), 6 ms of a minute's render.
    if (file_.live()) {
        file_.write(bytes, count);
        return;
    }
    if (pending_.size() + count > WRITE_BYTES) flush();
    if (count >= WRITE_BYTES) {
        file_.write(bytes, count);
        return;
    }
    if (pending_.capacity() < WRITE_BYTES) pending_.reserve(WRITE_BYTES);
    const auto* from = static_cast<const unsigned char*>(bytes);
    pending_.insert(pending_.end(), from, from + count);
}

void AudioWriter::flush() {
    if (pending_.empty()) return;
    file_.write(pending_.data(), pending_.size());
    pending_.clear();
}

void AudioWriter::check_room(size_t frames) {
    if (written_ + frames > expected_) throw RenderError("cannot write " + path() + ": more frames than announced");
}

void AudioWriter::write(const int16_t* interleaved, size_t frames) {
    if (frames == 0) return;
    check_room(frames);
    const size_t values = frames * static_cast<size_t>(channels_);
    if (format_.sample != SampleFormat::s16 || lossy(format_.container)) {
        // Exactly the same values as floats: one way to the finer formats.
        widened_.resize(values);
        for (size_t i = 0; i < values; ++i) widened_[i] = static_cast<float>(interleaved[i]);
        write(widened_.data(), frames);
        return;
    }
    if (sndfile_) {
        SNDFILE* file = static_cast<SNDFILE*>(sndfile_);
        if (sf_writef_short(file, interleaved, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
            throw RenderError("cannot write " + path() + ": " + sf_strerror(file));
        }
    } else {
        put(interleaved, values * sizeof(int16_t));
    }
    written_ += frames;
}

void AudioWriter::write(const float* interleaved, size_t frames) {
    if (frames == 0) return;
    check_room(frames);
    const size_t values = frames * static_cast<size_t>(channels_);
    SNDFILE* file = static_cast<SNDFILE*>(sndfile_);
    const auto failed = [&] { throw RenderError("cannot write " + path() + ": " + sf_strerror(file)); };
    if (format_.sample == SampleFormat::s16 && !lossy(format_.container)) {
        shorts_.resize(values);
        clipped_ += to_pcm16(interleaved, values, shorts_.data());
        if (file) {
            if (sf_writef_short(file, shorts_.data(), static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) failed();
        } else {
            put(shorts_.data(), values * sizeof(int16_t));
        }
    } else if (format_.sample == SampleFormat::s24 && !lossy(format_.container)) {
        if (file) {
            // libsndfile takes 32-bit samples and keeps their top 24 bits.
            ints_.resize(values);
            for (size_t i = 0; i < values; ++i) ints_[i] = static_cast<int32_t>(static_cast<uint32_t>(to_s24(interleaved[i], clipped_)) << 8);
            if (sf_writef_int(file, ints_.data(), static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) failed();
        } else {
            bytes_.resize(3 * values);
            for (size_t i = 0; i < values; ++i) {
                const uint32_t v = static_cast<uint32_t>(to_s24(interleaved[i], clipped_));
                bytes_[3 * i] = static_cast<unsigned char>(v & 0xFF);
                bytes_[3 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
                bytes_[3 * i + 2] = static_cast<unsigned char>((v >> 16) & 0xFF);
            }
            put(bytes_.data(), bytes_.size());
        }
    } else {
        floats_.resize(values);
        for (size_t i = 0; i < values; ++i) floats_[i] = to_unit(interleaved[i]);
        if (file) {
            if (sf_writef_float(file, floats_.data(), static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) failed();
        } else {
            put(floats_.data(), values * sizeof(float));
        }
    }
    written_ += frames;
}

void AudioWriter::finish() {
    if (finished_) return;
    if (written_ != expected_) {
        throw RenderError("cannot write " + path() + ": " + std::to_string(written_) + " of " +
                          std::to_string(expected_) + " frames were rendered");
    }
    if (!sndfile_) {
        put(nullptr, 0); // the header of an empty file
        flush();
    } else {
        SNDFILE* file = static_cast<SNDFILE*>(sndfile_);
        sndfile_ = nullptr;
        // Closing writes what the container keeps at its start; a full
        // disk shows here too.
        sf_write_sync(file);
        const int code = sf_error(file);
        const std::string why = code != 0 ? sf_strerror(file) : std::string();
        if (sf_close(file) != 0 || code != 0) {
            throw RenderError("cannot finish " + path() + (why.empty() ? std::string() : ": " + why));
        }
        if (format_.container == Container::ogg || format_.container == Container::opus) {
            if (const std::string why_not = set_ogg_serial(file_.fd()); !why_not.empty()) {
                throw RenderError("cannot finish " + path() + ": " + why_not);
            }
        }
    }
    finished_ = true;
}

void AudioWriter::commit() {
    finish();
    file_.commit();
}

} // namespace render
