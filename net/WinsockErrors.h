// Translation of errno values to the Winsock error numbers the server reports,
// so that administrators see the same error texts whatever the platform.
#pragma once

namespace qv {

constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINVAL = 10022;

// Winsock number for an errno value; values without a Winsock counterpart are
// returned unchanged.
int WinsockError(int errnoValue);

// The calling thread's last socket error, as a Winsock number (the
// WSAGetLastError of the socket layer).
int LastSocketError();
void SetLastSocketError(int winsockError);
// Records errno (translated) as the last socket error and returns it.
int RecordSocketErrno();

}  // namespace qv
