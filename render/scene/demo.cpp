// The built-in demo scene, as JSON text read like any scene file.
#include "demo.h"

namespace render {

namespace {

// Four scenes in a row, each showing one thing, and each clear in the
// report's passive decode and to an active decoder. The minimum distances are
// chosen for that: the module crossfades front and rear by minimum distances
// along the facing, so a source about four of them ahead or behind plays in
// one stream only (see docs/scene.md).
//   0-4 s     a chirping sound circles the listener clockwise, one second
//             each ahead, right, behind and left, on an oval: 32 units ahead
//             and behind (about six minimum distances: front or surround
//             alone), 14 at the sides (both streams, so it pans)
//   4.5-8.5 s a tone flies past 30 units in front, left to right, at 100
//             units/s (Doppler: the pitch drops as it passes)
//   8.6-12 s  pulsing noise walks away behind to the left and falls silent
//             once it is beyond its maximum distance (80)
//   10.8-15 s a swooping chirp loops straight behind the listener with reverb
constexpr std::string_view DEMO = R"json({
  "comment": "The built-in demo of z3d-render. Print it with: z3d-render --demo-scene",
  "duration": 15.0,
  "rate": 44100,
  "listener": { "position": [0, 0, 0], "face": [0, 0, 1], "up": [0, 1, 0] },
  "sources": [
    {
      "name": "circler",
      "comment": "one turn round the listener in 4 s from ahead-left, clockwise, on an oval: far ahead and behind, near at the sides; the path moves it without a velocity, so no Doppler",
      "sound": { "type": "chirp", "from": 400, "to": 1200, "duration": 0.5, "rate": 22050, "width": 16,
                 "amplitude": 0.7, "fade": 0.02 },
      "loop_count": 8,
      "distances": { "max": 200, "min": 5 },
      "start": 0.0,
      "path_velocity": false,
      "path": [
        { "time": 0.0,  "position": [-9.9, 0, 22.63] },
        { "time": 0.25, "position": [-5.36, 0, 29.56] },
        { "time": 0.5,  "position": [0.0, 0, 32.0] },
        { "time": 0.75, "position": [5.36, 0, 29.56] },
        { "time": 1.0,  "position": [9.9, 0, 22.63] },
        { "time": 1.25, "position": [12.93, 0, 12.25] },
        { "time": 1.5,  "position": [14.0, 0, 0.0] },
        { "time": 1.75, "position": [12.93, 0, -12.25] },
        { "time": 2.0,  "position": [9.9, 0, -22.63] },
        { "time": 2.25, "position": [5.36, 0, -29.56] },
        { "time": 2.5,  "position": [0.0, 0, -32.0] },
        { "time": 2.75, "position": [-5.36, 0, -29.56] },
        { "time": 3.0,  "position": [-9.9, 0, -22.63] },
        { "time": 3.25, "position": [-12.93, 0, -12.25] },
        { "time": 3.5,  "position": [-14.0, 0, 0.0] },
        { "time": 3.75, "position": [-12.93, 0, 12.25] },
        { "time": 4.0,  "position": [-9.9, 0, 22.63] }
      ]
    },
    {
      "name": "flyby",
      "comment": "passes 30 units in front at 100 units/s; the path gives it that velocity",
      "sound": { "type": "tone", "frequency": 440, "duration": 4.0, "rate": 22050, "width": 16,
                 "amplitude": 0.7, "fade": 0.1 },
      "distances": { "max": 250, "min": 7 },
      "start": 4.5,
      "path": [
        { "time": 4.5, "position": [-200, 0, 30] },
        { "time": 8.5, "position": [200, 0, 30] }
      ]
    },
    {
      "name": "leaver",
      "comment": "8-bit noise pulses, looped without end, walking away behind to the left past its maximum distance; the default minimum distance keeps it in both streams, so it stays on the left",
      "sound": { "type": "noise", "seed": 7, "duration": 0.3, "rate": 22050, "width": 8,
                 "amplitude": 0.35, "fade": 0.1 },
      "loop_count": 0,
      "distances": { "max": 80, "min": 20 },
      "start": 8.6,
      "end": 12.0,
      "path": [
        { "time": 8.6,  "position": [-9.4, 0, -3.42] },
        { "time": 11.6, "position": [-150.35, 0, -54.72] }
      ]
    },
    {
      "name": "loop-rear",
      "comment": "six passes of a swoop straight behind the listener, with the host's reverb; at four minimum distances behind it plays in the rear stream alone",
      "sound": { "type": "chirp", "from": 900, "to": 300, "duration": 0.6, "rate": 22050, "width": 16,
                 "amplitude": 0.7, "fade": 0.25 },
      "loop_count": 6,
      "position": [0, 0, -25],
      "distances": { "max": 200, "min": 6 },
      "reverb": { "Effect volume": 0.5, "Reflect time": 0.05, "Decay time": 2.5 },
      "start": 10.8
    }
  ]
}
)json";

} // namespace

std::string_view demo_scene_json() { return DEMO; }

Scene demo_scene() {
    Scene scene = parse_scene(DEMO, "built-in demo", ".");
    load_sounds(scene);
    return scene;
}

} // namespace render
