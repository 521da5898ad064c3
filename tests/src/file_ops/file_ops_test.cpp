/*
 * Table test of file_ops::names_base_folder: true for the empty path and for lone dots among
 * slashes, false once a segment is a name, `..`, a space or a backslash.
 */
#include "file_ops/file_ops.h"

#include <gtest/gtest.h>

namespace {

TEST(FileOps, NamesTheBaseFolderOnlyForDotsAndSlashes) {
    struct Case {
        const char* relative;
        bool base;
    };
    const Case cases[] = {
        {"", true},     {".", true},      {"./", true},    {"./.", true},  {".//./", true}, {"a", false},
        {"./a", false}, {"a/.", false},   {".a", false},   {"..", false},  {" ", false},    {"\\", false},
    };
    for (const Case& c : cases) EXPECT_EQ(file_ops::names_base_folder(c.relative), c.base) << '"' << c.relative << '"';
}

}  // namespace
