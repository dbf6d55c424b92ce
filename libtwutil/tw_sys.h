// The system headers for descriptors, files and socket addresses, so a module that uses
// read/close/fstat on its files or sockaddr records includes this one header and never the
// system's own. Calls whose meaning differs between systems go through tw_platform.h.
#ifndef TW_SYS_H
#define TW_SYS_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <unistd.h>
// Flags the Windows C runtime does not know: tw_file_open and tw_beneath_open take them
// (no links to refuse beyond reparse points, no exec to close on, files never block).
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x01000000
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x02000000
#endif
#include <cerrno>
#include <cstddef>
#include <pthread.h>
#ifndef ESTALE
#define ESTALE 116 // a network file system's stale handle; Windows reports none
#endif
#ifndef PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#define PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP PTHREAD_RECURSIVE_MUTEX_INITIALIZER
#endif
// The GNU C library's searches, which the Windows C runtime lacks (tw_platform_win.cpp).
void* memmem(const void* hay, size_t hay_len, const void* needle, size_t needle_len);
void* memrchr(const void* s, int c, size_t n);
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#endif
