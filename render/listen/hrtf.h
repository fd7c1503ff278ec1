// Head-related impulse responses of the virtual loudspeakers that the
// headphone render plays the decode through, read from a SOFA file.
#ifndef Z3D_RENDER_HRTF_H
#define Z3D_RENDER_HRTF_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace render {

// The SOFA file is missing, unreadable or not a set of impulse responses.
class HrtfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The measured dummy head that Debian's libmysofa1 ships.
const char* default_hrtf_path();

// Azimuths of the virtual loudspeakers, degrees (+ right, as in the report).
constexpr double SPEAKER_CENTRE = 0.0;
constexpr double SPEAKER_FRONT = 30.0;  // L at -30, R at +30
constexpr double SPEAKER_REAR = 110.0;  // rear left at -110, rear right at +110

struct EarResponses {
    std::vector<float> left;  // impulse response to the left ear
    std::vector<float> right; // to the right ear, of the same length
};

struct VirtualSpeakers {
    int32_t rate = 0;
    EarResponses centre, left, right, rear_left, rear_right;
};

// Reads `path` and resamples its responses to `rate`. Throws HrtfError
// naming the file and the problem.
VirtualSpeakers load_speakers(const std::string& path, int32_t rate);

} // namespace render

#endif // Z3D_RENDER_HRTF_H
