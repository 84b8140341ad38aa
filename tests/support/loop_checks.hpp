#pragma once
// Switches the loop-ownership checks (runtime/loop_check.hpp) for the life of a scope, then back
// to what they were, for tests of the checks themselves.

#include "runtime/loop_check.hpp"

namespace sentrel::testing {

class ScopedLoopChecks {
public:
    explicit ScopedLoopChecks(bool enabled) : before_(runtime::loop_checks_enabled()) {
        runtime::set_loop_checks_enabled(enabled);
    }
    ~ScopedLoopChecks() { runtime::set_loop_checks_enabled(before_); }
    ScopedLoopChecks(const ScopedLoopChecks&) = delete;
    ScopedLoopChecks& operator=(const ScopedLoopChecks&) = delete;

private:
    const bool before_;
};

}  // namespace sentrel::testing
