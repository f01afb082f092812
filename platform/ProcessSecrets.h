#pragma once
// Keeping secrets out of what the process leaves behind: core dumps, other
// processes' debuggers, swap, freed memory.
#include <string>

namespace harbseal {

// Made once at start, before any key is decoded: the process is not dumpable (no
// core file, no ptrace by the user's other processes, /proc/PID/mem for root only),
// and OpenSSL keeps the private parts of keys (the decoded keys the PKCS#12 cache
// holds among them) in its secure heap, which is locked in memory (mlock) and left
// out of core dumps (MADV_DONTDUMP).
void protectProcessSecrets();

// Overwrites the text's bytes (including any spare capacity) before it is freed.
void wipe(std::string& text);

}  // namespace harbseal
