/*
 * Takes finished log lines from the threads that log to a session file and the console, through a
 * ring drained by one worker thread. log_file_open creates the file, resets the ring, starts the
 * worker and only then admits lines; log_file_close stops admission, wakes the worker and joins
 * it. The ring's mutex also guards the running, stop, closing and dropped fields, so admission and
 * shutdown cannot interleave. The remaining functions build text: dates, session names, peer
 * descriptions and packet labels.
 */
#include "engine/logging.h"

#include <enet/enet.h>
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/file_io.h"
#include "engine/frame_clock.h"
#include "engine/logger.h"
#include "engine/protocol.h"

LogRing log_ring;

namespace {
// The file is written with write(2) and no stdio buffer: a line the worker has drained is in
// the kernel's hands, so a process killed without warning loses only what the ring still held.
struct LogFileState {
    int fd = -1;
    // Not the same as fd >= 0: it is set once the worker has started and cleared before the join,
    // while the worker still writes through fd.
    bool open = false;
    // The caller's pointer is kept, not copied, so the string must outlive the open file: the
    // worker prints it in the footer.
    const char* name = nullptr;
    Thread worker;
};
LogFileState log_file;
}  // namespace

bool log_string_contains_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool log_validate_string(std::string_view text) {
    if (s64(text.size()) > LOG_MAX_LINE) return false;
    // Must come before the NUL scan, which would read through the null pointer. An empty view with
    // null data is valid.
    if (!text.empty() && text.data() == nullptr) return false;
    return !log_string_contains_nul(text);
}

// The result is a view into the caller's bytes, cut by byte count, and lives no longer than they
// do.
std::string_view log_clamp_string_for_release(std::string_view text) {
    if (text.data() == nullptr) return {};
    if (s64(text.size()) > LOG_MAX_LINE) return text.substr(0, size_t(LOG_MAX_LINE));
    return text;
}

static void check_line(std::string_view text, const char* label) {
    BRIM_ASSERT(log_validate_string(text), "Invalid log line at % count=% data=% embedded_nul=%", label,
                s64(text.size()), static_cast<const void*>(text.data()), log_string_contains_nul(text));
}

static std::string_view line_view(const Log_Line& line) {
    return line.data ? std::string_view(line.data, size_t(line.count)) : std::string_view{};
}

Log_Line log_copy_line(std::string_view line) {
    check_line(line, "log_copy_line input");
    Log_Line copy;
    // An empty line allocates nothing and stays at count 0 with null data, a form log_free_line
    // accepts.
    if (line.empty()) return copy;
    copy.data = static_cast<char*>(std::malloc(line.size()));
    BRIM_ASSERT(copy.data != nullptr, "log line copy of % bytes failed", s64(line.size()));
    std::memcpy(copy.data, line.data(), line.size());
    copy.count = s64(line.size());
    check_line(line_view(copy), "log_copy_line result");
    return copy;
}

void log_free_line(Log_Line& line) {
    check_line(line_view(line), "log_free_line");
    if (line.data) std::free(line.data);
    // The reset makes a second call on the same object do nothing. Log_Line copies are shallow, so
    // any other copy still holds the freed pointer.
    line = Log_Line{};
}

void log_ring_transport_init() {
    thread_safe_ring_init(log_ring.ring);
    std::lock_guard lock(log_ring.ring.mutex);
    log_ring.dropped = 0;
    log_ring.running = false;
    log_ring.stop_requested = false;
    log_ring.closing = false;
}

// The caller keeps ownership of entry.line unless the result is LOG_ENQUEUE_QUEUED. Testing
// running and pushing under one lock means log_file_close cannot slip in between: a line is either
// in the ring before the stop or refused.
Log_Enqueue_Result log_ring_try_enqueue(Log_Entry& entry) {
    std::lock_guard lock(log_ring.ring.mutex);
    if (!log_ring.running) return LOG_ENQUEUE_NOT_RUNNING;
    RingPush push = thread_safe_ring_try_push_locked(log_ring.ring, entry);
    if (!push.pushed) {
        log_ring.dropped += 1;
        return LOG_ENQUEUE_FULL;
    }
    // The worker drains until the ring is empty, so only the push onto an empty ring signals:
    // three quick lines may cost one wake-up. Releasing under the lock keeps wake alive, because
    // log_file_close clears running under the same lock before it deletes the semaphore.
    if (push.was_empty && log_ring.wake) log_ring.wake->release();
    return LOG_ENQUEUE_QUEUED;
}

