/*
 * Runs ParseTarget over two tables, one of addresses it accepts and one of addresses it refuses.
 * The first pins the URI, host and port together, the second the exact error text, so rewording an
 * error means changing its row here.
 */
#include "grpcconn/target.h"

#include <gtest/gtest.h>

namespace tarnwick::grpcconn {
namespace {

// Covers addresses without an endpoint too: they succeed with an empty URI, so success alone does
// not mean there is something to dial.
TEST(TargetTest, AcceptedAddressesMapToWhatTheClientDials) {
  struct Case {
    std::string address;
    std::string uri;
    std::string host;
    int port;
  };
  // The passthrough rows lose their scheme and get the one that suits the host, while the dns rows
  // keep the address unchanged, resolver included. The socket rows leave host empty and port 0.
  const Case cases[] = {
      {"localhost:5230", "dns:///localhost:5230", "localhost", 5230},
      {"notes.example.com:443", "dns:///notes.example.com:443",
       "notes.example.com", 443},
      {"127.0.0.1:5230", "ipv4:127.0.0.1:5230", "127.0.0.1", 5230},
      {"[::1]:5230", "ipv6:[::1]:5230", "::1", 5230},
      {"passthrough:///10.1.2.3:80", "ipv4:10.1.2.3:80", "10.1.2.3", 80},
      {"passthrough:///notes:1", "dns:///notes:1", "notes", 1},
      {"dns:///notes:65535", "dns:///notes:65535", "notes", 65535},
      {"dns://8.8.8.8/notes:5230", "dns://8.8.8.8/notes:5230", "notes", 5230},
      {"unix:///run/notes.sock", "unix:///run/notes.sock", "", 0},
      {"unix:relative.sock", "unix:relative.sock", "", 0},
      {"unix-abstract:notes", "unix-abstract:notes", "", 0},
      // No endpoint to dial: the channel then fails every call.
      {"", "", "", 0},
      {"localhost", "", "", 0},
      {"passthrough:///", "", "", 0},
  };
  for (const Case& c : cases) {
    Result<DialTarget> target = ParseTarget(c.address);
    // ASSERT ends the whole test at the first address that fails, before `target` is dereferenced
    // without a value; the EXPECTs below let the later rows run.
    ASSERT_TRUE(target.has_value())
        << c.address << ": " << target.error().text();
    EXPECT_EQ(target->uri, c.uri) << c.address;
    EXPECT_EQ(target->host, c.host) << c.address;
    EXPECT_EQ(target->port, c.port) << c.address;
  }
}

TEST(TargetTest, UnparsableAddressesFail) {
  struct Case {
    std::string address;
    std::string error;
  };
  // The row ending in \x7f would also fail as a port, so it shows that control characters are
  // checked first. Ports 0 and 65536 lie just outside the range, and -1 parses as a number before
  // the range refuses it.
  const Case cases[] = {
      {"local\nhost:5230",
       "invalid target \"local\\nhost:5230\": control character in address"},
      {"localhost:5230\x7f",
       "invalid target \"localhost:5230\\x7f\": control character in address"},
      {"localhost:0",
       "invalid target \"localhost:0\": port must be a number from 1 to 65535"},
      {"localhost:65536",
       "invalid target \"localhost:65536\": port must be a number from 1 to "
       "65535"},
      {"localhost:-1",
       "invalid target \"localhost:-1\": port must be a number from 1 to "
       "65535"},
      {"localhost:http",
       "invalid target \"localhost:http\": port must be a number from 1 to "
       "65535"},
      {"localhost:",
       "invalid target \"localhost:\": port must be a number "
       "from 1 to 65535"},
      {"[::1:5230", "invalid target \"[::1:5230\": missing ']' in address"},
      {"::1:5230", "invalid target \"::1:5230\": too many colons in address"},
  };
  for (const Case& c : cases) {
    Result<DialTarget> target = ParseTarget(c.address);
    ASSERT_FALSE(target.has_value()) << c.address;
    EXPECT_EQ(target.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tarnwick::grpcconn
