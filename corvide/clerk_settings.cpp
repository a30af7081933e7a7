#include "corvide/clerk_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "corvide/server_setting_table.h"

namespace clerk_settings {

namespace {

using platform::RegistryData;

// The settings of the table that clerks see, in their copy's order.
std::vector<std::pair<std::string, RegistryData>> clerkValues(const ServerSettings& settings) {
  std::vector<const ServerSettingEntry*> published;
  for (const ServerSettingEntry& entry : serverSettingTable()) {
    if (entry.clerkPosition > 0) {
      published.push_back(&entry);
    }
  }
  std::sort(published.begin(), published.end(),
            [](const auto* a, const auto* b) { return a->clerkPosition < b->clerkPosition; });
  std::vector<std::pair<std::string, RegistryData>> values;
  for (const ServerSettingEntry* entry : published) {
    values.emplace_back(entry->name, clerkValue(*entry, settings));
  }
  return values;
}

}  // namespace

std::filesystem::path treeRoot(const std::filesystem::path& registryRoot) {
  return registryRoot / "clerks";
}

platform::Status publish(const platform::Registry& registry, const ServerSettings& settings) {
  const platform::Registry clerks(treeRoot(registry.root()), platform::Registry::Access::Group);
  std::string problem;
  auto key = clerks.openKey(kCorvideKey, true, &problem);
  if (!key) {
    return platform::Status::failure("the clerks' settings cannot be written: " + problem);
  }
  std::vector<std::pair<std::string, RegistryData>> values = clerkValues(settings);
  // A folder that could not be read is not published as a guess either, nor left as it was.
  for (const auto& [name, why] : settings.unreadable) {
    if (key->valueExists(name)) {
      if (const auto deleted = key->deleteValue(name); !deleted) {
        return deleted;
      }
    }
  }
  std::erase_if(values,
                [&](const auto& value) { return settings.unreadable.contains(value.first); });
  if (const auto written = key->writeValues(values); !written) {
    return written;
  }
  // The group needs to pass the registry folder to reach the tree; the keys' own folders below
  // it stay 0700.
  struct stat info {};
  if (::stat(registry.root().c_str(), &info) == 0 && (info.st_mode & 0050) != 0050 &&
      info.st_uid == ::geteuid()) {
    ::chmod(registry.root().c_str(), (info.st_mode & 07777) | 0050);
  }
  return platform::Status::success();
}

std::vector<std::string> loadForTools(ServerSettings& settings) {
  ConverterTable ignored;
  const platform::Registry own = platform::Registry::machine();
  std::string problem;
  if (own.openKey(kCorvideKey, false, &problem)) {
    return loadSettings(own, settings, ignored);
  }
  const platform::Registry clerks(treeRoot(platform::Registry::systemRoot()));
  std::string clerksProblem;
  if (clerks.openKey(kCorvideKey, false, &clerksProblem)) {
    return loadSettings(clerks, settings, ignored);
  }
  // Neither: say what was tried (a fresh installation has no settings yet).
  std::vector<std::string> problems;
  if (!problem.empty()) {
    problems.push_back("the settings cannot be read: " + problem);
  }
  if (!clerksProblem.empty()) {
    problems.push_back("the clerks' settings cannot be read: " + clerksProblem);
  }
  loadSettings(own, settings, ignored);  // what a fresh installation runs with
  return problems;
}

}  // namespace clerk_settings
