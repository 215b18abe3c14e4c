#pragma once

#include "TamzilProto/MessageDecoding.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tamzil::testing {

// Drives whole schema files through reflection: fills every field of every message
// away from its default and checks that the wire form survives a round trip.
// What one proto file must declare: its package and how many types it holds.
struct PackageShape {
    const google::protobuf::FileDescriptor* file;
    std::string package;
    int messages;
    int enums;
};

class SchemaSampler {
public:
    // Sets every field: scalars to non-default values (negative int32, 64-bit-wide
    // int64, undeclared enum numbers, multi-byte text, bytes with NUL and 0xFF),
    // optional scalars to a present zero, repeated fields and maps to two elements
    // one of which is empty, nested messages down to a small depth. `oneofChoice`
    // picks which member of each oneof is set, modulo its member count.
    static void fillEveryField(google::protobuf::Message& message, int oneofChoice = 0);

    // The message types that a file declares, nested ones included, map entries left out.
    static std::vector<const google::protobuf::Descriptor*> messagesOf(const google::protobuf::FileDescriptor& file);
    static int enumCountOf(const google::protobuf::FileDescriptor& file);

    // Encodes, decodes (as the host does) and encodes again: expects equal messages
    // and identical bytes.
    static void expectRoundTrip(const google::protobuf::Message& message);

    // For every message of the file: the default encodes to nothing and nothing decodes
    // to it; a fully filled instance (one per oneof member) round-trips; an unknown
    // field survives decoding and is written back after the known ones.
    static void expectEveryMessageRoundTrips(const google::protobuf::FileDescriptor& file);

    // Checks the package name and type counts, then every message's round trip.
    static void expectPackage(const PackageShape& shape);

private:
    static void fill(google::protobuf::Message& message, int oneofChoice, int depth);
};

// Bytes written as a list of numbers, for comparing exact wire forms.
std::string wireBytes(std::initializer_list<unsigned> bytes);

// An int32 of -1 on the wire: sign-extended to ten bytes, not zigzag.
inline const std::string minusOneVarint = wireBytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

// Decodes bytes that must decode, through the host's one decoding entry point.
template <typename T>
T decoded(const std::string& bytes) {
    return tamzil::proto::decode<T>(bytes);
}

}  // namespace tamzil::testing
