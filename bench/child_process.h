// Whole programs run as children of a benchmark: their CPU time and peak
// memory from wait4(), and a scratch folder for their files.
#ifndef Z3D_BENCH_CHILD_PROCESS_H
#define Z3D_BENCH_CHILD_PROCESS_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace z3d_bench {

struct ChildCost {
    double cpu_seconds = -1.0; // user + system, all threads; negative: the program failed
    double peak_mib = 0.0;     // its maximum resident set
};

// Runs a program to its end with its output thrown away.
inline ChildCost run_child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    ChildCost c;
    c.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    c.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return c;
}

// A folder of its own under the temporary folder, made on first use, named
// from `prefix`.
inline std::filesystem::path scratch_folder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    const char* made = mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
}

} // namespace z3d_bench

#endif // Z3D_BENCH_CHILD_PROCESS_H
