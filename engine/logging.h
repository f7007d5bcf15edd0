// The run's log file and the log ring that feeds it.
//
// While a log file is open no thread that logs waits for the console or the disk: the logger
// copies each finished line into a ring of 4096 entries and one log worker drains the ring to
// the console and the file. A full ring drops lines and counts them; the worker reports the
// count. The worker writes each drained batch to the file with write(2) before it writes the
// batch's console lines: a line shown on the console is in the file, and a process killed
// without warning loses only the lines still in the ring. The file exists only when the working
// directory holds a `logs` directory.
#pragma once

#include <string>
#include <string_view>

#include "engine/thread_safe_ring.h"
#include "engine/threading.h"
#include "engine/types.h"

struct _ENetPeer;

inline constexpr u64 LOG_RING_CAPACITY = 4096;
inline constexpr u64 LOG_ENTRY_CANARY = 0x6272696d6c657473ULL;

// A counted byte string; `data` is a heap copy owned by whoever holds the entry.
struct Log_Line {
    s64 count = 0;
    char* data = nullptr;
};

struct Log_Entry {
    Log_Line line;
    u32 destination_flags = 0;
    bool to_standard_error = false;
    u64 canary = 0;
};

struct LogRing {
    Thread_Safe_Ring<Log_Entry, LOG_RING_CAPACITY> ring;
    u64 dropped = 0;
    bool running = false;
    bool stop_requested = false;
    bool closing = false;
    Semaphore* wake = nullptr;
};

extern LogRing log_ring;

// Text validity: count in 0..16384, data present when count > 0, no NUL byte.
bool log_validate_string(std::string_view text);
bool log_string_contains_nul(std::string_view text);
std::string_view log_clamp_string_for_release(std::string_view text);

Log_Line log_copy_line(std::string_view line);
void log_free_line(Log_Line& line);

void log_ring_transport_init();
enum Log_Enqueue_Result : s32 { LOG_ENQUEUE_QUEUED = 0, LOG_ENQUEUE_FULL = 1, LOG_ENQUEUE_NOT_RUNNING = 2 };
Log_Enqueue_Result log_ring_try_enqueue(Log_Entry& entry);
bool log_ring_try_dequeue(Log_Entry& out);
// The ring sink installed into the project logger by the first successful log_file_open.
void log_ring_enqueue(std::string_view line, u32 destination, bool to_standard_error);

bool log_file_open(const char* name);
void log_file_close();
bool log_file_is_open();
// "logs/<name>_<date>_<index>.log" for the first unused index (1..9999), or empty.
std::string log_file_session_filename(std::string_view name);
std::string log_date_string();
// The local wall-clock time as 2026-12-17T08:05:09.123.
std::string log_timestamp_string();
void log_worker_report_drops(u64 count, bool closing);

// Writes a finished line at once to stderr and, when open, to the log file,
// bypassing the filters and the ring. For the last words before a fatal stop.
void log_write_critical_line_sync(std::string_view line);

// The file-only connection line of the client host: "[uptime frame=n] EVENT peer=(...)".
void log_connection(std::string_view event, const _ENetPeer* peer);
std::string log_peer_string(const _ENetPeer* peer);

// Packet diagnostics; nothing in the server calls them.
//
// A label names a packet by its header bytes: the packet type, then the error code and the
// packet type it answers, the login result, or the replication type and the object type
// ("REPLICATION/UPSERT/TASK"); a byte that names no member prints as its number, a header cut
// short as "Malformed". The object type is the game's (its object model), not the engine's: the
// caller names that byte through `name_object_type` (null, or an empty name: the number). Game
// code calls the forms of game/server/packet_label.h, which pass the object model's names.
using Log_Byte_Namer = std::string_view (*)(u8 value);
std::string log_packet_label(std::string_view bytes, Log_Byte_Namer name_object_type);
void log_append_hex(std::string& builder, std::string_view bytes);
void log_packet_diagnostic(std::string_view direction, u8 channel, std::string_view bytes,
                           Log_Byte_Namer name_object_type);