bool log_ring_try_dequeue(Log_Entry& out) { return thread_safe_ring_try_pop(log_ring.ring, out); }

void log_ring_enqueue(std::string_view line, u32 destination, bool to_standard_error) {
    check_line(line, "log_ring_enqueue input");
    Log_Entry entry;
    entry.line = log_copy_line(line);
    entry.destination_flags = destination;
    entry.to_standard_error = to_standard_error;
    entry.canary = LOG_ENTRY_CANARY;
    switch (log_ring_try_enqueue(entry)) {
        case LOG_ENQUEUE_QUEUED:
            return;
        case LOG_ENQUEUE_FULL:
            log_free_line(entry.line);
            return;
        // Without a worker the calling thread writes to the console itself, and a line meant only
        // for the file is discarded.
        case LOG_ENQUEUE_NOT_RUNNING:
            log_free_line(entry.line);
            if (destination & LOG_TO_CONSOLE) log_write_console(line, to_standard_error);
            return;
    }
}

// A failed write has nowhere to be reported but the log itself, so its text is dropped.
static void write_file(std::string_view text) {
    if (log_file.fd < 0) return;
    while (!text.empty()) {
        ssize_t n = ::write(log_file.fd, text.data(), text.size());
        if (n < 0) {
            // The call was interrupted before it wrote anything, so the same bytes are tried
            // again.
            if (errno == EINTR) continue;
            return;
        }
        // write may accept only part of the text: if it takes 60 of 100 bytes, the next turn
        // offers the remaining 40.
        text.remove_prefix(size_t(n));
    }
}

void log_worker_report_drops(u64 count, bool closing) {
    std::string line = format("[Warning] [Logging] dropped % async log line(s) because the queue was full.\n", count);
    write_file(line);
    if (!closing) log_write_console(line, true);
}

// A batch is cut at this many entries or file bytes, so that the worker's own copy stays small
// however much the ring holds.
inline constexpr size_t LOG_WORKER_BATCH_ENTRIES = 256;
// The size is tested before each pop, so a batch can pass this limit by one line: at 65535 bytes
// one more still goes in.
inline constexpr size_t LOG_WORKER_BATCH_BYTES = 64 * 1024;

// Drains the ring batch by batch: each batch's file lines in one write, then its console lines.
// The file goes first, so a line seen on the console is already in the file.
static void drain_ring(std::vector<Log_Entry>& batch, std::string& file_text) {
    for (;;) {
        batch.clear();
        file_text.clear();
        Log_Entry entry;
        // The dequeue stands last so that a batch at its limit does not pop an entry it has no
        // room for.
        while (batch.size() < LOG_WORKER_BATCH_ENTRIES && file_text.size() < LOG_WORKER_BATCH_BYTES &&
               log_ring_try_dequeue(entry)) {
            BRIM_ASSERT(entry.canary == LOG_ENTRY_CANARY, "Invalid log entry canary at %: expected=% got=%",
                        "log_worker_proc", LOG_ENTRY_CANARY, entry.canary);
            std::string_view line = line_view(entry.line);
            check_line(line, "log_worker_proc");
            if (entry.destination_flags & LOG_TO_FILE) file_text += line;
            // This copies the pointer, not the text. The batch now owns the line and must free it
            // after the console write, which still reads it.
            batch.push_back(entry);
            entry = Log_Entry{};
        }
        // An empty batch means that the first pop found nothing, so the ring was empty at that
        // moment.
        if (batch.empty()) return;
        write_file(file_text);
        for (Log_Entry& queued : batch) {
            // Lines still queued when the file closes reach the console too: they were logged
            // while the file was open and would otherwise never be shown.
            if (queued.destination_flags & LOG_TO_CONSOLE)
                log_write_console(line_view(queued.line), queued.to_standard_error);
            log_free_line(queued.line);
        }
    }
}

