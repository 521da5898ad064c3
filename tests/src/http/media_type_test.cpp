/*
 * Table test of http::charset_parameter, which picks the charset out of a Content-Type value or
 * gives nothing.
 */
#include "http/media_type.h"

#include <gtest/gtest.h>

namespace {

TEST(MediaType, CharsetParameter) {
    struct Case {
        const char* content_type;
        std::optional<std::string> charset;
    };
    // The parameter name is matched without regard to case, but its value keeps its case. The
    // first charset wins, quotes and backslash escapes are undone, and empty parameters are passed
    // over. An empty value, an open quote, a lacking type or semicolon, and a control or non-ASCII
    // byte give nothing.
    const Case cases[] = {
        {"application/json", std::nullopt},
        {"text/html; charset=gbk", "gbk"},
        {"text/html;charset=GBK;q=1", "GBK"},
        {"text/html; CharSet=\"utf-16le\"", "utf-16le"},
        {"text/plain; format=flowed; charset=\"a\\\"b\"", "a\"b"},
        {"text/plain; charset=latin1; charset=gbk", "latin1"},
        {"text/plain;; charset=gbk;", "gbk"},
        {"text/plain;\tcharset=gbk", "gbk"},
        {"", std::nullopt},
        {"text", std::nullopt},
        {"text/", std::nullopt},
        {"/html; charset=gbk", std::nullopt},
        {"text/html; charset", std::nullopt},
        {"text/html; charset=", std::nullopt},
        {"text/html; charset=\"gbk", std::nullopt},
        {"text/html charset=gbk", std::nullopt},
        {"text/html; charset=gbk\x01", std::nullopt},
        {"text/html; charset=gb\xC3\xA9k", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(http::charset_parameter(c.content_type), c.charset) << c.content_type;
    }
}

}  // namespace
