#include "keepawake/protocol/settings.h"

// The build passes every value; a missing one is a build error, never a
// silent default.
#if !defined(GUARD_SETTING_VERSION) || !defined(GUARD_SETTING_STATE_DIR) ||       \
    !defined(GUARD_SETTING_SERVICE_DIR) || !defined(GUARD_SETTING_PMSET) ||       \
    !defined(GUARD_SETTING_DOCKER) || !defined(GUARD_SETTING_POWER_ROOT) ||       \
    !defined(GUARD_SETTING_SIGN_TEAM) || !defined(GUARD_SETTING_CONTAINER_DIR) || \
    !defined(GUARD_SETTING_SYSTEM_BUS)
#error "settings.cpp is compiled by the settings libraries only"
#endif

namespace keepawake::settings {

std::string_view Version() { return GUARD_SETTING_VERSION; }
std::string_view StateDir() { return GUARD_SETTING_STATE_DIR; }
std::string_view ServiceDir() { return GUARD_SETTING_SERVICE_DIR; }
std::string_view Pmset() { return GUARD_SETTING_PMSET; }
std::string_view Docker() { return GUARD_SETTING_DOCKER; }
std::string_view ContainerDir() { return GUARD_SETTING_CONTAINER_DIR; }
std::string_view PowerRoot() { return GUARD_SETTING_POWER_ROOT; }
std::string_view SignTeam() { return GUARD_SETTING_SIGN_TEAM; }
std::string_view SystemBus() { return GUARD_SETTING_SYSTEM_BUS; }

}  // namespace keepawake::settings
