#include "wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>

#include <sndfile.h>

#include "player.h"

namespace render {

namespace {

namespace fs = std::filesystem;

// libsndfile writes a longer WAV without complaint, with sizes that have
// wrapped round; room is left for the header chunks.
constexpr uint64_t MAX_WAV_SAMPLE_BYTES = 0xFFFFFFFFull - 65536;

std::string errno_text(int e) { return std::strerror(e); }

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

// The header of a 16-bit PCM WAV (or RF64) of `frames` frames, for a pipe:
// libsndfile writes a WAV's sizes when it closes the file, by seeking back
// to its start, which a pipe cannot do.
std::vector<unsigned char> wav_header(int channels, int32_t rate, uint64_t frames, bool rf64) {
    const uint64_t data = frames * 2u * static_cast<uint64_t>(channels);
    const bool extensible = channels > 2;
    const uint32_t fmt_size = extensible ? 40 : 16;
    const uint64_t riff = 4 + (rf64 ? 8 + 28 : 0) + 8 + fmt_size + 8 + data;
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
    put16(h, extensible ? 0xFFFE : 1);
    put16(h, static_cast<uint32_t>(channels));
    put32(h, static_cast<uint32_t>(rate));
    put32(h, static_cast<uint32_t>(rate) * 2u * static_cast<uint32_t>(channels));
    put16(h, 2u * static_cast<uint32_t>(channels));
    put16(h, 16);
    if (extensible) {
        put16(h, 22);
        put16(h, 16);
        // Four channels are the decode: front left, front right, front
        // centre, back centre; six are 5.1 with back left and right.
        put32(h, channels == 4   ? 0x1u | 0x2u | 0x4u | 0x100u
                 : channels == 6 ? 0x1u | 0x2u | 0x4u | 0x8u | 0x10u | 0x20u
                                 : 0u);
        static const unsigned char pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.bytes.insert(h.bytes.end(), pcm_guid, pcm_guid + sizeof(pcm_guid));
    }
    h += "data";
    put32(h, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(data));
    return h.bytes;
}

} // namespace

bool wav_holds(uint64_t frames, int channels) {
    return channels > 0 && frames <= MAX_WAV_SAMPLE_BYTES / (2u * static_cast<uint64_t>(channels));
}

// ---- OutputFile

OutputFile::OutputFile(std::string path) : path_(std::move(path)), target_(path_) {
    std::error_code ec;
    // Written through a link, as a program writing in place would.
    if (fs::is_symlink(target_, ec)) {
        const fs::path resolved = fs::weakly_canonical(target_, ec);
        if (!ec) target_ = resolved.string();
    }
    const fs::path target(target_);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string hidden = ".";
    hidden += target.filename().string();
    hidden += ".XXXXXX";
    std::string pattern = (folder / hidden).string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) {
        throw RenderError("cannot write " + path_ + ": cannot create a file in " + folder.string() + " (" +
                          errno_text(errno) + ")");
    }
    temporary_ = pattern;
    // mkstemp makes the file private; it gets the mode a new file would, or
    // the one of the file it replaces.
    struct stat st{};
    mode_t mode = 0;
    if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

int OutputFile::release_fd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void OutputFile::commit() {
    if (fd_ >= 0) {
        const int fd = release_fd();
        if (::close(fd) != 0) throw RenderError("cannot write " + path_ + ": " + errno_text(errno));
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        throw RenderError("cannot write " + path_ + ": the finished file cannot take its name (" + errno_text(errno) + ")");
    }
    committed_ = true;
}

// ---- WavWriter

WavWriter::WavWriter(const std::string& path, int channels, int32_t rate, uint64_t frames, uint64_t wav_limit)
    : path_(path), channels_(channels), expected_(frames) {
    const uint64_t limit = std::min(wav_limit, MAX_WAV_SAMPLE_BYTES);
    rf64_ = frames > limit / (2u * static_cast<uint64_t>(channels));
    if (path_ == "-") {
        // Sent with the first samples, so that a render that fails before
        // them leaves standard output empty.
        header_ = wav_header(channels, rate, frames, rf64_);
        return;
    }
    file_ = std::make_unique<OutputFile>(path_);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // Only the extensible header carries a channel mask; plain WAV leaves
    // players to guess, and they guess quad (FL FR BL BR) for four channels.
    // RF64 writes the extensible header itself when it has a channel map.
    info.format = (rf64_ ? SF_FORMAT_RF64 : channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open_fd(file_->fd(), SFM_WRITE, &info, SF_FALSE);
    if (!file) {
        throw RenderError("cannot write " + path_ + ": " + sf_strerror(nullptr));
    }
    sndfile_ = file;
    if (channels == 4 || channels == 6) {
        // Which channel is which: front left, front right, front centre and
        // the surround as back centre; or 5.1, the surround's pair as the
        // rear left and right.
        int quad[4] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_REAR_CENTER};
        int six[6] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                      SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
        int* map = channels == 4 ? quad : six;
        if (sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map, static_cast<int>(sizeof(int)) * channels) != SF_TRUE) {
            throw RenderError("cannot write " + path_ + ": libsndfile refused the channel map " +
                              (channels == 4 ? "L R C S" : "5.1"));
        }
    }
}

