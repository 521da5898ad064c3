/*
 * Extracts the charset from a Content-Type value. charset_parameter drives a forward-only reader
 * whose methods consume matched text from the front, so the order of its calls spells out the
 * grammar. The whole value must parse: a syntax error gives none even when a charset was read
 * before it.
 */
#include "http/media_type.h"

#include "utils/text.h"

namespace http {

namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads the media type's text from the front of rest.
class MediaTypeReader {
public:
    explicit MediaTypeReader(std::string_view text) : rest_(text) {}

    void skip_blanks() {
        while (!rest_.empty() && is_blank(rest_.front())) rest_.remove_prefix(1);
    }
    bool at(char c) const { return !rest_.empty() && rest_.front() == c; }
    bool take(char c) {
        if (!at(c)) return false;
        rest_.remove_prefix(1);
        return true;
    }
    std::optional<std::string> token() {
        std::size_t length = 0;
        while (length < rest_.size() && is_token_char(rest_[length])) ++length;
        // Nothing is consumed when no token character is in front.
        if (length == 0) return std::nullopt;
        std::string read(rest_.substr(0, length));
        rest_.remove_prefix(length);
        return read;
    }
    // A quoted string with its backslash escapes undone.
    std::optional<std::string> quoted() {
        // Without an opening quote nothing is consumed, so the caller can still try token() at the
        // same place.
        if (!take('"')) return std::nullopt;
        std::string read;
        while (!rest_.empty()) {
            const char c = rest_.front();
            rest_.remove_prefix(1);
            if (c == '"') return read;
            if (c == '\\') {
                if (rest_.empty()) return std::nullopt;
                read.push_back(rest_.front());
                rest_.remove_prefix(1);
            } else {
                read.push_back(c);
            }
        }
        // A missing closing quote has used up all the text, so the caller's fallback to token()
        // fails too and the value is rejected.
        return std::nullopt;
    }
    bool done() const { return rest_.empty(); }

private:
    // A view into the caller's text, which must outlive the reader.
    std::string_view rest_;
};

}  // namespace

std::optional<std::string> charset_parameter(std::string_view content_type) {
    for (const char c : content_type) {
        // Bytes from 0x80 up are negative where char is signed and above 0x7E where it is not; the
        // two comparisons reject them either way.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    MediaTypeReader reader(content_type);
    reader.skip_blanks();
    if (!reader.token() || !reader.take('/') || !reader.token()) return std::nullopt;
    std::optional<std::string> charset;
    for (;;) {
        reader.skip_blanks();
        if (reader.done()) return charset;
        if (!reader.take(';')) return std::nullopt;
        reader.skip_blanks();
        // Accepts a trailing semicolon, as in "text/html;".
        if (reader.done()) return charset;
        if (reader.at(';')) continue;  // an empty parameter
        auto name = reader.token();
        if (!name || !reader.take('=')) return std::nullopt;
        auto value = reader.quoted();
        if (!value) value = reader.token();
        if (!value) return std::nullopt;
        // The first charset wins: 'text/html; charset="utf-8"; charset=x' gives utf-8. Later
        // parameters are still parsed, so a malformed one turns the result into none.
        if (!charset && utils::equal_ignoring_ascii_case(*name, "charset")) charset = std::move(*value);
    }
}

}  // namespace http
