#pragma once

namespace corvanta {

// Keeps memory freed by large, short-lived structures (a workspace's stock read whole and
// parsed, rebuilt after every change) in the process instead of handing it back to the system
// at once: reading them again then costs no fresh page faults. Called first thing in main.
void keepFreedMemoryForReuse();

}  // namespace corvanta
