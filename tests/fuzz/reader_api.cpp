// The reader's queries take account and file names from their caller, who may pass on what a
// web request gave. The input is an account name, a NUL, a file name, a NUL and a search
// text; every query runs over a small fixture mail root whose parent also holds a mailbox
// that must never be read. Each answer must be one JSON object or array, and none may show the text
// of the message outside the root.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main.cpp"

namespace {

const char s_outside_marker[] = "OUTSIDE-THE-ROOT";

struct fuzz_reader_env {
    std::string root;
};

void fuzz_put(const std::string& path, const char* text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(text, 1, strlen(text), f) != strlen(text) || fclose(f) != 0) {
        abort();
    }
}

fuzz_reader_env* fuzz_setup(void) {
    static fuzz_reader_env env;
    char tmpl[] = "/tmp/tw-fuzz-reader-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }
    std::string top = tmpl;
    env.root = top + "/mail";
    static const char* const dirs[] = {"/mail",           "/mail/alice", "/mail/alice/cur",
                                       "/mail/alice/new", "/mail/bob",   "/mail/bob/new",
                                       "/outside",        "/outside/cur"};
    for (const char* d : dirs) {
        if (mkdir((top + d).c_str(), 0700) != 0) {
            abort();
        }
    }
    fuzz_put(env.root + "/alice/cur/1700000001.P1Q1.localhost;2,S",
             "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: hello\r\n"
             "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nHi <http://example.test/a>\r\n");
    fuzz_put(env.root + "/alice/new/1700000002.P1Q2.localhost;2,",
             "From: =?UTF-8?Q?Caf=C3=A9?= <c@example.test>\r\nSubject: =?UTF-8?B?w6lsYW4=?=\r\n"
             "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
             "Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
             "<p>caf=C3=A9</p>\r\n--b--\r\n");
    fuzz_put(env.root + "/bob/new/1700000003.P1Q3.localhost;2,", "Subject: bob\n\nx\n");
    fuzz_put(top + "/outside/cur/1700000004.P1Q4.localhost;2,",
             "Subject: OUTSIDE-THE-ROOT\r\n\r\nOUTSIDE-THE-ROOT\r\n");
    return &env;
}

// The answer is one JSON object or array that never quotes the message outside the root.
void fuzz_check(const char* json) {
    if (json == nullptr) {
        return;
    }
    size_t len = strlen(json);
    while (len > 0 && (json[len - 1] == '\n' || json[len - 1] == ' ')) {
        len--;
    }
    bool object = len >= 2 && json[0] == '{' && json[len - 1] == '}';
    bool array = len >= 2 && json[0] == '[' && json[len - 1] == ']';
    if ((!object && !array) || strstr(json, s_outside_marker) != nullptr) {
        fprintf(stderr, "bad answer: %.300s\n", json);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_reader_env* env = fuzz_setup();
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string fields[3];
    size_t pos = 0;
    for (std::string& f : fields) {
        size_t nul = input.find('\0', pos);
        f = input.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
        pos = nul == std::string::npos ? input.size() : nul + 1;
    }
    const char* root = env->root.c_str();
    const char* account = fields[0].c_str();
    fuzz_check(mail_reader_read_file(root, account, fields[1].c_str()));
    fuzz_check(mail_reader_read(root, account, 1));
    fuzz_check(mail_reader_list(root, account, 3));
    fuzz_check(mail_reader_unread(root, account, 3));
    fuzz_check(mail_reader_search(root, account, fields[2].c_str(), 1, 3));
    fuzz_check(mail_reader_accounts(root));
    mail_reader_cleanup();
    return 0;
}
