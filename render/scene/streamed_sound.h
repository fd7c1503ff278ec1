// A long synthesized sound that is made as it plays instead of held whole:
// its full length is reserved as address space, and only the stretches the
// player asks for are generated; the rest reads as nothing and costs no
// memory.
#ifndef Z3D_RENDER_STREAMED_SOUND_H
#define Z3D_RENDER_STREAMED_SOUND_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene.h"

namespace render {

class StreamedSound {
public:
    // Reserves `frames` frames of `recipe`; throws std::bad_alloc when the
    // address space cannot be had (a limit on it, or a 32-bit process).
    StreamedSound(const SoundRecipe& recipe, size_t frames);
    ~StreamedSound();
    StreamedSound(const StreamedSound&) = delete;
    StreamedSound& operator=(const StreamedSound&) = delete;

    // The whole sound's bytes, as the module reads them.
    const uint8_t* data() const { return base_; }
    size_t size() const { return size_; }

    // One player at a time decides what is resident; false when another
    // holds it already.
    bool claim();
    // Gives back every generated page and ends the claim.
    void release();

    // Generates what is missing of bytes [begin, end) (clipped to the
    // sound) and marks it needed at `now`, the player's frame count.
    void need(int64_t begin, int64_t end, uint64_t now);
    // Whether all of [begin, end) (clipped) is generated.
    bool resident(int64_t begin, int64_t end) const;
    // Gives back what was last needed more than `linger` frames before `now`.
    void forget(uint64_t now, uint64_t linger);
    // Bytes generated and held now.
    size_t resident_bytes() const;

private:
    void generate(size_t chunk);

    SoundRecipe recipe_;
    size_t frames_ = 0;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;     // bytes of sound
    size_t mapped_ = 0;   // bytes reserved: size_ rounded up to pages
    size_t chunk_ = 0;    // bytes generated or given back at once
    std::vector<uint64_t> needed_at_;   // per chunk: the frame it was last needed at
    std::vector<uint8_t> is_resident_;  // per chunk
    std::vector<size_t> resident_list_; // the chunks held, in no order
    std::atomic<bool> claimed_{false};
};

} // namespace render

#endif // Z3D_RENDER_STREAMED_SOUND_H
