// The settings a build is made with, in one small file of their own: a build that differs only in
// them (another version text, another release key, a build that fails at start for rollback
// tests, one that hangs there) recompiles this file and links, nothing more.

#ifndef BREVANE_VERSION
#error "BREVANE_VERSION is set by the build"
#endif
#ifndef BREVANE_UPDATE_PUBLIC_KEYS
#define BREVANE_UPDATE_PUBLIC_KEYS ""
#endif
#ifndef BREVANE_UPDATE_URL
#define BREVANE_UPDATE_URL ""
#endif
#ifndef BREVANE_CRASH_AT_START
#define BREVANE_CRASH_AT_START 0
#endif

namespace brevane::cmd {

extern const char* const kVersion;
extern const char* const kBuiltinUpdateKeys;
extern const char* const kDefaultUpdateURL;
extern const bool kCrashAtStart;
extern const bool kHangAtStart;

const char* const kVersion = BREVANE_VERSION;
const char* const kBuiltinUpdateKeys = BREVANE_UPDATE_PUBLIC_KEYS;
const char* const kDefaultUpdateURL = BREVANE_UPDATE_URL;
// 1: the build fails at every start; 2: it hangs at every start, before it confirms itself.
const bool kCrashAtStart = BREVANE_CRASH_AT_START == 1;
const bool kHangAtStart = BREVANE_CRASH_AT_START == 2;

}  // namespace brevane::cmd
