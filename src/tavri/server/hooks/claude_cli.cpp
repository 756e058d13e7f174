#include "tavri/server/hooks/claude_cli.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace tavri::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxOutput = 4096;  // a version line is a few dozen bytes

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// `name` as a path when it holds a slash, else looked up on PATH.
std::optional<fs::path> find_executable(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return fs::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

struct Spawned {
    pid_t pid = -1;
    int out = -1;
};

std::optional<Spawned> spawn_version(const fs::path& cli, std::string& failure) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        failure = fmt::format("could not make a pipe: {}", std::strerror(errno));
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The server blocks its stop signals; the child gets them back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stops, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    // A group of its own, so a CLI that hangs goes with whatever it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    const std::string program = cli.string();
    std::string flag = "--version";
    char* argv[] = {const_cast<char*>(program.c_str()), flag.data(), nullptr};
    Spawned s;
    const int rc = posix_spawn(&s.pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        failure = fmt::format("could not be started: {}", std::strerror(rc));
        return std::nullopt;
    }
    s.out = pipe_fds[0];
    return s;
}

// Reads the child's output until it closes it or the deadline passes, then
// reaps it (killed on timeout).
std::optional<std::string> collect(Spawned s, std::string& failure) {
    const auto deadline = std::chrono::steady_clock::now() + kVersionTimeout;
    auto left_ms = [&] {
        return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
    };
    std::string out;
    bool timed_out = false;
    while (true) {
        pollfd p{s.out, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left_ms()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char buf[512];
        const ssize_t n = ::read(s.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < kMaxOutput) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s.out);
    int status = 0;
    while (!timed_out) {
        const pid_t r = ::waitpid(s.pid, &status, WNOHANG);
        if (r == s.pid) break;
        if (r < 0 && errno != EINTR) {
            failure = "its exit could not be read";
            return std::nullopt;
        }
        if (left_ms() == 0) {
            timed_out = true;
            break;
        }
        ::usleep(10'000);
    }
    if (timed_out) {
        ::kill(-s.pid, SIGKILL);
        while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
        }
        failure = fmt::format("gave no answer within {} s", kVersionTimeout.count());
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failure = WIFEXITED(status) ? fmt::format("exited with status {}", WEXITSTATUS(status))
                                    : fmt::format("ended on signal {}", WTERMSIG(status));
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<CliVersion> parse_cli_version(std::string_view text) {
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (text[start] < '0' || text[start] > '9' || (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9'))
            continue;
        CliVersion v{};
        std::size_t i = start;
        bool ok = true;
        for (std::size_t part = 0; part < 3 && ok; ++part) {
            if (part > 0) {
                if (i >= text.size() || text[i] != '.') {
                    ok = false;
                    break;
                }
                ++i;
            }
            std::size_t digits = 0;
            unsigned n = 0;
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
                if (digits < 9) n = n * 10 + static_cast<unsigned>(text[i] - '0');
            if (digits == 0 || digits > 9) ok = false;
            else v[part] = n;
        }
        if (ok) return v;
    }
    return std::nullopt;
}

std::string to_string(const CliVersion& v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }

HookModeChoice choose_hook_mode(const CliProbe& probe) {
    HookModeChoice c;
    c.cli = probe.cli;
    if (probe.cli.empty()) {
        c.reason = probe.failure.empty() ? "no claude found on PATH" : probe.failure;
        return c;
    }
    if (!probe.output) {
        c.reason = fmt::format("'{} --version' {}", probe.cli, probe.failure);
        return c;
    }
    c.version = parse_cli_version(*probe.output);
    if (!c.version) {
        c.reason = fmt::format("'{} --version' printed no version", probe.cli);
        return c;
    }
    const std::string first = to_string(kFirstHttpHooksVersion);
    if (*c.version < kFirstHttpHooksVersion) {
        c.reason = fmt::format("Claude Code {} ({}) predates http hooks ({} or later)", to_string(*c.version),
                               probe.cli, first);
        return c;
    }
    c.mode = HookMode::Http;
    c.reason = fmt::format("Claude Code {} ({}) supports http hooks ({} or later)", to_string(*c.version),
                           probe.cli, first);
    return c;
}

CliProbe probe_claude_cli() {
    CliProbe probe;
    const char* named = std::getenv(std::string(kClaudeCliVariable).c_str());
    const std::string name = named != nullptr && *named != '\0' ? named : "claude";
    const auto cli = find_executable(name);
    if (!cli) {
        if (name != "claude") probe.failure = fmt::format("{}={} names no executable", kClaudeCliVariable, name);
        return probe;
    }
    probe.cli = cli->string();
    if (auto child = spawn_version(*cli, probe.failure)) probe.output = collect(*child, probe.failure);
    return probe;
}

HookModeChoice choose_hook_mode() { return choose_hook_mode(probe_claude_cli()); }

HookModeChoice resolve_hook_mode(HookMode mode) {
    if (mode == HookMode::Auto) return choose_hook_mode();
    HookModeChoice c;
    c.mode = mode;
    c.reason = fmt::format("{} mode asked for", to_string(mode));
    return c;
}

Json to_json(const HookModeChoice& choice) {
    return Json{{"mode", to_string(choice.mode)},
                {"reason", choice.reason},
                {"cli", choice.cli.empty() ? Json(nullptr) : Json(choice.cli)},
                {"version", choice.version ? Json(to_string(*choice.version)) : Json(nullptr)}};
}

}  // namespace tavri::server
