#pragma once
// Socket activation: the service manager (systemd with harbseal.socket) opens the
// listening socket itself and starts the agent at the first connection, passing
// the socket as descriptor 3 with LISTEN_PID set to the agent's process id and
// LISTEN_FDS to the number of descriptors passed.
#include <Poco/Net/ServerSocket.h>

#include <optional>

namespace harbseal {

// The listening socket passed to this process, or none when LISTEN_PID does not
// name this process or LISTEN_FDS is unset. LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed from the environment either way, so that a program the
// agent starts does not take them for its own. Throws std::runtime_error when the
// variables name this process but do not pass exactly one listening TCP socket.
std::optional<Poco::Net::ServerSocket> passedListeningSocket();

}  // namespace harbseal
