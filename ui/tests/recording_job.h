#pragma once
// The update job as the window sees it, for the window tests: the job's constructor and
// destructor own the window holder as the real job's do, cancel() is counted and closes the
// window, and progressPercent() answers what the test sets. This file's definitions take the
// place of the real job's in the window test program only.

#include <cstdint>

namespace recordingjob {
extern int cancelCalls;
extern int32_t percent;
}  // namespace recordingjob
