// Self-registration: one table of registry keys and values, with their removal rules, serves both
// DllRegisterServer and DllUnregisterServer.
#pragma once

#include "module/S3Module.h"
#include "server/ServerTable.h"

#include <optional>
#include <string>

namespace tarven {

// The texts put into the registry content in place of %MODULE%, %DESCRIPTION%, %INFOTIP% and
// %PROJECTNAME% (%CLSID% is each class's own identifier). A text that could not be read is
// absent: registration that needs it fails before it writes anything.
struct Replacements {
    std::optional<std::wstring> module;        // full path of the module file
    std::optional<std::wstring> description;   // string 104
    std::optional<std::wstring> infoTip;       // string 102
    std::optional<std::wstring> projectName;   // string 100
};

// Reads the module's path and its strings 100, 102 and 104 from `instance`.
Replacements LoadReplacements(HINSTANCE instance) noexcept;

// Runs the registry content of every class, in class-table order, in registration or removal
// mode. The first failure stops it and is returned. Removal needs only the identifiers, never the
// texts, so a module whose strings are missing can still be unregistered.
HRESULT ApplyRegistration(const Replacements& values, bool registering) noexcept;

// DllRegisterServer and DllUnregisterServer with the module's data and the notifications that
// follow: the association-change broadcast always, and on operating system version 5.1 the
// refresh of open views (registration) or the removal of the root (unregistration).
HRESULT RegisterServer(const CS3Module& module, const Replacements& values,
                       RefreshOpenViewsFn refreshOpenViews) noexcept;
HRESULT UnregisterServer(const CS3Module& module, const Replacements& values) noexcept;

}  // namespace tarven
