/*
 * Builds the policy text for one page: fixed directives into which the page's own script and style
 * hashes are spliced.
 */
#include "app_context/content_policy.h"

namespace app_context {

namespace {

std::string sources(std::string_view self, std::string_view hashes) {
    std::string out(self);
    // Without hashes no blank is added, and the source list stays just 'self'.
    if (!hashes.empty()) {
        out += ' ';
        out += hashes;
    }
    return out;
}

}  // namespace

std::string content_security_policy(const PageEntry& page) {
    // data: images: the pages' empty "data:," icon.
    return "default-src 'none'; script-src " + sources("'self'", page.script_hashes) + "; style-src " +
           sources("'self'", page.style_hashes) +
           "; img-src 'self' data:; font-src 'self'; connect-src 'self'; media-src 'self' blob:; "
           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";
}

}  // namespace app_context
