/*
 * Builds the argument and environment lists, forks, joins three pipes to the child's standard
 * descriptors and executes the renderer, then gathers its output until both streams end. The lists
 * are ready before the fork, so the child makes nothing but system calls. Output and error are
 * polled together, so a child that fills one pipe is not left blocked while the parent waits on
 * the other. The status returned is the raw one from waitpid.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern "C" char** environ;

Finished run_renderer(const ChildOptions& o) {
    std::vector<std::string> argv_s = {Z3D_RENDER_EXE};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of argv_s, which must not change from here until the
    // execve.
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), o.env.begin(), o.env.end());
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (o.close_stdin) {
            ::close(STDIN_FILENO);
        } else if (!o.stdin_path.empty()) {
            const int fd = ::open(o.stdin_path.c_str(), O_RDONLY);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, STDIN_FILENO);
            ::close(fd);
        } else {
            ::dup2(in[0], STDIN_FILENO);
        }
        if (o.close_stdout) {
            ::close(STDOUT_FILENO);
        } else {
            ::dup2(out[1], STDOUT_FILENO);
        }
        ::dup2(err[1], STDERR_FILENO);
        // The child must not keep the write end of its own input, or it would never see that input
        // end. Numbers up to 2 are spared, as they are now its standard streams.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd > STDERR_FILENO) ::close(fd);
        }
        if (o.file_size_limit != RLIM_INFINITY) {
            const rlimit limit{o.file_size_limit, o.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (o.address_space_limit != RLIM_INFINITY) {
            const rlimit limit{o.address_space_limit, o.address_space_limit};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (o.on_start) o.on_start(pid);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The input is small: it fits the pipe, and the renderer reads it first.
    if (!o.input.empty()) {
        EXPECT_EQ(::write(in[1], o.input.data(), o.input.size()), static_cast<ssize_t>(o.input.size()));
    }
    ::close(in[1]);

    Finished f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        // A timeout or an interrupted poll returns to the deadline check, at the latest after 100
        // ms.
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the ended stream can keep its place in the
                // array.
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            (i == 0 ? f.out : f.err).append(buffer, static_cast<size_t>(n));
            if (i == 1 && o.on_err) o.on_err(pid, f.err);
        }
    }
    if (open_fds > 0) {
        ADD_FAILURE() << "z3d-render did not end within 60 s";
        ::kill(pid, SIGKILL);
        for (const pollfd& p : fds) {
            if (p.fd >= 0) ::close(p.fd);
        }
    }
    ::waitpid(pid, &f.status, 0);
    return f;
}
