// A long synthesized sound reserved as address space and made a chunk at a
// time as it plays.
#include "streamed_sound.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "synthesis.h"

namespace render {

namespace {

// Small enough that little is held beyond what is asked for, large enough
// that a sound has few chunks to look after; a whole number of pages.
size_t chunk_bytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
    return std::max<size_t>(p, (size_t{64} << 10) / p * p);
}

} // namespace

StreamedSound::StreamedSound(const SoundRecipe& recipe, size_t frames)
    : recipe_(recipe), frames_(frames), chunk_(chunk_bytes()) {
    const size_t width = static_cast<size_t>(recipe.width / 8);
    size_ = frames * width;
    const size_t page = static_cast<size_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)));
    mapped_ = (size_ + page - 1) / page * page;
    // Untouched pages of a private anonymous mapping read as zero and cost
    // nothing; without a reserve, the sound's length is not charged up front.
    void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<uint8_t*>(p);
    const size_t chunks = (size_ + chunk_ - 1) / chunk_;
    needed_at_.assign(chunks, 0);
    is_resident_.assign(chunks, 0);
}

StreamedSound::~StreamedSound() { ::munmap(base_, mapped_); }

bool StreamedSound::claim() {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true);
}

void StreamedSound::release() {
    ::madvise(base_, mapped_, MADV_DONTNEED);
    std::fill(is_resident_.begin(), is_resident_.end(), 0);
    resident_list_.clear();
    claimed_.store(false);
}

void StreamedSound::generate(size_t chunk) {
    const size_t width = static_cast<size_t>(recipe_.width / 8);
    const size_t begin = chunk * chunk_;
    const size_t end = std::min(size_, begin + chunk_);
    synthesize_frames(recipe_, frames_, begin / width, (end - begin) / width, base_ + begin);
}

void StreamedSound::need(int64_t begin, int64_t end, uint64_t now) {
    const int64_t size = static_cast<int64_t>(size_);
    begin = std::clamp<int64_t>(begin, 0, size);
    end = std::clamp<int64_t>(end, 0, size);
    if (begin >= end) return;
    const size_t last = (static_cast<size_t>(end) - 1) / chunk_;
    for (size_t c = static_cast<size_t>(begin) / chunk_; c <= last; ++c) {
        if (!is_resident_[c]) {
            generate(c);
            is_resident_[c] = 1;
            resident_list_.push_back(c);
        }
        needed_at_[c] = now;
    }
}

bool StreamedSound::resident(int64_t begin, int64_t end) const {
    const int64_t size = static_cast<int64_t>(size_);
    begin = std::clamp<int64_t>(begin, 0, size);
    end = std::clamp<int64_t>(end, 0, size);
    if (begin >= end) return true;
    const size_t last = (static_cast<size_t>(end) - 1) / chunk_;
    for (size_t c = static_cast<size_t>(begin) / chunk_; c <= last; ++c) {
        if (!is_resident_[c]) return false;
    }
    return true;
}

void StreamedSound::forget(uint64_t now, uint64_t linger) {
    for (size_t i = 0; i < resident_list_.size();) {
        const size_t c = resident_list_[i];
        if (needed_at_[c] + linger >= now) {
            ++i;
            continue;
        }
        // The last chunk's tail up to the page end belongs to the mapping too.
        const size_t begin = c * chunk_;
        ::madvise(base_ + begin, std::min(chunk_, mapped_ - begin), MADV_DONTNEED);
        is_resident_[c] = 0;
        resident_list_[i] = resident_list_.back();
        resident_list_.pop_back();
    }
}

size_t StreamedSound::resident_bytes() const { return resident_list_.size() * chunk_; }

} // namespace render
