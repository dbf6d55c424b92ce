// Small helpers shared by the fuzz targets: one private temporary directory per process,
// file writing, emptying a directory between runs, and a check that nothing was made
// outside the directories a target expects (a path that escaped its root shows up there).
#ifndef TW_FUZZ_UTIL_H
#define TW_FUZZ_UTIL_H

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "twmail_auth_internal.h"

// Directories made by fuzz_temp_dir, removed when the fuzzer exits normally; a crash leaves
// them for a look at what the run wrote.
struct fuzz_temp_list {
    char dirs[4][256];
};

inline fuzz_temp_list* fuzz_temp_dirs(void) {
    static fuzz_temp_list list;
    return &list;
}

inline void fuzz_remove_temp_dirs(void) {
    std::error_code ec;
    for (const char* d : fuzz_temp_dirs()->dirs) {
        if (d[0] != '\0') {
            std::filesystem::remove_all(d, ec);
        }
    }
}

// A private directory made once per process (mkdtemp) under the platform's temporary
// directory.
inline std::string fuzz_temp_dir(const char* tag) {
    std::string tmpl = std::string(tw_get_temp_dir()) + "/tw-fuzz-" + tag + "-XXXXXX";
    char* d = mkdtemp(&tmpl[0]);
    if (d == nullptr) {
        abort();
    }
    fuzz_temp_list* list = fuzz_temp_dirs();
    for (char* slot : list->dirs) {
        if (slot[0] == '\0') {
            if (slot == list->dirs[0]) {
                atexit(fuzz_remove_temp_dirs);
            }
            // A cut path must never be removed: it would name some other directory.
            if (tw_str_copy(slot, sizeof list->dirs[0], d) != 0) {
                slot[0] = '\0';
            }
            break;
        }
    }
    return std::string(d);
}

// Every log line is formatted (so the cleaning of peer text runs on fuzzed bytes) and then
// thrown away, or written to the file named by TW_FUZZ_LOG when a run is being studied.
inline void fuzz_quiet_log(void) {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    const char* path = getenv("TW_FUZZ_LOG");
    (void)tw_log_set_file(path != nullptr ? path : "/dev/null");
    tw_log_set_level(TW_LOG_TRACE);
}

inline bool fuzz_write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

inline bool fuzz_write_file(const std::string& path, const std::string& text) {
    return fuzz_write_file(path, text.data(), text.size());
}

// Writes an accounts file listing each of users (a null-terminated list) with the password
// "secret" and loads it into *auth; aborts when that fails.
inline void fuzz_make_accounts(const std::string& path, const char* const* users,
                               twmail_auth** auth) {
    char hash[TWMAIL_AUTH_HASH_HEX_SIZE];
    if (twmail_auth_hash_password("secret", hash, sizeof hash) != 0) {
        abort();
    }
    std::string text;
    for (const char* const* u = users; *u != nullptr; u++) {
        text += std::string(*u) + ":" + hash + "\n";
    }
    if (!fuzz_write_file(path, text) || twmail_auth_init(auth, path.c_str()) != 0) {
        abort();
    }
}

// Removes everything below dir, keeping dir itself.
inline void fuzz_empty_dir(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove_all(e.path(), ec);
    }
}

// Aborts (a finding) when dir holds an entry not named in allowed (null-terminated list).
inline void fuzz_expect_only(const std::string& dir, const char* const* allowed) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        bool ok = false;
        for (const char* const* a = allowed; *a != nullptr; a++) {
            ok = ok || strcmp(*a, e->d_name) == 0;
        }
        if (!ok) {
            fprintf(stderr, "unexpected entry %s/%s: a path left its root\n", dir.c_str(),
                    e->d_name);
            abort();
        }
    }
    closedir(d);
}

// The bytes of a session with runs written short, so a small input can reach the limits of
// long lines and large literals: 0xFE, a count byte n and a byte c stand for (n + 1) * 512
// copies of c.
inline std::string fuzz_expand(const uint8_t* data, size_t size) {
    constexpr uint8_t run_mark = 0xfe;
    constexpr size_t run_unit_bytes = 512;
    std::string out;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == run_mark && i + 2 < size) {
            out.append((static_cast<size_t>(data[i + 1]) + 1) * run_unit_bytes,
                       static_cast<char>(data[i + 2]));
            i += 2;
        } else {
            out.push_back(static_cast<char>(data[i]));
        }
    }
    return out;
}

// Largest piece of a session written to the socket before the service reads.
constexpr size_t FUZZ_SOCKET_PIECE_BYTES = 8192;
// Sessions are sent again in small pieces only up to this size: each piece costs a round of
// system calls, and the long runs add no new boundaries to try.
constexpr size_t FUZZ_SPLIT_MAX_BYTES = 16UL * 1024;

// Writes the next piece of [*p, end) to peer and advances *p past what the socket took: up
// to FUZZ_SOCKET_PIECE_BYTES, or with small_pieces set 1 to 13 bytes as round goes on.
inline void fuzz_send_piece(int peer, const char** p, const char* end, size_t round,
                            uint8_t small_pieces) {
    size_t piece = static_cast<size_t>(end - *p);
    size_t max = small_pieces ? 1 + round % 13 : FUZZ_SOCKET_PIECE_BYTES;
    if (piece > max) {
        piece = max;
    }
    ssize_t n = send(peer, *p, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
        *p += n;
    }
}

// Bytes waiting to be read on fd (0 for a closed slot).
inline int32_t fuzz_unread(int fd) {
    int n = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Reads what the service sent to the peer end of a socket pair, appending it to transcript
// when one is given; with TW_FUZZ_ECHO set it is also shown on stderr, to see what a run did.
inline void fuzz_drain_peer(int peer, std::string* transcript = nullptr) {
    static const bool echo = getenv("TW_FUZZ_ECHO") != nullptr;
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        if (echo) {
            (void)fwrite(buf, 1, static_cast<size_t>(n), stderr);
        }
        if (transcript != nullptr) {
            transcript->append(buf, static_cast<size_t>(n));
        }
    }
}

// Aborts when two transcripts of the same input, sent in different pieces, differ.
inline void fuzz_expect_same(const std::string& whole, const std::string& pieces) {
    if (whole == pieces) {
        return;
    }
    size_t at = 0;
    while (at < whole.size() && at < pieces.size() && whole[at] == pieces[at]) {
        at++;
    }
    size_t from = at > 200 ? at - 200 : 0;
    fprintf(stderr, "replies differ at byte %zu\n--- whole:\n%s\n--- in pieces:\n%s\n", at,
            whole.substr(from, 400).c_str(), pieces.substr(from, 400).c_str());
    abort();
}

#endif
