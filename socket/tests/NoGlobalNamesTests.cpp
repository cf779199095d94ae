// A program on a framework that has global names of its own (a CSocket, a
// TaggedValue, a StateClosed) defines SOCKET_LAYER_NO_GLOBAL_NAMES: both its
// names and the layer's, under socket_layer, are in use in one translation
// unit.
#define SOCKET_LAYER_NO_GLOBAL_NAMES
#include "CSocket.h"
#include "MessagePump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <type_traits>

// The framework's own names.
class CSocket
{
public:
    int Handle() const { return 42; }
};
class CSocketEvents
{
};
class SocketError
{
};
struct TaggedValue
{
    std::string text;
};
enum FrameworkState
{
    StateClosed = 100,
    StateConnected = 107,
    ProtocolTcp = 200,
};
namespace VarType
{
inline constexpr int Text = -8;
}
namespace SocketErrors
{
}
namespace SocketEvent
{
}
struct ByteLimit
{
    int frameworks = 7;
};
// The same signature as the layer's: a using-declaration beside it would not compile.
bool PumpMessagesUntil(const std::function<bool()>&, std::chrono::milliseconds limit)
{
    return limit.count() == 7;
}

static_assert(!std::is_same_v<CSocket, socket_layer::CSocket>);
static_assert(StateClosed == 100 && socket_layer::StateClosed == 0);

namespace
{
class Receiver : public socket_layer::CSocketEvents
{
};

TEST(NoGlobalNames, TheSwitchLeavesTheGlobalNamesToTheProgram)
{
    const CSocket frameworks;
    EXPECT_EQ(frameworks.Handle(), 42);
    EXPECT_EQ(TaggedValue{"framework"}.text, "framework");
    EXPECT_EQ(VarType::Text, -8);
    EXPECT_TRUE(PumpMessagesUntil(nullptr, std::chrono::milliseconds(ByteLimit{}.frameworks)));

    const std::shared_ptr<socket_layer::CSocket> socket = socket_layer::CSocket::Create();
    Receiver receiver;
    socket->Events(&receiver);
    EXPECT_EQ(socket->State(), socket_layer::StateClosed);
    EXPECT_EQ(socket->Protocol(), socket_layer::ProtocolTcp);
    const socket_layer::TaggedValue text("abc");
    EXPECT_EQ(text.Type(), socket_layer::VarType::Text);
    try
    {
        socket->SendData(text); // a TCP object without a connection
        ADD_FAILURE() << "SendData should raise";
    }
    catch (const socket_layer::SocketError& error)
    {
        EXPECT_EQ(error.Number(), socket_layer::SocketErrors::WrongProtocolOrState);
    }
    std::string buffer;
    EXPECT_EQ(socket->GetData(buffer, socket_layer::ByteLimit(4)), 0u);
    EXPECT_TRUE(socket_layer::PumpMessagesUntil([] { return true; }, std::chrono::milliseconds(0)));
}
} // namespace
