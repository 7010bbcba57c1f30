// Reading "jack_lsp -c": which ports are listed and what each is connected to.
#include "protocol/port_graph.hpp"

#include <gtest/gtest.h>

namespace vantle::protocol {
namespace {

using Listing = std::map<std::string, std::vector<std::string>>;

TEST(PortConnections, EachListedPortWithWhatIsConnectedToIt) {
  EXPECT_EQ(parse_port_connections("egress-x:input_1\n   desk:main_relay_line_1\n   other:out\negress-x:input_2\n\n"),
            (Listing{{"egress-x:input_1", {"desk:main_relay_line_1", "other:out"}}, {"egress-x:input_2", {}}}));
  // Carriage returns, tabs and stray indented lines before the first port.
  EXPECT_EQ(parse_port_connections("\tstray\r\nsystem:capture_1\r\n\tdesk:in \r\n"),
            (Listing{{"system:capture_1", {"desk:in"}}}));
  EXPECT_TRUE(parse_port_connections("").empty());
}

}  // namespace
}  // namespace vantle::protocol
