// The frame loop's arithmetic: clamping, the replication accumulator, the heartbeat and
// persistence cadences, and the PERF lines.
#include "game/server/main_loop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "definitions.h"
#include "engine/frame_clock.h"

namespace {

// Drives the frame loop's helpers with made-up times, so the timing cases wait on no clock. The
// FrameLoop cases that need history carry one FrameLoopState through successive calls, because an
// answer depends on what earlier calls left in it. The PerfLines cases send a FramePerf and its
// groups through server_perf_log_frame and the project logger, catch the finished lines in record,
// and compare most of them after perf_body has checked and cut off the prefix.
TEST(FrameLoop, LongFramesAreClampedButUptimeTakesTheWholeFrame) {
    FrameLoopState state;
    f64 uptime = 0;
    FrameAdvance advance = frame_advance(state, uptime, 0.5);
    EXPECT_EQ(uptime, 0.5);
    EXPECT_EQ(advance.clamped_dt, 0.25);
    // Replication is fed the clamped time, so a frame of 0.5 s adds only 0.25 s to the
    // accumulator.
    EXPECT_EQ(state.replication_accumulator, 0.25);
    advance = frame_advance(state, uptime, 0.01);
    EXPECT_EQ(advance.clamped_dt, 0.01);
    EXPECT_EQ(uptime, 0.51);
}

TEST(FrameLoop, ReplicationRunsOncePerFrameWhenTheAccumulatorExceedsATenth) {
    {
        SCOPED_TRACE("three frames of 0.04 s");
        FrameLoopState state;
        f64 uptime = 0;
        std::vector<bool> passes;
        for (int i = 0; i < 3; ++i) {
            frame_advance(state, uptime, 0.04);
            passes.push_back(frame_take_replication_pass(state));
        }
        // The sum grows to 0.04, 0.08 and 0.12, and only the last is past 0.1. The pass takes 0.1
        // off and leaves the remaining 0.02 for later frames instead of starting again from zero.
        EXPECT_EQ(passes, (std::vector<bool>{false, false, true}));
        EXPECT_NEAR(state.replication_accumulator, 0.02, 1e-12);
    }
    {
        SCOPED_TRACE("one frame of 0.25 s, then a short one");
        FrameLoopState state;
        f64 uptime = 0;
        frame_advance(state, uptime, 0.25);
        EXPECT_TRUE(frame_take_replication_pass(state));
        EXPECT_NEAR(state.replication_accumulator, 0.15, 1e-12);
        frame_advance(state, uptime, 0.001);
        // The 0.15 left over plus 0.001 is still more than a tenth, so even this short frame gets
        // a pass. A backlog is worked off by one pass per frame.
        EXPECT_TRUE(frame_take_replication_pass(state));
        EXPECT_NEAR(state.replication_accumulator, 0.051, 1e-12);
    }
    {
        SCOPED_TRACE("exactly a tenth is not enough");
        FrameLoopState state;
        state.replication_accumulator = 0.1;
        EXPECT_FALSE(frame_take_replication_pass(state));
    }
}

TEST(FrameLoop, HeartbeatIsDueOnceUptimeExceedsTheLastOneBySecondStrictly) {
    FrameLoopState state;
    f64 uptime = 0;
    std::vector<int> due_frames;
    for (int frame = 0; frame < 12; ++frame)
        if (frame_advance(state, uptime, 0.25).heartbeat_due) due_frames.push_back(frame);
    // Uptime 1.0 after frame 3 is not past 1.0; 1.25 after frame 4 is. The next needs > 2.25.
    EXPECT_EQ(due_frames, (std::vector<int>{4, 9}));
    // The state keeps the uptime at which the heartbeat fired, first 1.25 and then 2.5. Frame 8
    // ends at 2.25, exactly one second after the first, which is not enough. Steps of 0.25 add up
    // without rounding error, so the strict comparison can be tested right on its limit.
    EXPECT_EQ(state.last_heartbeat_uptime, 2.5);

    // The unclamped frame time counts: one frame of 1.5 s is due at once.
    FrameLoopState slow;
    f64 slow_uptime = 0;
    EXPECT_TRUE(frame_advance(slow, slow_uptime, 1.5).heartbeat_due);
}

TEST(FrameLoop, PersistenceCadences) {
    FrameLoopState state;
    struct Step {
        f64 uptime;
        bool full, entities;
    };
    // The rows share one state, so their order matters. Both limits are inclusive, unlike the
    // heartbeat's: 10.0 is due. At 300.0 the entity pass is not due because it ran at 299.99. At
    // 600.0 both are due, so a full pass does not restart the entity interval.
    const Step steps[] = {
        {0.0, false, false},   {9.99, false, false},  {10.0, false, true},   {19.0, false, false},
        {20.5, false, true},   {299.99, false, true}, {300.0, true, false},  {305.0, false, false},
        {309.98, false, false}, {310.0, false, true}, {600.0, true, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(format("uptime=%", s.uptime));
        // The order of the loop: the full pass first, then the entity pass.
        EXPECT_EQ(frame_full_persistence_due(state, s.uptime), s.full);
        EXPECT_EQ(frame_entity_persistence_due(state, s.uptime), s.entities);
    }
}

TEST(FrameLoop, MillisecondsHaveExactlyThreeDecimals) {
    EXPECT_EQ(perf_format_ms(16.5), "16.500");
    EXPECT_EQ(perf_format_ms(0), "0.000");
    EXPECT_EQ(perf_format_ms(15.9994), "15.999");
    EXPECT_EQ(perf_format_ms(1234567.25), "1234567.250");
    // The start comes first and both times are in seconds. An end before its start gives 0 instead
    // of a negative time.
    EXPECT_EQ(perf_ms(2.0, 1.0), 0.0);
    EXPECT_EQ(perf_ms(1.0, 1.5), 500.0);
}

// Records the lines the logger hands to the ring sink.
std::mutex sink_mutex;
// Both lists grow together under the mutex, so one index names the same line in each.
std::vector<std::string> sink_lines;
std::vector<u32> sink_destinations;
void record(std::string_view line, u32 destination, bool) {
    std::lock_guard lock(sink_mutex);
    sink_lines.emplace_back(line);
    sink_destinations.push_back(destination);
}

class PerfLines : public ::testing::Test {
protected:
    // The old context and sink must be saved before they are replaced, as TearDown puts them back.
    // The frame counter is set to 41 because perf_body looks for that number in the prefix.
    void SetUp() override {
        saved_context_ = context;
        install_project_logger(context);
        previous_sink_ = log_ring_sink();
        log_set_ring_sink(record);
        sink_lines.clear();
        sink_destinations.clear();
        frame_counter.store(41);
    }
    void TearDown() override {
        log_set_ring_sink(previous_sink_);
        context = saved_context_;
        frame_counter.store(0);
    }

    Context saved_context_;
    Log_Ring_Sink previous_sink_ = nullptr;
};

// Everything of a line after its "[Info] [Perf] [<seconds> frame=41] " prefix, which is checked.
std::string perf_body(const std::string& line) {
    constexpr std::string_view start = "[Info] [Perf] [", frame = " frame=41] ";
    size_t end = line.find(frame);
    // A bad line comes back as text, so the caller's comparison fails and prints the line itself.
    if (!line.starts_with(start) || end == std::string::npos) return "bad prefix: " + line;
    std::string seconds = line.substr(start.size(), end - start.size());
    size_t point = seconds.find('.');
    // Accepts digits with an optional point that has at least one digit before it and one to six
    // after it: "12" and "12.345" pass, ".5", "12." and "1e-05" do not.
    bool plain_decimal = !seconds.empty() && seconds.find_first_not_of("0123456789.") == std::string::npos &&
                         point != 0 && (point == std::string::npos ||
                                        (seconds.size() - point - 1 >= 1 && seconds.size() - point - 1 <= 6 &&
                                         seconds.find('.', point + 1) == std::string::npos));
    if (!plain_decimal) return "bad seconds: " + line;
    return line.substr(end + frame.size());
}

TEST_F(PerfLines, SixteenMillisecondsWriteFrameAndGroupLines) {
    // A total of exactly 16 ms is enough for the lines without a heartbeat. The values 0.0006 and
    // 1234.5678 show that the third decimal is rounded, to 0.001 and 1234.568.
    FramePerf perf{.total = 16.0, .network = 10.25, .commands = 0.5, .pre = 0.001, .init_acks = 0.002,
                   .post = 0.003, .migrate = 0.004, .sim = 5.0, .replication = 0.0006, .persistence = 0,
                   .flush = 0.1, .eof = 1234.5678};
    const GroupPerf groups[] = {
        {.id = 3, .total_ms = 2.0, .pre_ms = 0.5, .update_ms = 1.25, .post_ms = 0.25, .steps = 4, .chunks = 9,
         .entities = 12, .items = 30},
        {.id = 5, .total_ms = 7.0},
        {.id = 6, .total_ms = 7.0},  // not strictly slower than group 5
        {.id = 1, .total_ms = 6.999},
    };
    server_perf_log_frame(perf, false, 0.0125, groups);

    ASSERT_EQ(sink_lines.size(), 5u);
    for (u32 destination : sink_destinations) EXPECT_EQ(destination, LOG_TO_FILE);
    EXPECT_EQ(perf_body(sink_lines[0]),
              "PERF frame dt_ms=12.500ms total_ms=16.000ms network_ms=10.250ms commands_ms=0.500ms "
              "pre_ms=0.001ms init_acks_ms=0.002ms post_ms=0.003ms migrate_ms=0.004ms sim_ms=5.000ms "
              "replication_ms=0.001ms persistence_ms=0.000ms flush_ms=0.100ms eof_ms=1234.568ms "
              "active_groups=4 slowest_group=5 slowest_ms=7.000ms\n");
    EXPECT_EQ(perf_body(sink_lines[1]),
              "PERF group id=3 total_ms=2.000ms pre_ms=0.500ms update_ms=1.250ms post_ms=0.250ms steps=4 "
              "chunks=9 entities=12 items=30\n");
    EXPECT_EQ(perf_body(sink_lines[2]),
              "PERF group id=5 total_ms=7.000ms pre_ms=0.000ms update_ms=0.000ms post_ms=0.000ms steps=0 "
              "chunks=0 entities=0 items=0\n");
    // Group lines keep the order of the input and are not sorted by time.
    EXPECT_EQ(perf_body(sink_lines[3]).substr(0, 19), "PERF group id=6 tot");
    EXPECT_EQ(perf_body(sink_lines[4]).substr(0, 19), "PERF group id=1 tot");
}

TEST_F(PerfLines, FastFramesWriteOnlyTheFrameLineAndOnlyOnAHeartbeat) {
    const GroupPerf groups[] = {{.id = 2, .total_ms = 0}};
    FramePerf perf{.total = 15.999};
    // At 15.999 ms the frame is just under the limit, so without a heartbeat nothing is written.
    // The heartbeat below brings back the frame line but no group line.
    server_perf_log_frame(perf, false, 0.016, groups);
    EXPECT_TRUE(sink_lines.empty());

    server_perf_log_frame(perf, true, 0.016, groups);
    ASSERT_EQ(sink_lines.size(), 1u);
    // A group that took no time is no slowest group.
    EXPECT_NE(sink_lines[0].find(" total_ms=15.999ms "), std::string::npos);
    EXPECT_TRUE(sink_lines[0].ends_with(" active_groups=1 slowest_group=0 slowest_ms=0.000ms\n"));
}

TEST_F(PerfLines, NoActiveGroupShowsZeroes) {
    // With 20 ms the frame is slow enough for group lines, but the empty list leaves the frame
    // line alone.
    server_perf_log_frame(FramePerf{.total = 20}, false, 0.25, {});
    ASSERT_EQ(sink_lines.size(), 1u);
    EXPECT_NE(sink_lines[0].find(" dt_ms=250.000ms total_ms=20.000ms "), std::string::npos);
    EXPECT_TRUE(sink_lines[0].ends_with(" active_groups=0 slowest_group=0 slowest_ms=0.000ms\n"));
}

}  // namespace