static void log_worker_proc(void*) {
    std::vector<Log_Entry> batch;
    batch.reserve(LOG_WORKER_BATCH_ENTRIES);
    std::string file_text;
    for (;;) {
        log_ring.wake->acquire();
        drain_ring(batch, file_text);
        u64 dropped;
        bool stop, empty, closing;
        {
            // One lock covers taking and clearing the drop count, so a drop counted meanwhile is
            // neither lost nor reported twice. It also makes stop and empty describe the same
            // instant.
            std::lock_guard lock(log_ring.ring.mutex);
            dropped = log_ring.dropped;
            log_ring.dropped = 0;
            stop = log_ring.stop_requested;
            empty = log_ring.ring.count == 0;
            closing = log_ring.closing;
        }
        if (dropped > 0) log_worker_report_drops(dropped, closing);
        // Once stop is seen, running is already false and nothing more can be queued, so an empty
        // ring is final. If a line arrived between the drain and the lock, the loop goes round
        // once more.
        if (stop && empty) break;
        // Lines queued after the drain found the ring empty signalled a wake-up of their own.
    }
    // The footer follows the last drained line, and fd is still open because log_file_close joins
    // this thread before closing it.
    std::string footer = format("=== % log closed at % ===\n", log_file.name, log_timestamp_string());
    write_file(footer);
}

static std::tm local_now(s64* milliseconds) {
    auto now = std::chrono::system_clock::now();
    auto since = now.time_since_epoch();
    time_t seconds = time_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    // Both parts come from one clock reading, so they agree: 1234 ms since the epoch gives second
    // 1 and 234 ms.
    if (milliseconds) *milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return tm;
}

