// Environments of the host adapter's child processes.
#pragma once

#include "envcontract/envcontract.h"

namespace keepawake::host {

// For a pmset run that changes a setting: the daemon's own environment
// through the host_mutation lane.
envcontract::Env nativePowerMutationEnv();

// For the container probe: the fixed three entries through the
// system_probe lane (the daemon's own environment is not used).
envcontract::Env DockerProbeEnv();

}  // namespace keepawake::host
