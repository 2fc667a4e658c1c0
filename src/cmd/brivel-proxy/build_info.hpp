// Build identity, fixed when the program is built.
#pragma once

namespace brivel::cmd {
extern const char* const kVersion;  // "v1.10.0"
extern const char* const kGitSHA;   // eight hex digits of the commit, or "unknown"
}  // namespace brivel::cmd
