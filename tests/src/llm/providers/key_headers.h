// Checks which key header a request to a provider carried; header only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/http_server.h"

namespace test_support {

// Exactly the one key header named (with that value), or none when header is null.
inline void expect_key_header(const HttpRequest& request, const char* header, const char* value) {
    for (const char* name : {"Authorization", "x-api-key"}) {
        const std::string* sent = request.header(name);
        if (header != nullptr && std::string_view(name) == header) {
            ASSERT_NE(sent, nullptr) << name;
            EXPECT_EQ(*sent, value);
        } else {
            EXPECT_EQ(sent, nullptr) << name;
        }
    }
}

}  // namespace test_support
