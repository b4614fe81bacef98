/*
 * Each builder pairs an envcontract lane with its source entries, so envcontract::Build settles
 * what a child process gets to see.
 */
#include "keepawake/host/native_environment.h"

namespace keepawake::host {

envcontract::Env nativePowerMutationEnv() {
  return envcontract::Build(envcontract::kHostMutation, envcontract::CurrentEnviron());
}

envcontract::Env DockerProbeEnv() {
  return envcontract::Build(
      envcontract::kSystemProbe,
      {"PATH=/usr/bin:/bin", "HOME=/private/var/empty", "DOCKER_HOST=unix:///var/run/docker.sock"});
}

}  // namespace keepawake::host
