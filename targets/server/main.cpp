// The server process: logger, configuration, log file, signal handlers, start-up, the frame
// loop until a signal stops it, shut-down, and the log file closed last.
#include <csignal>
#include <cstdlib>

#include "definitions.h"
#include "engine/frame_clock.h"
#include "engine/logging.h"
#include "engine/temp_storage.h"
#include "game/server/main_loop.h"
#include "game/server/server.h"
#include "game/server_config.h"

int main(int argc, char** argv) {
    // A console whose reader went away (`server | head`) must not stop the server: its writes
    // then fail with EPIPE and the console lines are dropped.
    std::signal(SIGPIPE, SIG_IGN);

    TemporaryStorage main_storage;
    temporary_storage_init(main_storage, 1 << 20);
    context.temporary_storage = &main_storage;
    // Freed on every return, so that a run under LeakSanitizer ends with its own status.
    struct MainStorageRelease {
        TemporaryStorage& storage;
        ~MainStorageRelease() {
            context.temporary_storage = nullptr;
            temporary_storage_free(storage);
        }
    } release_main_storage{main_storage};
    install_project_logger(context);

    ServerConfigResult config = load_server_config(argc, argv);
    if (config.help) {
        print_server_usage();
        return 0;
    }
    if (!config.ok) {
        log_error("Server configuration error: %", config.error);
        print_server_usage();
        std::exit(2);
    }

    log_info("Hello, server");
    log_info(TOPIC_NETWORK, "Listening for clients on UDP port %.", config.config.port);
    log_file_open("server");
    install_server_signal_handlers();

    init(config.config);
    if (server_running.load()) run_main_loop();
    if (s32 sig = server_stop_signal.load()) log_info("Server main loop stopping after signal %.", sig);

    shutdown_server();
    log_file_close();
    return server_exit_status;
}
