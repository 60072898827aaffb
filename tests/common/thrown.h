// The message of what a call throws, for tests that check the text of an
// error.
#pragma once

#include <exception>
#include <string>

namespace qvtest {

// The message of the exception `call` throws; empty when it returns.
template <typename Call>
std::string thrown(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace qvtest
