// The one call of the Windows process facility that tests replace: placing the child in its
// job object. A test makes it fail (as Windows before version 8 does for a process that
// already runs in a job) to see the fallbacks at work. Not for use outside the tests.
#pragma once

#include <windows.h>

namespace platform::win {

using AssignProcessToJob = BOOL (*)(HANDLE job, HANDLE process);

// Replaces AssignProcessToJobObject for the later calls of RunProcess; nullptr restores it.
// Not synchronised: set it while no process is being started.
void SetAssignProcessToJobForTesting(AssignProcessToJob assign);

}  // namespace platform::win
