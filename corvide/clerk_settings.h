#pragma once

#include <string>
#include <vector>

#include "corvide/server_settings.h"
#include "platform/registry.h"
#include "platform/status.h"

// Clerks (members of the gateway's group) run faxsubmit, faxstat and faxjob without options
// but must not read the fax server password. The server therefore publishes the values those
// tools need, and nothing secret, in a registry tree of their own beside its keys,
// "<registry>/clerks", which the group may read; its own keys stay private.
namespace clerk_settings {

std::filesystem::path treeRoot(const std::filesystem::path& registryRoot);

// Writes the clerks' copy of settings (folders, retry interval, fail limit, suspension,
// transfer log, notification program, code page of the tickets). Lets the group into the registry
// folder itself, which holds only private folders besides this tree.
platform::Status publish(const platform::Registry& registry, const ServerSettings& settings);

// The settings as the tools see them: the server's own key when this user may read it,
// else the clerks' copy. Gives one line per problem met.
std::vector<std::string> loadForTools(ServerSettings& settings);

}  // namespace clerk_settings
