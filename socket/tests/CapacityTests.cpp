// CSocket's additions for many clients and fast receiving, through the
// platform table: the listen backlog, the receive buffer size and GetData
// into a buffer that the caller keeps.

#include "TestSupport.h"

#include <optional>

using namespace sockettest;

namespace
{
class CapacityTest : public FakeWinsockTest
{
};
} // namespace

TEST_F(CapacityTest, ListenHandsOnTheBacklogProperty)
{
    struct Case
    {
        std::optional<std::int32_t> backlog; // none: left as it is
        std::int32_t reads;
        const char* call;
    };
    const Case cases[] = {
        {std::nullopt, 5, "listen 5"},
        {200, 200, "listen 200"},
        {SOMAXCONN, SOMAXCONN, "listen 2147483647"},
    };
    for (const auto& c : cases)
    {
        auto socket = CSocket::Create();
        if (c.backlog)
            socket->ListenBacklog(*c.backlog);
        EXPECT_EQ(socket->ListenBacklog(), c.reads);
        Fake().calls.clear();
        socket->Listen();
        EXPECT_EQ(Fake().calls.back(), c.call);
    }
}
