#pragma once

// The identity that locates the settings store and titles the message boxes.
// Set once, before the first window or settings object is created.
namespace appIdentity {
extern const char organizationName[];
extern const char organizationDomain[];
extern const char applicationName[];
extern const char version[];
} // namespace appIdentity

void applyApplicationIdentity();
