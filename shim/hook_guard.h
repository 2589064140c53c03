// What a hook operation still does when it cannot go on: out of memory, or any failure it was
// not written to handle.
#pragma once

namespace korvane {

// From here on, running out of memory or reaching std::terminate ends the process with status 0
// and nothing on standard error, after printing the fail-open answer when `answers` (a check)
// holds. Call once, before the hook operation allocates anything.
void guardHookOperation(bool answers);

}  // namespace korvane
