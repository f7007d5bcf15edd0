/*
 * Keeps one list of registered cases and one record of the current run. Starting a case clears the
 * record, then either runs the body at once or calls a start function that hands its steps to
 * test_begin_steps. From there, repeated calls of update_test poll the current step and move to
 * the next, until the steps run out or a failure ends the run. Checks add to the counts in the
 * record, and test_finish picks the outcome from them.
 */
#include "game/scenarios/test_harness.h"

#include <cstdlib>

#include "engine/frame_clock.h"

std::vector<TestCase> test_registry;
TestState test_state;

namespace {

TestClock test_clock = nullptr;

// Deadlines are both set and compared through this function, so a clock swapped during a stepped
// run would be measured against a deadline from the old one.
f64 now_seconds() { return test_clock ? test_clock() : perf_now(); }

// Concluding comes first because it can still add a pass or a failure, and test_finish reads those
// counts.
void conclude_and_finish(bool ok, std::string_view name) {
    test_conclude_instant(ok, name);
    test_finish();
}

}  // namespace

void test_set_clock(TestClock clock) { test_clock = clock; }

void test_register(const TestCase& test_case) { test_registry.push_back(test_case); }

// The pointer refers into test_registry and can dangle after a later test_register; the index
// stays good. An unknown name gives -1, which test_start_case passes on and the range check there
// refuses. Of two cases with one name, the first is found.
TestFound test_find_case(std::string_view name) {
    for (size_t i = 0; i < test_registry.size(); ++i)
        if (test_registry[i].name.size() == name.size() && test_registry[i].name == name)
            return TestFound{s64(i), &test_registry[i]};
    return {};
}

void test_write_line(std::string_view message) { log_message(0, TEST_HARNESS_LINE_BITS, "%", message); }

bool test_expect_message(bool condition, std::string_view message) {
    if (condition) {
        ++test_state.passed;
        log_message(0, TEST_HARNESS_LINE_BITS, "[PASS] %", message);
    } else {
        ++test_state.failed;
        log_message(0, TEST_HARNESS_LINE_BITS, "[FAIL] %", message);
    }
    return condition;
}

void test_pass_message(std::string_view message) {
    ++test_state.passed;
    log_message(0, TEST_HARNESS_LINE_BITS, "[PASS] %", message);
}

void test_fail_message(std::string_view message) {
    ++test_state.failed;
    test_state.active = false;
    test_state.status = TEST_STATUS::FAILED;
    log_message(0, TEST_HARNESS_LINE_BITS, "[FAIL] %", message);
}

void test_conclude_instant(bool ok, std::string_view name) {
    // A failed check outweighs a body that returned true. A body that returned false without a
    // failed check gets one failure, so 3 passes end as "3 passed, 1 failed".
    if (!ok || test_state.failed > 0) {
        if (test_state.failed == 0) test_state.failed = 1;
    } else if (test_state.passed == 0) {
        test_pass_message(name);
    }
}

void test_finish() {
    test_state.active = false;
    if (test_state.failed > 0) {
        test_state.status = TEST_STATUS::FAILED;
        test_log("==== % FAILED (% passed, % failed) ====", test_state.current_name, test_state.passed,
                 test_state.failed);
    } else {
        test_state.status = TEST_STATUS::PASSED;
        test_log("==== % PASSED (% checks) ====", test_state.current_name, test_state.passed);
    }
}

void test_reset_state() { test_state = TestState{}; }

bool test_begin_steps(std::span<const TestStep> steps) {
    if (steps.empty()) {
        test_fail("test '%' has no steps", test_state.current_name);
        return false;
    }
    // The whole state is set before the first enter runs, because enter may call test_fail;
    // setting `active` afterwards would revive a run that had already failed.
    test_state.steps = steps;
    test_state.step_index = 0;
    test_state.step_deadline = now_seconds() + steps[0].timeout_seconds;
    test_state.active = true;
    test_state.status = TEST_STATUS::RUNNING;
    if (steps[0].enter) steps[0].enter();
    // False when the first enter failed the run, so the start function can pass the result on.
    return test_state.active;
}

