// Protocol Buffers wire bytes and gRPC message framing, written and read by
// hand for the benchmark's fake note server and its bare floor client, which
// use no protobuf or gRPC library. Only what the two RPCs need: string
// fields of length-delimited type, and the 5-byte gRPC message prefix.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_BENCH_WIRE_H_
#define TARNWICK_BENCH_WIRE_H_

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::bench {

// Appends string field `field` holding `value` to `message`.
void AppendStringField(std::string& message, int field, std::string_view value);

// The value of the first string field `field` of `message`; nothing if the
// message holds none or does not parse.
std::optional<std::string_view> StringField(std::string_view message,
                                            int field);

// `message` with the gRPC prefix: no compression, 4-byte big-endian length.
std::string GrpcFrame(std::string_view message);

// The message of a whole gRPC-framed `body`; nothing if it is not one
// uncompressed message.
std::optional<std::string_view> GrpcMessage(std::string_view body);

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_WIRE_H_
