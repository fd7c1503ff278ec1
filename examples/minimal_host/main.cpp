// A minimal host: loads the installed z3d_surround.so into the software host,
// circles a tone once around the listener in four seconds and writes the
// mix to a WAV file.   usage: minimal_host OUT.wav
#include <cmath>
#include <cstdio>
#include <vector>

#include <sndfile.h>
#include <softhost/softhost.h>
#include <z3d_surround.h>

int main(int argc, char** argv) {
    if (argc != 2) { std::fprintf(stderr, "usage: minimal_host OUT.wav\n"); return 2; }
    try {
        softhost::Host host;                     // virtual clock: renders as fast as it can
        host.load_provider(Z3D_MODULE_FILE);     // by name: $Z3D_PROVIDER_PATH, then the installed folder
        const softhost::Interface z3d = host.interface(Z3D_AUDIO_INTERFACE_NAME);
        if (z3d.function<decltype(Z3D_activate)>("Z3D_activate")(1) != Z3D_OK)
            throw softhost::Error("activation failed: " + host.last_error());

        // One second of a 440 Hz tone, 16-bit mono at 22050 Hz, looped.
        std::vector<int16_t> tone(22050);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 22050));
        const SampleDataInfo info{SAMPLE_FORMAT_LINEAR_PCM, tone.data(), static_cast<uint32_t>(tone.size() * 2), 22050, 16, 1};

        void* sound = z3d.function<decltype(Z3D_allocate_3D_sample_handle)>("Z3D_allocate_3D_sample_handle")();
        if (!sound || z3d.function<decltype(Z3D_set_3D_sample_data)>("Z3D_set_3D_sample_data")(sound, &info) != 1)
            throw softhost::Error("no 3D sample: " + host.last_error());
        z3d.function<decltype(Z3D_set_3D_sample_loop_count)>("Z3D_set_3D_sample_loop_count")(sound, 0);
        const auto place = z3d.function<decltype(Z3D_set_3D_position)>("Z3D_set_3D_position");
        place(sound, 0, 0, 2);                   // 2 m ahead
        z3d.function<decltype(Z3D_start_3D_sample)>("Z3D_start_3D_sample")(sound);

        const int rate = static_cast<int>(host.config().output_rate);
        SF_INFO format{0, rate, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, 0};
        SNDFILE* wav = sf_open(argv[1], SFM_WRITE, &format);
        if (!wav) throw softhost::Error(std::string("cannot write ") + argv[1] + ": " + sf_strerror(nullptr));
        for (int step = 0; step < 40; ++step) {  // 40 steps of 100 ms: ahead, right, behind, left
            const double angle = 2 * M_PI * step / 40;
            place(sound, static_cast<float>(2 * std::sin(angle)), 0, static_cast<float>(2 * std::cos(angle)));
            const std::vector<int16_t> block = host.render(static_cast<size_t>(rate / 10));
            sf_writef_short(wav, block.data(), static_cast<sf_count_t>(block.size() / 2));
        }
        sf_close(wav);
        z3d.function<decltype(Z3D_activate)>("Z3D_activate")(0);
        std::printf("wrote %s: 4 s of a tone circling the listener\n", argv[1]);
        return 0;
    } catch (const softhost::Error& e) {
        std::fprintf(stderr, "minimal_host: %s\n", e.what());
        return 1;
    }
}