// With two steps, leaving the second raises the index from 1 to 2, which equals the count and ends
// the run.
void test_advance_step() {
    ++test_state.step_index;
    if (test_state.step_index >= s64(test_state.steps.size())) {
        test_finish();
        return;
    }
    const TestStep& step = test_state.steps[size_t(test_state.step_index)];
    // Time left over from the previous step is not carried along. The limit starts before enter,
    // so the time enter takes counts against it.
    test_state.step_deadline = now_seconds() + step.timeout_seconds;
    if (step.enter) step.enter();
}

void update_test() {
    if (!test_state.active) return;
    s64 count = s64(test_state.steps.size());
    if (test_state.step_index < 0 || test_state.step_index >= count) {
        test_fail("invalid test step index % (step count %)", test_state.step_index, count);
        return;
    }
    const TestStep& step = test_state.steps[size_t(test_state.step_index)];
    if (!step.condition) {
        test_fail("test step % ('%') has no condition", test_state.step_index + 1, step.name);
        return;
    }
    // The condition is asked before the deadline, so a step whose condition holds at a late poll
    // still passes.
    if (step.condition()) {
        if (step.post_check && !step.post_check()) {
            // A post-check may have recorded its own failure through test_expect. The run is then
            // only marked as ended; otherwise test_fail supplies the missing failure.
            if (test_state.failed > 0) {
                test_state.active = false;
                test_state.status = TEST_STATUS::FAILED;
            } else {
                test_fail("post-check failed for step '%'", step.name);
            }
            return;
        }
        test_pass_message(step.name);
        test_advance_step();
        return;
    }
    // A step entered at 100 with a limit of 5 has the deadline 105; it still waits at exactly 105
    // and fails at the first poll after that.
    if (now_seconds() > test_state.step_deadline) test_fail("%: timed out after %s", step.name, step.timeout_seconds);
}

bool test_start_case_by_index(s64 index) {
    if (index < 0 || index >= s64(test_registry.size())) {
        test_log("[FAIL] invalid test index % (registered=%)", index, s64(test_registry.size()));
        return false;
    }
    // Refused before the reset below, so the record of the running case is left untouched.
    if (test_state.active) {
        test_log("[SKIP] '%' is already running; cancel it before starting another test.", test_state.current_name);
        return false;
    }
    // A copy: a case may register others while it runs, which moves the registry.
    const TestCase test_case = test_registry[size_t(index)];
    test_reset_state();
    test_state.status = TEST_STATUS::RUNNING;
    test_state.active_index = index;
    test_state.current_name = std::string(test_case.name);
    test_log("==== RUN % (%) ====", test_case.name, test_case.category);

    switch (test_case.kind) {
        case TEST_KIND::STEPPED: {
            if (!test_case.start) {
                test_fail("stepped test '%' has no start callback", test_case.name);
                return false;
            }
            bool ok = test_case.start();
            // A start that failed without recording why gets a failure here; otherwise the status
            // would stay RUNNING.
            if (ok || test_state.failed > 0) return ok;
            test_fail("failed to start '%'", test_case.name);
            return false;
        }
        case TEST_KIND::INSTANT: {
            if (!test_case.run) {
                test_fail("instant test '%' has no run callback", test_case.name);
                return false;
            }
            conclude_and_finish(test_case.run(), test_case.name);
            // Read from the status, not from the body's result, because a failed check also fails
            // the run.
            return test_state.status == TEST_STATUS::PASSED;
        }
        default:
            test_state.status = TEST_STATUS::NONE;
            test_log("[SKIP] % is external/manual and is not runnable in the in-game test runner.", test_case.name);
            return false;
    }
}

bool test_start_case(std::string_view name) { return test_start_case_by_index(test_find_case(name).index); }

void test_cancel_active() {
    if (!test_state.active) return;
    s64 index = test_state.active_index;
    // The callback runs while the case still counts as active. The lines after it set CANCELLED
    // over any status it leaves.
    if (index >= 0 && index < s64(test_registry.size()) && test_registry[size_t(index)].cancel)
        test_registry[size_t(index)].cancel();
    test_state.active = false;
    test_state.status = TEST_STATUS::CANCELLED;
    test_log("==== % CANCELLED ====", test_state.current_name);
}

void test_run_standalone(std::string_view name, bool (*run)()) {
    test_reset_state();
    test_state.status = TEST_STATUS::RUNNING;
    test_state.current_name = std::string(name);
    test_log("==== RUN % ====", name);
    conclude_and_finish(run(), name);
    std::exit(test_state.status == TEST_STATUS::PASSED ? 0 : 1);
}