std::string log_date_string() {
    std::tm tm = local_now(nullptr);
    char buf[32];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::string log_timestamp_string() {
    s64 ms = 0;
    std::tm tm = local_now(&ms);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
    return buf;
}

static std::string session_path(std::string_view name, const std::string& date, int index) {
    char digits[16];
    // Three digits is a minimum width: 7 becomes 007, while 1000 keeps its four digits.
    std::snprintf(digits, sizeof digits, "%03d", index);
    return format("logs/%_%_%.log", name, date, digits);
}

// Only looks for a free name and does not reserve it; log_file_open runs its own search.
std::string log_file_session_filename(std::string_view name) {
    std::string date = log_date_string();
    for (int index = 1; index <= 9999; ++index) {
        std::string path = session_path(name, date, index);
        if (!file_exists(path)) return path;
    }
    return {};
}

bool log_file_is_open() { return log_file.open; }

bool log_file_open(const char* name) {
    // A second open succeeds without effect, even under another name.
    if (log_file.open) return true;
    if (!file_exists("logs")) return false;

    // The file is created exclusively: a name taken by another process between the test and
    // the creation moves on to the next index instead of truncating that process's file.
    std::string date = log_date_string();
    int fd = -1;
    std::string path;
    for (int index = 1; index <= 9999 && fd < 0; ++index) {
        path = session_path(name, date, index);
        if (file_exists(path)) continue;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Only a taken name is worth another index. Any other error ends the search at once.
        if (fd < 0 && errno != EEXIST) {
            // errno is saved first, since the calls that build and log the message may change it.
            int error = errno;
            log_warning("Could not open log file %: % (errno %).", path, std::strerror(error), error);
            return false;
        }
    }
    if (fd < 0) {
        log_warning(TOPIC_NETWORK, "Could not find an unused log filename for %.", name);
        return false;
    }

    log_file.fd = fd;
    log_file.name = name;
    log_ring_transport_init();
    // The ring must be reset and the semaphore must exist before the thread starts, because the
    // worker's first act is to wait on it.
    log_ring.wake = new Semaphore(0);

    std::string header = format("=== % log started at % ===\n", name, log_timestamp_string());
    // Written before the worker starts, so the header precedes every drained line.
    write_file(header);

    BRIM_ASSERT(thread_start(log_file.worker, "log worker", log_worker_proc, nullptr, 16384),
                "log worker thread_init failed");
    log_file.open = true;
    {
        std::lock_guard lock(log_ring.ring.mutex);
        // Lines that reach log_ring_enqueue before this point go straight to the console.
        log_ring.running = true;
    }
    // A sink that is already set is left alone. log_file_close does not remove this one, so later
    // lines still arrive at log_ring_enqueue and take its not-running path.
    if (!log_ring_sink()) log_set_ring_sink(log_ring_enqueue);
    return true;
}

void log_file_close() {
    if (!log_file.open) return;
    {
        std::lock_guard lock(log_ring.ring.mutex);
        log_ring.closing = true;
        log_ring.stop_requested = true;
        log_ring.running = false;
        // Needed even when the ring is empty: without this signal the worker would sleep on and
        // the join would never return.
        log_ring.wake->release();
    }
    // Cleared before the join so that log_write_critical_line_sync stops using a descriptor that
    // is about to close.
    log_file.open = false;
    // The worker still has to write the queued lines and the footer, so the descriptor and the
    // semaphore may go only after this.
    thread_join(log_file.worker);
    ::close(log_file.fd);
    delete log_ring.wake;
    log_ring.wake = nullptr;
    log_file.fd = -1;
    log_file.name = nullptr;
    log_file.worker = Thread{};
}

// Runs on the calling thread, so lines still waiting in the ring land in the file after this one.
void log_write_critical_line_sync(std::string_view line) {
    if (line.empty()) return;
    log_write_console(line, true);
    if (log_file.open) write_file(line);
}

std::string log_peer_string(const _ENetPeer* peer) {
    if (!peer) return "peer=null";
    char ip[64] = {};
    enet_address_get_host_ip(&peer->address, ip, sizeof ip - 1);
    return format("%:% outgoing=% incoming=% connect=% data=%", std::string_view(ip), peer->address.port,
                  peer->outgoingPeerID, peer->incomingPeerID, peer->connectID, peer->data);
}

void log_connection(std::string_view event, const _ENetPeer* peer) {
    if (!log_file.open) return;
    log_message(LOG_FILE_ONLY, 0, "[% frame=%] % peer=(%)\n", perf_now(), frame_counter.load(), event,
                log_peer_string(peer));
}

static std::string name_or_number(std::string_view name, u8 value) {
    return name.empty() ? format("%", value) : std::string(name);
}

template <class E>
static std::string member_or_number(u8 value) {
    return name_or_number(enum_member_name(E(value)), value);
}

std::string log_packet_label(std::string_view bytes, Log_Byte_Namer name_object_type) {
    if (bytes.empty() || bytes.data() == nullptr) return "Malformed";
    // Going through u8 keeps bytes from 0x80 up positive where char is signed.
    auto b = [&](size_t i) { return static_cast<u8>(bytes[i]); };
    switch (PACKET_TYPE(b(0))) {
        case PACKET_TYPE::ERROR:
            if (bytes.size() < 3) return "ERROR/Malformed";
            return format("ERROR/%/%", member_or_number<ERROR_CODE>(b(1)), member_or_number<PACKET_TYPE>(b(2)));
        case PACKET_TYPE::LOGIN_REQUEST:
            return "LOGIN_REQUEST";
        case PACKET_TYPE::LOGIN_REPLY:
            if (bytes.size() < 2) return "LOGIN_REPLY/Malformed";
            return format("LOGIN_REPLY/%", member_or_number<LOGIN_RESULT>(b(1)));
        case PACKET_TYPE::REPLICATION:
            // Size 0 was refused above. One byte lacks the replication type, two bytes give only
            // that type, and from three on the object type is added.
            if (bytes.size() == 1) return "REPLICATION/Malformed";
            if (bytes.size() == 2) return format("REPLICATION/%", member_or_number<REPLICATION_TYPE>(b(1)));
            return format("REPLICATION/%/%", member_or_number<REPLICATION_TYPE>(b(1)),
                          name_or_number(name_object_type ? name_object_type(b(2)) : std::string_view{}, b(2)));
        case PACKET_TYPE::INPUT:
            return "INPUT";
        default:
            return member_or_number<PACKET_TYPE>(b(0));
    }
}

void log_append_hex(std::string& builder, std::string_view bytes) {
    if (bytes.empty() || bytes.data() == nullptr) {
        builder += "hex=\n";
        return;
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    builder += "hex=";
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes before a byte, so none trails. Every 32 bytes a new line begins: 33
        // bytes give two "hex=" lines, the second with one byte.
        if (i > 0) builder += (i % 32 == 0) ? "\nhex=" : " ";
        u8 c = static_cast<u8>(bytes[i]);
        // The high half comes first: 0xAF gives digits[10] and digits[15], "AF".
        builder += digits[c >> 4];
        builder += digits[c & 15];
    }
    builder += '\n';
}

void log_packet_diagnostic(std::string_view direction, u8 channel, std::string_view bytes,
                           Log_Byte_Namer name_object_type) {
    char uptime[32];
    std::snprintf(uptime, sizeof uptime, "%.3f", perf_now());
    log_message(0, TOPIC_NETWORK | LOG_TO_EXTRA_SINK, "[%] frame=% % channel=% bytes=% packet=%",
                std::string_view(uptime), frame_counter.load(), direction, channel, s64(bytes.size()),
                log_packet_label(bytes, name_object_type));
}
