#include <gtest/gtest.h>

#include "http/peer_connections.hpp"

namespace sentrel::http {
namespace {

TEST(PeerConnections, EachPeerHoldsUpToTheBound) {
    PeerConnections peers(2);
    EXPECT_TRUE(peers.admit("127.0.0.2"));
    EXPECT_TRUE(peers.admit("127.0.0.2"));
    EXPECT_FALSE(peers.admit("127.0.0.2"));
    // Another address has a bound of its own; a refused connection counted nothing.
    EXPECT_TRUE(peers.admit("::1"));
    peers.release("127.0.0.2");
    EXPECT_TRUE(peers.admit("127.0.0.2"));
    EXPECT_FALSE(peers.admit("127.0.0.2"));
    for (int i = 0; i < 3; ++i) peers.release("127.0.0.2");
    EXPECT_TRUE(peers.admit("127.0.0.2"));
}

TEST(PeerConnections, ZeroSetsNoBound) {
    PeerConnections peers(0);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(peers.admit("127.0.0.1"));
}

}  // namespace
}  // namespace sentrel::http
