#pragma once

// The identity that locates the settings store (in the format of
// core/settings_format.h) and titles the message boxes.
// Set once, before the first window or settings object is created. The version
// comes from the project version in CMake.
namespace app_identity {
extern const char organizationName[];
extern const char organizationDomain[];
extern const char applicationName[];
extern const char version[];
} // namespace app_identity

void applyApplicationIdentity();
