/*
 * Registry helpers that take one path string, split it at its last backslash into key and value
 * name, and open the key through platform::Registry. They then read or write the value. Reads fall
 * back to a default or an empty text, and writes return false, when the root is neither 0 nor
 * HKEY_LOCAL_MACHINE, the path has no backslash, or the key does not open. The file also hands an
 * argument to an already running instance by finding its window and sending WM_COPYDATA with a
 * timeout.
 */
#include "ostrel/regtools.h"

#include <chrono>
#include <optional>

#include "platform/winmsg.h"

namespace {

// A hand-over is one short handler; this only bounds a running instance that hangs.
constexpr std::chrono::seconds kForwardTimeout{10};

struct ValuePath {
  std::string key;
  std::string name;
};

// Root 0 and HKEY_LOCAL_MACHINE are accepted alike; any other root yields no path, so every Reg*
// call on it reads the default or fails to write.
std::optional<ValuePath> splitPath(HKEY root, const std::string& path) {
  if (root != 0 && root != HKEY_LOCAL_MACHINE) {
    return std::nullopt;
  }
  const std::size_t slash = path.rfind('\\');
  if (slash == std::string::npos) {
    return std::nullopt;
  }
  // The key keeps its trailing backslash: "Key\Sub\Name" splits into "Key\Sub\" and "Name".
  return ValuePath{path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::optional<platform::RegistryKey> openKey(const platform::Registry& registry, HKEY root,
                                             const std::string& path, std::string& name) {
  const auto split = splitPath(root, path);
  if (!split) {
    return std::nullopt;
  }
  // The name is handed out through the parameter because the returned key carries only the opened
  // key.
  name = split->name;
  return registry.openKey(split->key, true);
}

}  // namespace

std::string RegReadString(const platform::Registry& registry, HKEY root, const std::string& path) {
  std::string name;
  const auto key = openKey(registry, root, path, name);
  // Both a key that does not open and a missing value give an empty string; readValue then turns
  // that into the setting's default.
  return key ? key->readString(name).value_or(std::string()) : std::string();
}

bool RegReadBool(const platform::Registry& registry, HKEY root, const std::string& path,
                 bool defaultValue) {
  std::string name;
  const auto key = openKey(registry, root, path, name);
  if (!key) {
    return defaultValue;
  }
  const auto value = key->readInteger(name);
  // Any non-zero integer counts as true, so a stored 2 reads as true.
  return value ? *value != 0 : defaultValue;
}

std::uint32_t RegReadInteger(const platform::Registry& registry, HKEY root, const std::string& path,
                             std::uint32_t defaultValue) {
  std::string name;
  const auto key = openKey(registry, root, path, name);
  return key ? key->readInteger(name).value_or(defaultValue) : defaultValue;
}

bool RegWriteInteger(const platform::Registry& registry, HKEY root, const std::string& path,
                     std::uint32_t value) {
  std::string name;
  auto key = openKey(registry, root, path, name);
  return key && key->writeInteger(name, value).ok();
}

bool RegWriteString(const platform::Registry& registry, HKEY root, const std::string& path,
                    const std::string& text) {
  std::string name;
  auto key = openKey(registry, root, path, name);
  return key && key->writeString(name, text).ok();
}

bool RegWriteBool(const platform::Registry& registry, HKEY root, const std::string& path,
                  bool value) {
  std::string name;
  auto key = openKey(registry, root, path, name);
  // A bool is stored as an integer of exactly 1 or 0, which RegReadBool reads back as non-zero or
  // zero.
  return key && key->writeInteger(name, value ? 1 : 0).ok();
}

bool ForwardToRunningInstance(const std::string& className, const std::string& title,
                              const std::string& argument, ForwardReport* report) {
  const platform::WindowHandle window = platform::findWindow(className, title);
  if (window == 0) {
    return false;
  }
  // The receiver brings its window to the front when it handles the hand-over.
  const std::string block = argument + '\0';
  platform::COPYDATASTRUCT copyData;
  copyData.dwData = 0;
  copyData.cbData = static_cast<std::uint32_t>(block.size());
  copyData.lpData = block.data();
  // The block lives until this call returns, which is after the receiver has handled the message
  // or the timeout has passed.
  const auto outcome =
      platform::sendMessageTimeout(window, platform::WM_COPYDATA, 0,
                                   reinterpret_cast<std::intptr_t>(&copyData), kForwardTimeout);
  // Only a window that vanished counts as "no instance"; a timeout or other failure still returns
  // true, with the report telling why.
  if (outcome.status == platform::SendStatus::NoWindow) {
    return false;  // it closed in the meantime
  }
  if (report != nullptr) {
    report->answered = outcome.status == platform::SendStatus::Answered;
    report->result = outcome.result;
    report->problem = outcome.problem;
  }
  return true;
}
