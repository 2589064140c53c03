// How the daemon is kept from inheriting more of the shim than its command line, environment
// and standard streams. Each system offers this differently; the differences stay in this unit.
#pragma once

#include <spawn.h>

namespace korvane {

// Adds to `actions` and `attributes` (both initialised, `actions` already holding the standard
// streams) what gives the started program none of the shim's descriptors beyond the three
// standard ones, an empty signal mask and the default action for every signal. False when any
// of it cannot be arranged.
bool startClean(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes);

// Adds to `actions` a change of the working directory to `directory`, done before the program
// file is looked up. False when it cannot be arranged.
bool startIn(posix_spawn_file_actions_t& actions, const char* directory);

}  // namespace korvane
