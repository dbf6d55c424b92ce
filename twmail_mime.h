// MIME structure of a stored message for the IMAP service: the tree of body parts with their
// header and body offsets, and the small readers that FETCH and SEARCH share over header
// fields (unfolding, structured values with parameters, addresses, encoded words) and over
// bodies (transfer decoding, charset conversion to UTF-8 through iconv). Everything works on
// a message in memory given as pointer and length; the tree is the only allocation and its
// size is bounded per message. Any thread; no state outside the caller's records.
#ifndef TWMAIL_MIME_H
#define TWMAIL_MIME_H

#include <cstddef>
#include <cstdint>

// ---- Limits -------------------------------------------------------------------------------------

// Nesting deeper than this (multiparts and attached messages together) is one opaque part,
// so a hostile message cannot make the parser recurse without bound.
constexpr int32_t TWMAIL_MIME_MAX_DEPTH = 64;
// Parts described per message; parts past this are left out of the tree.
constexpr int32_t TWMAIL_MIME_MAX_PARTS = 4096;
// A boundary is at most 70 characters; longer ones are kept cut and then never match.
constexpr size_t TWMAIL_MIME_BOUNDARY_SIZE = 80;
// Parameters of one structured field that are reported; the rest are dropped.
constexpr int32_t TWMAIL_MIME_MAX_PARAMS = 32;
// Addresses (group markers included) reported from one address field.
constexpr int32_t TWMAIL_MIME_MAX_ADDRS = 256;
// One unfolded header value kept for ENVELOPE, BODYSTRUCTURE and SEARCH; longer ones are cut.
constexpr size_t TWMAIL_MIME_FIELD_MAX_BYTES = 16384;

// ---- Enums --------------------------------------------------------------------------------------

// What a part holds, as far as the tree is concerned.
enum class twmail_mime_kind : int32_t {
    BASIC = 0,     // any leaf that is not text
    TEXT = 1,      // text/*: its body lines are counted
    MULTIPART = 2, // children are the parts between its boundaries
    MESSAGE = 3,   // message/rfc822 or message/global: one child, the attached message
};

// One entry of an address list.
enum class twmail_mime_addr_kind : int32_t {
    MAILBOX = 0,
    GROUP_START = 1, // name holds the group's display name
    GROUP_END = 2,
};

// ---- Records ------------------------------------------------------------------------------------

// One body part. Offsets are from the start of the message. The root (entry 0) is the whole
// message; the child of a MESSAGE part is the attached message, whose header is its own.
struct twmail_mime_part {
    uint64_t header_off;
    uint64_t header_len; // the header lines and the empty line that ends them
    uint64_t body_off;
    uint64_t body_len;
    uint64_t body_lines; // line feeds in the body (TEXT and MESSAGE parts; 0 for others)
    int32_t parent;      // -1 for the root
    int32_t first_child; // -1 when none
    int32_t next;        // next sibling, -1 when none
    int32_t depth;       // 0 for the root
    twmail_mime_kind kind;
    uint8_t is_opaque;     // nesting too deep or no room: described as application/octet-stream
    uint8_t is_in_digest;  // a child of multipart/digest: message/rfc822 when it has no type
    uint8_t has_no_header; // the part begins with its empty line
};

// The parts of one message in depth-first order. A zeroed record is an empty tree; free it
// with twmail_mime_free.
struct twmail_mime_tree {
    twmail_mime_part* parts; // owned (heap)
    int32_t count;
    int32_t cap;
};

// A token of a header value: pointer and length into a caller's buffer or the message.
struct twmail_mime_span {
    const char* p;
    size_t len;
};

// A structured field value (Content-Type, Content-Disposition) split into its main value
// and parameters. Quoted values are unquoted into the record's own scratch buffer.
struct twmail_mime_value {
    twmail_mime_span type;    // "text", "attachment"
    twmail_mime_span subtype; // "plain"; empty for a disposition
    int32_t param_count;
    twmail_mime_span names[TWMAIL_MIME_MAX_PARAMS];
    twmail_mime_span values[TWMAIL_MIME_MAX_PARAMS];
    char scratch[TWMAIL_MIME_FIELD_MAX_BYTES];
};

