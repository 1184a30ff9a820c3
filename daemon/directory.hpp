// The signed-in person and their directory groups, as this computer's user and group
// database answers (NSS, so directory accounts through SSSD or winbind count too), and the
// directory domain the computer is joined to.
//
// The test switches VELDRUNE_TEST_DIRECTORY and VELDRUNE_TEST_ENTRA_GROUPS are read only on
// the test platform: on a real desktop a user must not pick their own groups, since group
// rules lock settings.
#pragma once

#include <string>

#include "core/policy/directory.hpp"
#include "core/policy/machine_policy.hpp"

namespace veldrune {

// Reads the identity now, with the policy just read (its group rules decide whether the test
// groups are added). Never fails: what cannot be found stays empty.
DirectoryIdentity read_directory_identity(const MachinePolicy& policy, bool test_platform);

// The directory domain this computer is joined to: from `realm list` when realmd is there,
// else from /etc/sssd/sssd.conf; empty when neither names one. Worked out once per process.
std::string active_directory_domain();

}  // namespace veldrune
