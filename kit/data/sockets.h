// The TCP sockets of this process, told by /proc where the system has one
// (Linux), so that a connection's own can be ended under its driver: a
// driver blocked on one then returns at once with the connection gone.
// Elsewhere none are found, and a call is interrupted or left behind, never
// cut.
//
// Needs no Qt.
#pragma once

#include <vector>

namespace kit {

// A TCP socket of this process, by descriptor and identity (so that one
// closed and its number reused is told apart).
struct TSocketId {
    int fd;
    unsigned long long inode;
};
// Whether sockets can be told and ended here (Linux).
bool SocketsCanBeCut();
// The process's TCP sockets; none where they cannot be told.
std::vector<TSocketId> TcpSockets();
// Those of TcpSockets() that are not in before: what a login opened.
std::vector<TSocketId> OpenedSince(const std::vector<TSocketId>& before);
// Ends each socket still open as it was, both ways.
void ShutDown(const std::vector<TSocketId>& sockets);

} // namespace kit
