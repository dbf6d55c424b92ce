// Header blocks are outside input: unfolding, encoded words and the Date conversion must
// take any bytes, stay inside their buffers and give NUL-terminated fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "main.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static reader_work* w = static_cast<reader_work*>(calloc(1, sizeof(reader_work)));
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
    reader_headers h = {from, sizeof from, to,   sizeof to,   subject,  sizeof subject,
                        date, sizeof date, type, sizeof type, encoding, sizeof encoding};
    size_t off = 0;
    parse_headers(w, w->head, size, &h, &off);
    if (off > size || strnlen(from, sizeof from) == sizeof from ||
        strnlen(subject, sizeof subject) == sizeof subject ||
        strnlen(date, sizeof date) == sizeof date) {
        abort();
    }
    (void)date_to_time(date);
    char boundary[READER_BOUNDARY_SIZE];
    (void)extract_boundary(type, boundary);
    char esc[READER_ESC_SUBJECT_SIZE];
    json_escape(subject, esc, sizeof esc);
    return 0;
}
