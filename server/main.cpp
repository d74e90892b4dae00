// asset_bundle_api_server: the reference server of the asset-bundle service.
// Runs in the foreground, logs to stderr, and serves the endpoint
// "asset_bundle_api_server" on the Linux platform library's event loop.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <memory>

#include "asset_bundle/linux_platform.h"
#include "base/fs.h"
#include "base/jobs.h"
#include "base/log.h"
#include "base/peers.h"
#include "base/settings.h"
#include "base/settings_check.h"
#include "base/settings_reload.h"
#include "base/socket_activation.h"
#include "core/dispatch.h"
#include "core/processes.h"
#include "core/server_core.h"
#include "core/state_file.h"
#include "sources/configured_source.h"
#include "status/status_board.h"
#include "status/status_endpoint.h"
#include "status/status_protocol.h"
#include "storage/storage_writer.h"

#ifndef ASSET_BUNDLE_SERVER_VERSION
#define ASSET_BUNDLE_SERVER_VERSION "unknown"
#endif

namespace ab_server {

namespace {

const char endpoint_name[] = "asset_bundle_api_server";

int listen_fd = -1;
int status_fd = -1;

void on_packet(connection &conn, const uint8_t *data, size_t size, void *ctx) {
    handle_packet(*static_cast<server_core *>(ctx), conn, data, size);
}
void on_connect(connection &conn, void *ctx) {
    handle_connect(*static_cast<server_core *>(ctx), conn);
}
void on_close(const connection &conn, void *ctx) {
    handle_disconnect(*static_cast<server_core *>(ctx), conn);
}
void on_registrations_counted(const std::string &name, void *status) {
    status_bundle_changed(*static_cast<status_endpoint *>(status), name);
}

#ifdef ASSET_BUNDLE_SERVER_TEST_HOOKS
// Test build only: staging waits while the file named by
// ASSET_BUNDLE_TEST_PAUSE_STAGING exists.
void pause_staging() {
    const char *path = getenv("ASSET_BUNDLE_TEST_PAUSE_STAGING");
    while (path != nullptr && access(path, F_OK) == 0) usleep(5000);
}
#endif

// Notifications go out on the newest connection of a process: that one is
// never idle while the process holds registrations or owes an answer.
bool holds_state(const connection &conn, void *ctx) {
    server_core &c = *static_cast<server_core *>(ctx);
    const connection *newest = peers_find_process(c.peers, conn.proc);
    return newest != nullptr && newest->id == conn.id && process_holds_state(c, conn.proc);
}

// The bounds of the applications' connections.
peer_limits application_limits(const server_settings &settings) {
    peer_limits limits;
    limits.connections_per_uid = settings.max_connections_per_uid;
    limits.idle_timeout_ms = settings.idle_timeout_ms;
    limits.outbox_bytes = settings.outbox_limit;
    return limits;
}

// What a reload reads again and changes, all on the loop's thread.
struct reload_target {
    int argc = 0;
    char **argv = nullptr;
    server_settings *settings = nullptr;  // in force: the core and the status endpoint read it
    server_core *core = nullptr;
    status_endpoint *status = nullptr;
    content_source *source = nullptr;
};

// SIGHUP: the settings, the policy and the source's keys and files are
// read again; taken whole, or refused with one log line and nothing changed.
void reload(reload_target &target) {
    notify_reloading();
    reread_outcome next = reread_settings(target.argc, target.argv, *target.settings);
    if (next.what == reread_outcome::verdict::apply && target.source->reload(next.settings) != 0) {
        next.what = reread_outcome::verdict::faulty;
        next.refusal = "reload refused, the settings in force stay: the content source cannot "
                       "use them";
    }
    if (next.what != reread_outcome::verdict::apply) {
        log_msg(next.what == reread_outcome::verdict::needs_restart ? LOG_WARNING : LOG_ERROR,
                "%s", next.refusal.c_str());
    } else {
        *target.settings = next.settings;
        const server_settings &now = *target.settings;
        log_set_level(now.verbosity == 0 ? LOG_INFO : LOG_DEBUG);
        peers_set_limits(target.core->peers, application_limits(now));
        status_endpoint_settings_changed(*target.status);
        log_msg(LOG_INFO, "reloaded the settings of %s",
                now.settings_file.empty() ? "the command line"
                                          : log_quote(now.settings_file, 300).c_str());
    }
    notify_ready();
}

void on_signal(int fd, uint32_t, void *ctx) {
    signalfd_siginfo info{};
    if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    if (info.ssi_signo == SIGHUP) {
        reload(*static_cast<reload_target *>(ctx));
        return;
    }
    log_msg(LOG_INFO, "signal %u: stopping", info.ssi_signo);
    ab_loop_stop();
}

const char private_dir_prefix[] = ".socket.";

std::string runtime_dir_of(const std::string &socket_path) {
    size_t slash = socket_path.rfind('/');
    return slash == 0 ? "/" : socket_path.substr(0, slash);
}

// Creates the runtime directory when missing and checks that no other user
// can write it (one who could would replace the socket file and receive
// the applications' messages). Removes what a killed server left in it.
int prepare_runtime_dir(const std::string &socket_path) {
    std::string dir = runtime_dir_of(socket_path);
    if (fs_make_dirs(dir) != 0) {
        log_msg(LOG_ERROR, "cannot create the runtime directory %s: %s",
                log_quote(dir, 300).c_str(), strerror(errno));
        return -1;
    }
    unique_fd dir_fd(fs_open_dir_at(AT_FDCWD, dir));
    std::string why = dir_fd.valid() ? "" : "a link or not a directory";
    if (!dir_fd.valid() || !fs_dir_is_private(dir_fd.get(), &why)) {
        log_msg(LOG_ERROR, "the runtime directory %s is not used: %s", log_quote(dir, 300).c_str(),
                why.c_str());
        return -1;
    }
    for (const std::string &name : fs_list_dir_fd(dir_fd.get()))
        if (name.rfind(private_dir_prefix, 0) == 0) fs_remove_tree_at(dir_fd.get(), name);
    return 0;
}

// Folders that the settings name and the server cannot use stop it at once:
// the state directory (created when missing) and the runtime directory of
// the socket (not looked at for an empty socket_path).
bool folders_usable(const server_settings &opts, const std::string &socket_path) {
    std::string why;
    // Whoever else could write it would choose the registrations.
    bool state_ok = fs_make_dirs(opts.state_dir) == 0
                        ? fs_usable_dir(opts.state_dir, true, &why) &&
                              fs_path_is_private_dir(opts.state_dir, &why)
                        : (why = strerror(errno), false);
    if (!state_ok) {
        log_msg(LOG_ERROR, "the state directory %s cannot be used: %s", opts.state_dir.c_str(),
                why.c_str());
        return false;
    }
    std::string runtime_dir = socket_path.substr(0, socket_path.rfind('/'));
    if (!runtime_dir.empty() && !fs_usable_dir(runtime_dir, true, &why)) {
        log_msg(LOG_ERROR, "the runtime directory %s cannot be used: %s", runtime_dir.c_str(),
                why.c_str());
        return false;
    }
    return true;
}

// Every connection takes a descriptor: the soft limit goes up to the hard
// one, so that the connections per user stay well below it.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log_msg(LOG_WARNING, "cannot raise the descriptor limit: %s", strerror(errno));
}

bool fill_address(const std::string &path, sockaddr_un *addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a server already answers on the socket file.
bool endpoint_in_use(const std::string &path) {
    sockaddr_un addr;
    if (!fill_address(path, &addr)) return false;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool used = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return used;
}

// Binds `fd` to `path` with the socket file's final mode (through the
// umask: the file is never chmod-ed by its path).
int bind_with_mode(int fd, const std::string &path, mode_t mode) {
    sockaddr_un addr;
    if (!fill_address(path, &addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    mode_t old = umask(~mode & 0777);
    int r = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int err = errno;
    umask(old);
    errno = err;
    return r;
}

// Listens on the socket file. It is bound in a new private directory of
// the runtime directory (mode 0700: nobody else can reach it there), with
// its final mode, given its group, and renamed into place only once it
// listens, so that a client never finds a socket file that nobody answers
// on, nor one with another mode.
int open_listener(const server_settings &opts, const std::string &path) {
    std::string private_dir = runtime_dir_of(path) + "/" + private_dir_prefix + "XXXXXX";
    if (mkdtemp(&private_dir[0]) == nullptr) {
        log_msg(LOG_ERROR, "cannot create a directory in %s: %s",
                log_quote(runtime_dir_of(path), 300).c_str(), strerror(errno));
        return -1;
    }
    std::string bound = private_dir + "/s";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const char *step = "socket";
    bool ok = fd >= 0;
    if (ok && bind_with_mode(fd, bound, opts.socket_mode) != 0) ok = false, step = "bind";
    if (ok && chown(bound.c_str(), static_cast<uid_t>(-1), opts.socket_group) != 0)
        ok = false, step = "set the group of";
    if (ok && listen(fd, 64) != 0) ok = false, step = "listen on";
    if (ok && rename(bound.c_str(), path.c_str()) != 0) ok = false, step = "rename";
    int err = errno;
    unlink(bound.c_str());
    rmdir(private_dir.c_str());
    if (ok) {
        fs_sync_dir(runtime_dir_of(path));
        return fd;
    }
    log_msg(LOG_ERROR, "cannot %s the socket %s: %s", step, log_quote(path, 300).c_str(),
            strerror(err));
    if (fd >= 0) close(fd);
    return -1;
}

int watch_signals(reload_target *target) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ab_loop_add_fd(fd, EPOLLIN, on_signal, target) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int run(int argc, char **argv) {
    server_settings settings;
    std::string error;
    int parsed = parse_settings(argc, argv, &settings, &error);
    if (settings.check_config && !settings.show_help && !settings.show_version)
        return report_settings_check(settings, parsed, error);
    if (parsed != 0) {
        // One fault a line, each with the program's name.
        const std::string prefix = "asset_bundle_api_server: ";
        for (size_t at = error.find('\n'); at != std::string::npos; at = error.find('\n', at + 1))
            error.insert(at + 1, prefix);
        fprintf(stderr, "%s%s\nTry 'asset_bundle_api_server --help'.\n", prefix.c_str(),
                error.c_str());
        return 2;
    }
    if (settings.show_version) {
        printf("asset_bundle_api_server %s\n", ASSET_BUNDLE_SERVER_VERSION);
        return 0;
    }
    if (settings.show_help) {
        fputs(usage_text().c_str(), stdout);
        return 0;
    }
    log_set_level(settings.verbosity == 0 ? LOG_INFO : LOG_DEBUG);
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    char socket_path[sizeof(sockaddr_un{}.sun_path)];
    char status_path[sizeof(sockaddr_un{}.sun_path)];
    int r = ab_endpoint_path(endpoint_name, socket_path, sizeof socket_path);
    if (r == 0) r = ab_endpoint_path(status_endpoint_name, status_path, sizeof status_path);
    if (r < 0) {
        log_msg(LOG_ERROR, "no socket path for the endpoint: %s", strerror(-r));
        return 1;
    }
    // Under socket activation the service manager made the socket files and
    // keeps them; otherwise the server makes its own.
    int passed_fd = -1, passed_status_fd = -1;
    int passed = take_passed_listeners(status_endpoint_name, &passed_fd, &passed_status_fd, &error);
    if (passed == -2) {
        log_msg(LOG_ERROR, "%s", error.c_str());
        return 1;
    }
    bool activated = passed == 0;
    if (activated && passed_status_fd < 0)
        log_msg(LOG_WARNING, "the service manager passed no status socket (%s): there is no "
                "status endpoint", status_endpoint_name);
    if (!activated && prepare_runtime_dir(socket_path) != 0) return 1;
    // Under socket activation the runtime directory is the service manager's.
    if (!folders_usable(settings, activated ? std::string() : std::string(socket_path)))
        return 1;

    // The threads: the loop (this one), the check worker, the storage
    // writer and the journal's writer (docs/server.md, "Modules").
    job_thread check_worker, writer_thread, journal_thread;
    storage_writer storage(writer_thread, settings.internal_storage,
                           settings.state_dir + "/verified");
    std::unique_ptr<content_source> source = make_content_source(settings, storage);
    status_endpoint status;
    server_core core(settings, check_worker, storage, *source, status);
    core_facts facts(core);
    // Only what can be checked without the network: an origin that cannot
    // be reached now is tried at each check.
    if (source->start() != 0) return 1;
    if (!activated && endpoint_in_use(socket_path)) {
        log_msg(LOG_ERROR, "another server answers on %s", socket_path);
        return 1;
    }
    reload_target reload_of{argc, argv, &settings, &core, &status, source.get()};
    int signal_fd = watch_signals(&reload_of);
    if (signal_fd < 0) {
        log_msg(LOG_ERROR, "cannot watch signals: %s", strerror(errno));
        return 1;
    }

    log_msg(LOG_INFO, "source %s, storage %s, state %s", log_quote(source->where(), 300).c_str(),
            settings.internal_storage ? "internal" : "/var/asset_bundle",
            log_quote(settings.state_dir, 300).c_str());
    storage.open_area();
    storage_writer_hooks storage_hooks;
    storage_hooks.changed = [&status](const std::string &name) {
        status_bundle_changed(status, name);
    };
    // What a job of the bundle logs as a warning or an error is its last error.
    storage_hooks.bundle_scope = [](const std::string &name, const std::function<void()> &job) {
        status_work_scope scope({name});
        job();
    };
    storage.set_hooks(storage_hooks);
    core.peers.hooks.on_packet = on_packet;
    core.peers.hooks.on_connect = on_connect;
    core.peers.hooks.on_close = on_close;
    core.peers.hooks.holds_state = holds_state;
    core.peers.hooks.ctx = &core;
    core.peers.limits = application_limits(settings);
    core.store.on_count_changed = on_registrations_counted;
    core.store.hook_ctx = &status;
    if (journal_thread.start() != 0) {
        log_msg(LOG_ERROR, "cannot start the journal's thread: %s", strerror(errno));
        return 1;
    }
    core.journal.writer = &journal_thread;
    start_registrations(core);

    // The status socket first, with the same mode and group: once the
    // applications' socket file exists, both are answered.
    status_fd = activated ? passed_status_fd : open_listener(settings, status_path);
    if (!activated && status_fd < 0) return 1;
    listen_fd = activated ? passed_fd : open_listener(settings, socket_path);
    auto remove_socket_files = [&] {
        if (activated) return;
        unlink(socket_path);
        unlink(status_path);
    };
    if (listen_fd < 0) {
        remove_socket_files();
        return 1;
    }
    core.peers.what = "the applications' socket";
    if (peers_listen(core.peers, listen_fd) != 0 ||
        (status_fd >= 0 && status_endpoint_start(status, settings, facts, status_fd) != 0)) {
        log_msg(LOG_ERROR, "cannot watch the listening sockets");
        remove_socket_files();
        return 1;
    }
#ifdef ASSET_BUNDLE_SERVER_TEST_HOOKS
    check_worker.set_before_job(pause_staging);
#endif
    if (writer_thread.start() != 0 || check_worker.start() != 0) {
        log_msg(LOG_ERROR, "cannot start the worker threads: %s", strerror(errno));
        remove_socket_files();
        return 1;
    }
    log_msg(LOG_INFO, "listening on %s%s", socket_path,
            activated ? " (socket passed by the service manager)" : "");
    if (status_fd >= 0) log_msg(LOG_INFO, "status on %s", status_path);
    notify_ready();

    ab_loop_run();
    notify_stopping();

    source->stop();  // before the worker is waited for: a download ends at once
    check_worker.stop(false);
    // The activations and removals asked for are done, and what they change
    // of the registrations is written here, once the journal's thread is done.
    writer_thread.stop(true);
    core.journal.writer = nullptr;
    journal_thread.stop(true);
    journal_write_now(core.journal);
    if (status_fd >= 0) {
        status_endpoint_stop(status);
        close(status_fd);
    }
    core.store.on_count_changed = nullptr;
    peers_stop_listening(core.peers);
    close(listen_fd);
    remove_socket_files();
    peers_close_all(core.peers);
    ab_loop_remove_fd(signal_fd);
    close(signal_fd);
    log_msg(LOG_INFO, "stopped; %llu byte(s) written to the registrations journal",
            static_cast<unsigned long long>(core.journal.bytes_written));
    return 0;
}

}  // namespace

}  // namespace ab_server

int main(int argc, char **argv) {
    try {
        return ab_server::run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "asset_bundle_api_server: fatal: %s\n", e.what());
        return 1;
    }
}
