// The unpair statements already carried out, kept beside the trusted list so that a captured copy never unpairs a phone again.
#pragma once

#include "Tamzil_Host/Identity/IdentityLog.hpp"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamzil::identity {

// An unpair statement carries no nonce or time, so each one carried out is remembered by its
// digest in a file of the host's own (one lowercase hex SHA-256 a line, oldest first), and a
// copy of it is refused after a re-pair too. Used on the trusted list's lane only (one thread
// at a time); read there at its first use, written there atomically once the revocation that
// used it is written. The last maxKept digests are kept, the oldest dropped.
class UsedUnpairStatements {
public:
    static constexpr const char* fileName = "used_unpair_statements";
    static constexpr std::size_t maxKept = 1000;
    // What the file may hold: maxKept lines of 64 hex digits, with room to spare.
    static constexpr std::size_t maxFileBytes = 128 * 1024;

    // The file could not be read now (not its damage): the unpair is not made, and the next one reads it again.
    class StoreError : public std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    UsedUnpairStatements(std::filesystem::path file, IdentityLog log);

    // Of the statement and the signature's r half: its s half can be flipped (n - s) into another
    // valid signature of the same statement, r cannot.
    static std::string digestOf(std::string_view statement, std::string_view rawSignature);

    // Throws StoreError when the file cannot be read. A damaged file (not a regular file, too
    // large, a line that is no digest) is moved aside with an error line, and no digest is known
    // from it: a statement used before it was damaged could unpair a re-paired phone once more.
    bool contains(const std::string& digest);
    // Adds the digest and writes the file. A write that fails is logged: the digest is still
    // known here, and the file gets it with the next write that succeeds.
    void record(const std::string& digest);

private:
    void ensureRead();
    std::optional<std::deque<std::string>> readFile();
    void setAside(const std::string& reason);
    [[noreturn]] void refuse(const std::string& what, const std::string& detail) const;

    const std::filesystem::path file_;
    const IdentityLog log_;
    bool read_ = false;
    std::deque<std::string> order_;
    std::set<std::string, std::less<>> known_;
};

}  // namespace tamzil::identity
