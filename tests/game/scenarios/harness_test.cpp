// The test harness's driver, checks and lines, and the server's registry of the seven scenarios.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "definitions.h"
#include "game/scenarios/test_harness.h"
#include "game/server/server_tests.h"

namespace {

// The sink and the clock are installed as plain functions, which cannot hold state of their own,
// so the lines and the time live at namespace scope.
std::vector<std::string> harness_lines;
f64 fake_now = 0;

// The view is copied into a string of its own, because the text behind it need not last beyond the
// call.
void record_line(const Context&, std::string_view line, u32, u32, u32) { harness_lines.emplace_back(line); }
f64 fake_clock() { return fake_now; }

// The project logger on this thread, the harness lines collected, a clock the test moves, and an
// empty registry and state; all put back afterwards.
class Harness : public ::testing::Test {
protected:
    // Also called directly by the table test before each case, so it must work when run
    // repeatedly. Everything it sets is set from scratch: the time goes back to 100 and the lines,
    // registry and state are emptied.
    void SetUp() override {
        install_project_logger(context);
        log_set_extra_sink(record_line);
        test_set_clock(fake_clock);
        fake_now = 100;
        harness_lines.clear();
        test_registry.clear();
        test_reset_state();
    }
    void TearDown() override {
        log_set_extra_sink(nullptr);
        test_set_clock(nullptr);
        test_registry.clear();
        test_reset_state();
        context = saved_;
    }
    // Filled when the fixture is constructed, before SetUp installs the logger. Repeated SetUp
    // calls therefore never overwrite it with a changed context, and TearDown can restore the one
    // from before the test.
    Context saved_ = context;
};

// The sink receives the finished line, with its level prefix and line break, so expected lines
// need both.
std::string info(std::string_view text) { return "[Info] " + std::string(text) + "\n"; }

bool cancel_called = false;
// The callbacks below capture nothing and read these variables when they run. A case can therefore
// change a condition between two polls, but it must fill steps before it starts a stepped case.
std::vector<TestStep> steps;
bool condition_value = false;
bool post_check_value = true;

// Reports through a check, while the two silent functions have only their return value. The
// difference shows what the driver adds when a case made no check.
bool passing_run() { return test_expect(true, "first"); }
bool silent_true() { return true; }
bool silent_false() { return false; }
bool begin_steps() { return test_begin_steps(steps); }
// Claims success without calling test_begin_steps, which leaves the driver with nothing to poll.
bool start_without_steps() { return true; }
void on_cancel() { cancel_called = true; }

TestCase instant(std::string_view name, bool (*run)()) {
    return TestCase{.name = name, .category = "Unit", .kind = TEST_KIND::INSTANT, .run = run};
}
TestCase stepped(std::string_view name, bool (*start)()) {
    return TestCase{.name = name, .category = "Unit", .kind = TEST_KIND::STEPPED, .start = start, .cancel = on_cancel};
}
// The lambdas look up the flags at each poll, so changes made after the step is built still count.
// The timeout is in seconds of the fake clock.
TestStep step(std::string_view name, f64 timeout) {
    return TestStep{.name = name, .timeout_seconds = timeout, .condition = [] { return condition_value; },
                    .post_check = [] { return post_check_value; }};
}

// lines must match the full output in order, so an extra or missing line fails the case. The other
// fields are the state left once act has returned.
struct HarnessCase {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> lines;
    TEST_STATUS status;
    bool active;
    s64 passed;
    s64 failed;
};

TEST_F(Harness, DriverChecksAndLines) {
    const std::vector<HarnessCase> cases = {
        {"an unknown name is an invalid index",
         [] {
             test_register(instant("a", passing_run));
             EXPECT_FALSE(test_start_case("b"));
         },
         {info("[FAIL] invalid test index -1 (registered=1)")}, TEST_STATUS::NONE, false, 0, 0},
        {"two cases of one name: the first is found",
         [] {
             // The twins return different results so that the outcome shows which one ran: FAILED
             // means the first. It made no check, so its false return is counted as the one
             // failure. The lookup of \"twi\" shows that a prefix does not match.
             test_register(instant("twin", silent_false));
             test_register(instant("twin", passing_run));
             EXPECT_EQ(test_find_case("twin").index, 0);
             EXPECT_EQ(test_find_case("twi").index, -1);
             EXPECT_FALSE(test_start_case("twin"));
         },
         {info("==== RUN twin (Unit) ===="), info("==== twin FAILED (0 passed, 1 failed) ====")}, TEST_STATUS::FAILED,
         false, 0, 1},
        {"an instant case without checks passes under its own name",
         [] {
             // With no check made, the true return is counted as one pass and printed under the
             // case's name, so the summary says 1 and not 0.
             test_register(instant("quiet", silent_true));
             EXPECT_TRUE(test_start_case("quiet"));
         },
         {info("==== RUN quiet (Unit) ===="), info("[PASS] quiet"), info("==== quiet PASSED (1 checks) ====")},
         TEST_STATUS::PASSED, false, 1, 0},
        {"a percent sign inside the message is printed as it is",
         [] {
             // Each % of the format takes one argument, and inserted text is not scanned again:
             // \"100%\" and \"50%d\" give \"100% of 50%d\". No case is running here, yet both
             // calls still move the counters and the status.
             test_expect(true, "% of %", "100%", std::string("50%d"));
             test_fail("%", "%s");
         },
         {info("[PASS] 100% of 50%d"), info("[FAIL] %s")}, TEST_STATUS::FAILED, false, 1, 1},
        {"a one-step case passes its step and ends with the summary",
         [] {
             steps = {step("ready", 2)};
             condition_value = true;
             test_register(stepped("one", begin_steps));
             EXPECT_TRUE(test_start_case("one"));
             // One poll is enough to pass the last step and also end the run with its summary.
             update_test();
         },
         {info("==== RUN one (Unit) ===="), info("[PASS] ready"), info("==== one PASSED (1 checks) ====")},
         TEST_STATUS::PASSED, false, 1, 0},
        {"a step times out only strictly after its deadline; a late condition that holds still passes",
         [] {
             // The run starts at 100, so the first deadline is 102, and a poll at exactly 102 does
             // not time out. At 500 the condition is looked at before the deadline, so the step
             // passes. The second step starts counting there, with its deadline at 501: the poll
             // at 501 leaves it waiting and the one at 501.5 fails it. A timeout prints no summary
             // line.
             steps = {step("wait", 2), step("late", 1)};
             test_register(stepped("slow", begin_steps));
             EXPECT_TRUE(test_start_case("slow"));
             fake_now = 102;  // exactly the deadline
             update_test();
             EXPECT_TRUE(test_state.active);
             condition_value = true;
             fake_now = 500;
             update_test();  // holds when polled, however late
             condition_value = false;
             fake_now = 501;
             update_test();
             fake_now = 501.5;
             update_test();
         },
         {info("==== RUN slow (Unit) ===="), info("[PASS] wait"), info("[FAIL] late: timed out after 1s")},
         TEST_STATUS::FAILED, false, 1, 1},
        {"a failed expectation leaves a stepped run going; a later failing post-check ends it without a line",
         [] {
             steps = {step("check", 5)};
             test_register(stepped("post", begin_steps));
             EXPECT_TRUE(test_start_case("post"));
             // This failure is recorded at once, but the run stays active. When the post-check
             // then fails, a failure is already on record, so no line is added and the count stays
             // at 1.
             test_expect(false, "soft");
             EXPECT_TRUE(test_state.active);
             condition_value = true;
             post_check_value = false;
             update_test();
         },
         {info("==== RUN post (Unit) ===="), info("[FAIL] soft")}, TEST_STATUS::FAILED, false, 0, 1},
        {"a failing post-check alone fails the step",
         [] {
             steps = {step("check", 5)};
             test_register(stepped("post", begin_steps));
             EXPECT_TRUE(test_start_case("post"));
             condition_value = true;
             // The same post-check failure as in the case before, but with no earlier failure on
             // record. Now the driver writes its own line and counts it.
             post_check_value = false;
             update_test();
         },
         {info("==== RUN post (Unit) ===="), info("[FAIL] post-check failed for step 'check'")}, TEST_STATUS::FAILED,
         false, 0, 1},
        {"cancel calls the case's cancel once; with nothing active it does nothing; a second start is skipped",
         [] {
             steps = {step("forever", 60)};
             test_register(stepped("long", begin_steps));
             EXPECT_TRUE(test_start_case("long"));
             // The refused start returns false and leaves the first run in place, which is why the
             // cancel that follows still finds it.
             EXPECT_FALSE(test_start_case("long"));
             test_cancel_active();
             EXPECT_TRUE(cancel_called);
             // Cleared so that a second call of on_cancel would show.
             cancel_called = false;
             test_cancel_active();
             EXPECT_FALSE(cancel_called);
         },
         {info("==== RUN long (Unit) ===="),
          info("[SKIP] 'long' is already running; cancel it before starting another test."),
          info("==== long CANCELLED ====")},
         TEST_STATUS::CANCELLED, false, 0, 0},
        {"missing procedures, empty steps, an external case and a bad index",
         [] {
             // The five cases get the indexes 0 to 4, so 5 is the first one out of range. The
             // steps are emptied because an earlier case may have left some behind, and \"empty\"
             // needs none.
             steps.clear();
             test_register(stepped("nostart", nullptr));
             test_register(instant("norun", nullptr));
             test_register(stepped("empty", begin_steps));
             test_register(TestCase{.name = "outside", .category = "Unit", .kind = TEST_KIND::EXTERNAL, .run = silent_true});
             test_register(stepped("idle", start_without_steps));
             EXPECT_FALSE(test_start_case("nostart"));
             EXPECT_FALSE(test_start_case("norun"));
             EXPECT_FALSE(test_start_case("empty"));
             EXPECT_FALSE(test_start_case_by_index(5));
             EXPECT_FALSE(test_start_case("outside"));
             // The [FAIL] and [SKIP] lines so far come from cases that never got going, and none
             // of them moves the status. The RUN line is printed before the reason for the
             // refusal, except for the bad index, which has no case to name.
             EXPECT_EQ(test_state.status, TEST_STATUS::NONE);
             // A start that begins no steps leaves the run RUNNING and inactive: it never ends.
             EXPECT_TRUE(test_start_case("idle"));
             update_test();
         },
         {info("==== RUN nostart (Unit) ===="), info("[FAIL] stepped test 'nostart' has no start callback"),
          info("==== RUN norun (Unit) ===="), info("[FAIL] instant test 'norun' has no run callback"),
          info("==== RUN empty (Unit) ===="), info("[FAIL] test 'empty' has no steps"),
          info("[FAIL] invalid test index 5 (registered=5)"), info("==== RUN outside (Unit) ===="),
          info("[SKIP] outside is external/manual and is not runnable in the in-game test runner."),
          info("==== RUN idle (Unit) ====")},
         TEST_STATUS::RUNNING, false, 0, 0},
    };
    for (const HarnessCase& c : cases) {
        // gtest calls SetUp only once for the whole test, so it is called again here to give each
        // case a fresh registry, state and clock. The flags are not part of it and are reset
        // separately; steps is left to the cases that use it.
        SetUp();
        condition_value = false;
        post_check_value = true;
        cancel_called = false;
        c.act();
        EXPECT_EQ(harness_lines, c.lines) << c.what;
        EXPECT_EQ(test_state.status, c.status) << c.what;
        EXPECT_EQ(test_state.active, c.active) << c.what;
        EXPECT_EQ(test_state.passed, c.passed) << c.what;
        EXPECT_EQ(test_state.failed, c.failed) << c.what;
    }
}

// The counters do not depend on the sink: without one the check is still counted, only the line is
// lost.
TEST_F(Harness, NoSinkNoLine) {
    log_set_extra_sink(nullptr);
    test_expect(true, "nobody hears this");
    EXPECT_TRUE(harness_lines.empty());
    EXPECT_EQ(test_state.passed, 1);
}

TEST_F(Harness, StandaloneRunExitsWithItsResult) {
    // The run ends the process with its exit code, so each call has to happen in the child process
    // of a death test. A true return without any check exits with 0, just like a passed check.
    EXPECT_EXIT(test_run_standalone("alone", passing_run), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(test_run_standalone("alone", silent_false), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(test_run_standalone("alone", silent_true), ::testing::ExitedWithCode(0), "");
}

TEST_F(Harness, TheServerRegistersTheSevenScenariosInOrder) {
    // The fixture has emptied the registry, so it now holds exactly what this call adds, and the
    // index can stand for the order of registration.
    register_server_tests();
    struct Expected {
        std::string_view name, description;
        TEST_KIND kind;
        u8 flags;
    };
    const Expected expected[] = {
        {"world_clock", "Clock wrapping, elapsed-time extrapolation, and day/night tint checks.", TEST_KIND::EXTERNAL, 1},
        {"pathfinding_hierarchy", "Hierarchical generated-chunk routing and portal stitching checks.",
         TEST_KIND::EXTERNAL, 1},
        {"chunk_storage", "Stable chunk pointers, guarded removal, slot reuse, and stale generation checks.",
         TEST_KIND::EXTERNAL, 1},
        {"entity_lifecycle",
         "Live entity iteration hides tombstones while including-destroyed iteration retains them.",
         TEST_KIND::EXTERNAL, 1},
        {"entity_replication_batch",
         "Entity update batching preserves framing, packet limits, and malformed-packet handling.",
         TEST_KIND::EXTERNAL, 1},
        {"handheld_tool", "Axe metadata, recipe cost, and equipped-tool cargo separation.", TEST_KIND::INSTANT, 0},
        {"player_contracts", "Feudal player contract lifecycle, hierarchy constraints, and visibility helpers.",
         TEST_KIND::EXTERNAL, 1},
    };
    // Fatal, since the loop indexes the registry by the expected size and would run past its end
    // if it were shorter.
    ASSERT_EQ(test_registry.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const TestCase& registered = test_registry[i];
        EXPECT_EQ(registered.name, expected[i].name);
        EXPECT_EQ(registered.category, "Unit");
        EXPECT_EQ(registered.description, expected[i].description);
        EXPECT_EQ(registered.kind, expected[i].kind) << registered.name;
        EXPECT_EQ(registered.flags, expected[i].flags) << registered.name;
        // Even the external cases, which the driver skips, carry a run function. None of the
        // scenarios is stepped, so start and cancel stay empty.
        EXPECT_NE(registered.run, nullptr);
        EXPECT_EQ(registered.start, nullptr);
        EXPECT_EQ(registered.cancel, nullptr);
    }
}

}  // namespace
