// The test harness: the registry of test cases, the outcome of the checks of the case being run,
// one harness line per event and a summary line per run.
//
// A harness line is an information line of the test topic (no prefix) whose only destination is
// the logger's extra sink: it reaches neither the console nor the log file, and goes nowhere
// while no extra sink is installed (the server's test runner installs one for a run).
//
// Beside what the server's runner uses, the harness drives cases of every kind: by registry index
// or name, stepped cases polled until a condition holds or a time limit passes, cancelling, and a
// standalone run that ends the process with the result as its exit status.
//
// All harness state is process-wide and belongs to the main thread; one run at a time.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "definitions.h"
#include "engine/format.h"
#include "engine/logger.h"
#include "engine/types.h"

// How the driver runs a case. Any value but INSTANT and STEPPED marks a case the driver does not
// run (the server's scenarios are EXTERNAL: only the server's runner runs them).
enum class TEST_KIND : u8 { INSTANT = 0, STEPPED = 1, EXTERNAL = 3 };
enum class TEST_STATUS : u8 { NONE = 0, RUNNING = 1, PASSED = 2, FAILED = 3, CANCELLED = 4 };

struct TestCase {
    std::string_view name;  // compared byte for byte; a constant of the program
    std::string_view category;
    std::string_view description;
    TEST_KIND kind = TEST_KIND::INSTANT;
    u8 flags = 0;  // set at registration; nothing reads it
    bool (*run)() = nullptr;    // an instant case's body: true when it considers itself passed
    bool (*start)() = nullptr;  // a stepped case's start: hands its steps to test_begin_steps
    void (*cancel)() = nullptr;
};

struct TestStep {
    std::string_view name;
    f64 timeout_seconds = 0;
    std::function<void()> enter;       // none: nothing on entry
    std::function<bool()> condition;   // required
    std::function<bool()> post_check;  // none: no check once the condition holds
};

struct TestState {
    bool active = false;  // a stepped case is in progress
    TEST_STATUS status = TEST_STATUS::NONE;
    // A copy: the name a client asked for lives only as long as its packet.
    std::string current_name;
    s64 active_index = -1;
    std::span<const TestStep> steps;  // the caller's steps; it keeps them alive while the case runs
    s64 step_index = 0;
    f64 step_deadline = 0;
    s64 passed = 0;
    s64 failed = 0;
};

extern std::vector<TestCase> test_registry;
extern TestState test_state;

// Monotonic seconds that step deadlines are measured in; a test may install its own clock.
using TestClock = f64 (*)();
void test_set_clock(TestClock clock);  // null: the monotonic clock

inline constexpr u32 TEST_HARNESS_LINE_BITS = TOPIC_TEST | LOG_TO_EXTRA_SINK;

void test_register(const TestCase& test_case);
struct TestFound {
    s64 index = -1;
    const TestCase* test_case = nullptr;
};
TestFound test_find_case(std::string_view name);

// One harness line of the message as given.
void test_write_line(std::string_view message);
template <class... Args>
void test_log(std::string_view fmt, const Args&... args) {
    test_write_line(format(fmt, args...));
}

// Records a check: "[PASS] %" or "[FAIL] %" with the formatted message (a '%' in it is printed
// as it is). test_expect changes neither `active` nor `status`; test_fail ends a stepped run.
bool test_expect_message(bool condition, std::string_view message);
void test_pass_message(std::string_view message);
void test_fail_message(std::string_view message);
template <class... Args>
bool test_expect(bool condition, std::string_view fmt, const Args&... args) {
    return test_expect_message(condition, format(fmt, args...));
}
template <class... Args>
void test_pass(std::string_view fmt, const Args&... args) {
    test_pass_message(format(fmt, args...));
}
template <class... Args>
void test_fail(std::string_view fmt, const Args&... args) {
    test_fail_message(format(fmt, args...));
}

// The end of an instant run with the run's result: a failed run counts at least one failure; a
// passed run without checks passes one check named after the case.
void test_conclude_instant(bool ok, std::string_view name);
// Ends the run with its summary line.
void test_finish();
void test_reset_state();

[[nodiscard]] bool test_begin_steps(std::span<const TestStep> steps);
void test_advance_step();
// Polls the current step; nothing while no stepped run is active.
void update_test();
// True when a stepped case started or an instant case passed.
bool test_start_case_by_index(s64 index);
bool test_start_case(std::string_view name);
void test_cancel_active();
// Runs one instant body without the registry and ends the process: status 0 when it passed.
[[noreturn]] void test_run_standalone(std::string_view name, bool (*run)());