WavWriter::~WavWriter() {
    if (sndfile_) sf_close(static_cast<SNDFILE*>(sndfile_));
}

void WavWriter::write_stdout(const void* data, size_t bytes) {
    if (!header_.empty()) {
        std::vector<unsigned char> header;
        header.swap(header_);
        write_stdout(header.data(), header.size());
    }
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw RenderError("cannot write the WAV to standard output: " + errno_text(n < 0 ? errno : EIO));
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
}

void WavWriter::write(const int16_t* interleaved, size_t frames) {
    if (frames == 0) return;
    if (written_ + frames > expected_) {
        throw RenderError("cannot write " + path_ + ": more frames than announced");
    }
    if (!sndfile_) {
        // The samples go out as they are on this little-endian machine.
        static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");
        write_stdout(interleaved, frames * static_cast<size_t>(channels_) * sizeof(int16_t));
    } else {
        SNDFILE* file = static_cast<SNDFILE*>(sndfile_);
        const sf_count_t n = sf_writef_short(file, interleaved, static_cast<sf_count_t>(frames));
        if (n != static_cast<sf_count_t>(frames)) {
            throw RenderError("cannot write " + path_ + ": " + sf_strerror(file));
        }
    }
    written_ += frames;
}

void WavWriter::finish() {
    if (finished_) return;
    if (written_ != expected_) {
        throw RenderError("cannot write " + path_ + ": " + std::to_string(written_) + " of " +
                          std::to_string(expected_) + " frames were rendered");
    }
    if (!file_) {
        write_stdout(nullptr, 0); // the header of an empty file
    } else if (sndfile_) {
        SNDFILE* file = static_cast<SNDFILE*>(sndfile_);
        sndfile_ = nullptr;
        // Closing writes the header's sizes; a full disk shows here too.
        sf_write_sync(file);
        const int code = sf_error(file);
        const std::string why = code != 0 ? sf_strerror(file) : std::string();
        if (sf_close(file) != 0 || code != 0) {
            throw RenderError("cannot finish " + path_ + (why.empty() ? std::string() : ": " + why));
        }
        if (::fsync(file_->fd()) != 0 && errno != EINVAL) {
            throw RenderError("cannot finish " + path_ + ": " + errno_text(errno));
        }
    }
    finished_ = true;
}

void WavWriter::commit() {
    finish();
    if (file_) file_->commit();
}

void write_stereo_wav(const std::string& path, const std::vector<int16_t>& stereo, int32_t rate) {
    WavWriter wav(path, 2, rate, stereo.size() / 2);
    wav.write(stereo.data(), stereo.size() / 2);
    wav.commit();
}

// ---- the decode

void passive_decode(const int16_t* stereo, size_t frames, int16_t* out) {
    for (size_t i = 0; i < frames; ++i) {
        const int32_t l = stereo[2 * i];
        const int32_t r = stereo[2 * i + 1];
        out[4 * i] = static_cast<int16_t>(l);
        out[4 * i + 1] = static_cast<int16_t>(r);
        // Half sums always fit 16 bits; division truncates toward zero.
        out[4 * i + 2] = static_cast<int16_t>((l + r) / 2);
        out[4 * i + 3] = static_cast<int16_t>((l - r) / 2);
    }
}

std::vector<int16_t> passive_decode(const std::vector<int16_t>& stereo) {
    std::vector<int16_t> out(stereo.size() / 2 * 4);
    passive_decode(stereo.data(), stereo.size() / 2, out.data());
    return out;
}

DecodeWriter::DecodeWriter(const std::string& path, int32_t rate, uint64_t frames, uint64_t wav_limit)
    : wav_(path, 4, rate, frames, wav_limit) {}

void DecodeWriter::write(const int16_t* stereo, size_t frames) {
    buffer_.resize(frames * 4);
    passive_decode(stereo, frames, buffer_.data());
    wav_.write(buffer_.data(), frames);
}

} // namespace render
