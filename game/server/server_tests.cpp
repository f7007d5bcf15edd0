#include "game/server/server_tests.h"

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/logger.h"
#include "game/scenarios/scenarios.h"
#include "game/server/debug_commands.h"

namespace {

// The client that receives the run's lines and the run's request value; none outside a run.
_ENetPeer* svtest_peer = nullptr;
u64 svtest_request_value = 0;

// The extra sink while a run lasts: every harness line goes to the running client as it was
// formatted. The peer and the request value are the main thread's.
void _svtest_log_sink(const Context& ctx, std::string_view line, u32, u32, u32) {
    BRIM_ASSERT(ctx.thread_index == 0, "a harness line from thread % during a server test run", ctx.thread_index);
    if (!svtest_peer) return;
    send_test_event_ch1(svtest_peer, svtest_request_value, TEST_EVENT_KIND::LOG, std::string(line), 0, 0);
}

}  // namespace

void register_server_tests() {
    register_world_clock_test();
    register_pathfinding_hierarchy_test();
    register_chunk_storage_test();
    register_entity_lifecycle_test();
    register_entity_replication_batch_test();
    register_handheld_tool_test();
    register_player_contract_test();
}

void run_server_test_for_client(std::string_view name, u64 request, _ENetPeer* peer) {
    TestFound found = test_find_case(name);
    if (!found.test_case || !found.test_case->run) {
        // No sink is installed here, so this line reaches no output.
        test_log("'%' not found in server test registry or has no run callback", name);
        send_test_event_ch1(peer, request, TEST_EVENT_KIND::DONE, std::string(), 0, 1);
        return;
    }
    bool (*run)() = found.test_case->run;
    const std::string_view case_name = found.test_case->name;

    test_reset_state();
    Log_Extra_Sink saved = log_extra_sink();
    log_set_extra_sink(_svtest_log_sink);
    svtest_peer = peer;
    svtest_request_value = request;
    test_state.status = TEST_STATUS::RUNNING;
    test_state.current_name = std::string(name);
    test_log("==== RUN % (server) ====", name);
    bool ok = run();
    test_conclude_instant(ok, case_name);
    test_finish();
    svtest_peer = nullptr;
    log_set_extra_sink(saved);
    send_test_event_ch1(peer, request, TEST_EVENT_KIND::DONE, std::string(), s32(test_state.passed),
                        s32(test_state.failed));
}
