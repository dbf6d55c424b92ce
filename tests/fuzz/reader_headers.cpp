// Header blocks are outside input: unfolding, encoded words with their charsets, the Date
// conversion and the MIME parameters (RFC 2231 sections, quoted and encoded names) must take
// any bytes, stay inside their buffers and give NUL-terminated fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "main.cpp"

// Runs the input through parse_headers as one header block, then passes the resulting fields on:
// the date to date_to_time, the content type to extract_boundary, mime_param and media_type, the
// subject to json_escape. The work record is allocated on the first call and reused, so each run
// overwrites its head text and releases its converters before returning. A broken bound or a
// missing NUL in a checked field aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static reader_work* w = static_cast<reader_work*>(calloc(1, sizeof(reader_work)));
    // Longer input is cut, not rejected, so the NUL below lands at index READER_HEAD_CHARS at
    // most.
    if (size > READER_HEAD_CHARS) {
        size = READER_HEAD_CHARS;
    }
    memcpy(w->head, data, size);
    w->head[size] = '\0';
    char from[READER_FROM_SIZE];
    char to[READER_TO_SIZE];
    char subject[READER_SUBJECT_SIZE];
    char date[READER_DATE_TEXT_SIZE];
    char type[READER_TOP_TYPE_SIZE];
    char encoding[READER_ENCODING_SIZE];
    char disposition[READER_MIME_HEADER_SIZE];
    // The last value follows the parity of the length, so both settings get tried: 10 bytes give
    // false, 11 give true.
    reader_headers h = {from,
                        sizeof from,
                        to,
                        sizeof to,
                        subject,
                        sizeof subject,
                        date,
                        sizeof date,
                        type,
                        sizeof type,
                        encoding,
                        sizeof encoding,
                        disposition,
                        sizeof disposition,
                        (size % 2) == 1};
    size_t off = 0;
    parse_headers(w, w->head, size, &h, &off);
    // The offset may equal size but not pass it; strnlen returning the full buffer size means no
    // NUL was found.
    if (off > size || strnlen(from, sizeof from) == sizeof from ||
        strnlen(subject, sizeof subject) == sizeof subject ||
        strnlen(date, sizeof date) == sizeof date) {
        abort();
    }
    (void)date_to_time(date);
    char boundary[READER_BOUNDARY_SIZE];
    (void)extract_boundary(type, boundary);
    static const char* const s_params[] = {"filename", "name", "charset", "boundary"};
    // Every name is looked up in both headers, so an absent parameter must also give a
    // non-negative result and a terminated value.
    for (const char* name : s_params) {
        char value[READER_ATTACH_NAME_SIZE];
        for (const char* header :
             {static_cast<const char*>(type), static_cast<const char*>(disposition)}) {
            if (mime_param(w, header, name, value, sizeof value) < 0 ||
                strnlen(value, sizeof value) == sizeof value) {
                abort();
            }
        }
    }
    char media[READER_MEDIA_TYPE_SIZE];
    media_type(type, media, sizeof media);
    char esc[READER_ESC_SUBJECT_SIZE];
    json_escape(subject, esc, sizeof esc);
    converters_release(&w->convs);
    return 0;
}
