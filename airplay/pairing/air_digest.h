// HTTP Digest authentication of senders while a password is set.
#pragma once

#include <string>
#include <string_view>

namespace bd_air {

// The value of `name` (such as "nonce=") in an Authorization value, without its quotes.
std::string_view digest_field(std::string_view header, std::string_view name);

// 0 when the Authorization value answers `nonce` (the one last issued on this connection) for
// the password, method and path; -1 otherwise.
int check_digest(std::string_view authorization, std::string_view method, std::string_view path,
                 const std::string& password, const std::string& nonce);

// A fresh nonce: 32 upper-case hexadecimal digits.
std::string make_nonce();

}  // namespace bd_air
