#pragma once

#include <cstdint>
#include <string>

#include "platform/registry.h"

// Registry access by one path string: the part after the last backslash is the value name,
// the part up to it the key ("SOFTWARE\Vantrel\Ostrel\SmtpServer"). Keys are opened, and
// created when missing, under the root; 0 stands for HKEY_LOCAL_MACHINE, the only root
// the machine-wide store holds.
using HKEY = std::uintptr_t;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;

// Empty when the value (or the key) is missing.
std::string RegReadString(const platform::Registry& registry, HKEY root, const std::string& path);
// The integer value, non-zero meaning true; defaultValue when it is missing.
bool RegReadBool(const platform::Registry& registry, HKEY root, const std::string& path,
                 bool defaultValue);
// The 32-bit integer value; defaultValue when it is missing or not an integer.
std::uint32_t RegReadInteger(const platform::Registry& registry, HKEY root, const std::string& path,
                             std::uint32_t defaultValue);
// False when the key could not be opened or the value not written.
bool RegWriteString(const platform::Registry& registry, HKEY root, const std::string& path,
                    const std::string& text);
bool RegWriteBool(const platform::Registry& registry, HKEY root, const std::string& path,
                  bool value);
bool RegWriteInteger(const platform::Registry& registry, HKEY root, const std::string& path,
                     std::uint32_t value);

// What the running instance made of a hand-over.
struct ForwardReport {
  bool answered = false;     // its window handled the message
  std::intptr_t result = 0;  // the handler's result
  std::string problem;       // why it did not answer
};

// Hands argument to the running instance: finds its window (class, and title when not
// empty) and sends it argument as WM_COPYDATA (dwData 0, the bytes and a zero byte),
// waiting until it has been handled. False when there is no such window; true when there
// is one, even if it did not answer in time (report says so), because then another
// instance must not start either.
bool ForwardToRunningInstance(const std::string& className, const std::string& title,
                              const std::string& argument, ForwardReport* report = nullptr);