// One address or group marker; spans point into the caller's buffer.
struct twmail_mime_addr {
    twmail_mime_addr_kind kind;
    twmail_mime_span name;    // display name, unquoted; empty when none
    twmail_mime_span route;   // obsolete source route "@a,@b"; empty when none
    twmail_mime_span mailbox; // local part; empty when none
    twmail_mime_span host;    // domain; empty when none
};

struct twmail_mime_addr_list {
    int32_t count;
    twmail_mime_addr addrs[TWMAIL_MIME_MAX_ADDRS];
    char scratch[TWMAIL_MIME_FIELD_MAX_BYTES];
};

// ---- Structure ----------------------------------------------------------------------------------

// Builds the part tree of a message of len bytes. 0 with the tree filled, -1 on a null
// argument or when not even the root could be stored (tree left empty). Caller frees.
int32_t twmail_mime_parse(const char* msg, uint64_t len, twmail_mime_tree* out);
// Releases the parts and zeroes the record; null is ignored.
void twmail_mime_free(twmail_mime_tree* tree);
// The index of the n-th child (1-based) of a part, or -1.
int32_t twmail_mime_child(const twmail_mime_tree* tree, int32_t part, int32_t n);
// Length of the header block at the start of data (the empty line included); the whole
// length when no empty line ends it. *has_blank says whether one did.
uint64_t twmail_mime_header_len(const char* data, uint64_t len, uint8_t* has_blank);

// ---- Header fields ------------------------------------------------------------------------------

// Walks the fields of a header block: *pos is the cursor (start at 0). Gives 1 with the field
// name (without the colon) and its raw value (folds kept, leading blanks skipped), 0 at the
// end.
int32_t twmail_mime_field_next(const char* hdr, uint64_t hlen, uint64_t* pos,
                               twmail_mime_span* name, twmail_mime_span* value);
// Copies a raw value unfolded (line breaks removed, surrounding blanks trimmed) into out
// (out_size bytes, NUL-terminated, cut when longer). The length written.
size_t twmail_mime_unfold(twmail_mime_span value, char* out, size_t out_size);
// Finds the first field of that name (ASCII case ignored) and writes its unfolded value.
// The length written, or -1 when the header has no such field.
int64_t twmail_mime_field_get(const char* hdr, uint64_t hlen, const char* name, char* out,
                              size_t out_size);
// Splits an unfolded structured value ("type/subtype; a=b; c="d"") as the MIME rules read it,
// comments dropped. has_subtype: Content-Type (a slash is expected). 0, or -1 when the main
// value is missing or malformed (out then holds no parameters).
int32_t twmail_mime_value_parse(const char* text, size_t len, uint8_t has_subtype,
                                twmail_mime_value* out);
// Reads an address list (From, To, Cc...) with groups, quoted names unquoted and comments
// dropped. Entries that cannot be read are skipped; out->count may be 0.
void twmail_mime_addr_parse(const char* text, size_t len, twmail_mime_addr_list* out);

// ---- Decoding -----------------------------------------------------------------------------------

// Decodes the RFC 2047 encoded words of an unfolded header value to UTF-8 (blanks between
// adjacent encoded words dropped; unknown charsets kept as their raw word). The length
// written into out (out_size bytes, NUL-terminated, cut when longer).
size_t twmail_mime_decode_words(const char* text, size_t len, char* out, size_t out_size);
// Decodes a body in the named transfer encoding (base64, quoted-printable; anything else is
// copied). out needs len bytes; the length written.
size_t twmail_mime_decode_transfer(const char* encoding, size_t enc_len, const char* in, size_t len,
                                   char* out);
// Converts text in charset to UTF-8 into a heap buffer (*out, caller frees). Text already in
// UTF-8 or US-ASCII, and text in a charset iconv does not know, is copied as it is.
// The length written, or -1 when memory ran out.
int64_t twmail_mime_to_utf8(const char* charset, size_t charset_len, const char* in, size_t len,
                            char** out);
// Folds UTF-8 text to lower case in place, so equal words compare equal byte for byte: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic capitals (each keeps its length in bytes);
// other characters and broken sequences stay as they are.
void twmail_mime_fold_case(char* text, size_t len);
// 1 when the charset name is one SEARCH accepts as UTF-8 or a subset of it.
uint8_t twmail_mime_charset_is_utf8(const char* charset, size_t len);

#endif
